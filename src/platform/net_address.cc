#include "platform/net_address.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

namespace KorvexLib {
namespace {

std::atomic<bool> g_host_name_fails{false};

bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsDecimalDigit(char c) { return c >= '0' && c <= '9'; }

// The value of `c` as a digit of `base`, or -1.
int DigitValue(char c, unsigned base) {
  int value = -1;
  if (c >= '0' && c <= '9') {
    value = c - '0';
  } else if (c >= 'a' && c <= 'f') {
    value = c - 'a' + 10;
  } else if (c >= 'A' && c <= 'F') {
    value = c - 'A' + 10;
  }
  return value >= 0 && static_cast<unsigned>(value) < base ? value : -1;
}

// The dotted IPv4 tail of an IPv6 literal, as inet_pton takes it: exactly four decimal
// parts of 0-255 without leading zeros, nothing else.
bool ParseDottedTail(std::string_view text, uint8_t* out) {
  int parts = 0;
  std::size_t i = 0;
  while (parts < 4) {
    if (parts > 0) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
    const std::size_t start = i;
    unsigned value = 0;
    while (i < text.size() && IsDecimalDigit(text[i]) && i - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    const std::size_t digits = i - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return false;
    out[parts++] = static_cast<uint8_t>(value);
  }
  return i == text.size();
}

// The address part of an IPv6 literal (no brackets, no zone).
std::optional<std::array<uint8_t, 16>> ParseIPv6Bytes(std::string_view text) {
  std::array<uint8_t, 16> bytes{};
  std::size_t filled = 0;          // bytes written so far
  std::optional<std::size_t> gap;  // where "::" stands, in bytes
  std::size_t i = 0;
  if (text.empty()) return std::nullopt;
  // A leading colon only as the first half of "::".
  if (text[0] == ':') {
    if (text.size() < 2 || text[1] != ':') return std::nullopt;
    gap = 0;
    i = 2;
  }
  while (i < text.size()) {
    const std::size_t token = i;
    unsigned value = 0;
    int digits = 0;
    int digit;
    while (i < text.size() && (digit = DigitValue(text[i], 16)) >= 0) {
      if (++digits > 4) return std::nullopt;
      value = value * 16 + static_cast<unsigned>(digit);
      ++i;
    }
    if (i < text.size() && text[i] == '.') {
      // The last 32 bits in dotted form end the text.
      if (filled + 4 > bytes.size() || !ParseDottedTail(text.substr(token), &bytes[filled])) {
        return std::nullopt;
      }
      filled += 4;
      i = text.size();
      break;
    }
    // Every group has a digit: a third colon (":::") or any other character is no
    // address.
    if (digits == 0) return std::nullopt;
    if (filled + 2 > bytes.size()) return std::nullopt;
    bytes[filled++] = static_cast<uint8_t>(value >> 8);
    bytes[filled++] = static_cast<uint8_t>(value & 0xFF);
    if (i == text.size()) break;
    if (text[i] != ':') return std::nullopt;
    ++i;
    // A group ends with a colon only when another group or the second colon of "::"
    // follows.
    if (i == text.size()) return std::nullopt;
    if (text[i] == ':') {
      if (gap) return std::nullopt;
      gap = filled;
      ++i;
    }
  }
  if (gap) {
    // "::" stands for at least one group of zeros.
    if (filled == bytes.size()) return std::nullopt;
    const std::size_t tail = filled - *gap;
    std::copy_backward(bytes.begin() + static_cast<std::ptrdiff_t>(*gap),
                       bytes.begin() + static_cast<std::ptrdiff_t>(filled), bytes.end());
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(*gap), bytes.size() - tail - *gap,
                uint8_t{0});
    filled = bytes.size();
  }
  if (filled != bytes.size()) return std::nullopt;
  return bytes;
}

// A zone: a decimal interface index, or the name of an interface of this machine.
std::optional<uint32_t> ParseZone(std::string_view zone) {
  if (zone.empty()) return std::nullopt;
  if (std::all_of(zone.begin(), zone.end(), IsDecimalDigit)) {
    uint32_t index = 0;
    auto [end, error] = std::from_chars(zone.data(), zone.data() + zone.size(), index);
    if (error != std::errc{} || end != zone.data() + zone.size()) return std::nullopt;
    return index;
  }
  // An interface name has at most IF_NAMESIZE - 1 bytes, and the request to the kernel
  // holds no more: a longer zone is refused here, never cut to another interface's name.
  if (zone.size() >= IF_NAMESIZE || zone.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string name(zone);
  const unsigned index = if_nametoindex(name.c_str());
  if (index == 0) return std::nullopt;
  return index;
}

}  // namespace

uint32_t InetAddr(std::string_view text) {
  // The limit of the last part depends on how many parts came before it.
  static constexpr uint32_t kLastPartMax[4] = {0xFFFFFFFF, 0xFFFFFF, 0xFFFF, 0xFF};
  uint32_t leading_parts[3] = {};
  int leading_count = 0;
  std::size_t i = 0;
  uint64_t value = 0;
  for (;;) {
    // Every part begins with a digit: no sign, no blank, no empty part.
    if (i >= text.size() || !IsDecimalDigit(text[i])) return kInaddrNone;
    unsigned base = 10;
    if (text[i] == '0') {
      // "0x" counts as a prefix only before a hex digit; otherwise the 0 is an octal
      // number and the x that follows is rejected below.
      if (i + 2 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
          DigitValue(text[i + 2], 16) >= 0) {
        base = 16;
        i += 2;
      } else {
        base = 8;
      }
    }
    value = 0;
    for (int digit; i < text.size() && (digit = DigitValue(text[i], base)) >= 0; ++i) {
      value = value * base + static_cast<unsigned>(digit);
      if (value > 0xFFFFFFFF) return kInaddrNone;
    }
    if (i < text.size() && text[i] == '.') {
      if (leading_count == 3 || value > 0xFF) return kInaddrNone;
      leading_parts[leading_count++] = static_cast<uint32_t>(value);
      ++i;
    } else {
      break;
    }
  }
  if (i < text.size() && !IsAsciiSpace(text[i])) return kInaddrNone;
  if (value > kLastPartMax[leading_count]) return kInaddrNone;
  auto address = static_cast<uint32_t>(value);
  for (int k = 0; k < leading_count; ++k) address |= leading_parts[k] << (24 - 8 * k);
  return HostToNetwork32(address);
}

std::optional<Endpoint> ParseIPv6Text(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    if (text.size() < 2 || text.back() != ']') return std::nullopt;
    text = text.substr(1, text.size() - 2);
  }
  uint32_t scope_id = 0;
  if (const std::size_t percent = text.find('%'); percent != std::string_view::npos) {
    std::optional<uint32_t> zone = ParseZone(text.substr(percent + 1));
    if (!zone) return std::nullopt;
    scope_id = *zone;
    text = text.substr(0, percent);
  }
  std::optional<std::array<uint8_t, 16>> bytes = ParseIPv6Bytes(text);
  if (!bytes) return std::nullopt;
  return Endpoint::IPv6(*bytes, 0, scope_id);
}

std::string EndpointAddressText(const Endpoint& endpoint) {
  if (std::optional<uint32_t> v4 = endpoint.IPv4Address()) {
    uint8_t b[4];
    std::memcpy(b, &*v4, sizeof b);
    return std::to_string(b[0]) + '.' + std::to_string(b[1]) + '.' + std::to_string(b[2]) + '.' +
           std::to_string(b[3]);
  }
  uint16_t groups[8];
  for (int g = 0; g < 8; ++g) {
    groups[g] = static_cast<uint16_t>(endpoint.address[2 * g] << 8 | endpoint.address[2 * g + 1]);
  }
  // The longest run of zero groups, the first of equal ones; a single zero stays "0".
  int best_start = -1;
  int best_length = 1;
  for (int g = 0; g < 8;) {
    if (groups[g] != 0) {
      ++g;
      continue;
    }
    int end = g;
    while (end < 8 && groups[end] == 0) ++end;
    if (end - g > best_length) {
      best_start = g;
      best_length = end - g;
    }
    g = end;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (int g = 0; g < 8; ++g) {
    if (g == best_start) {
      text += "::";
      g += best_length - 1;
      continue;
    }
    if (!text.empty() && text.back() != ':') text += ':';
    bool leading = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int nibble = (groups[g] >> shift) & 0xF;
      if (leading && nibble == 0 && shift > 0) continue;
      leading = false;
      text += kHex[nibble];
    }
  }
  if (endpoint.scope_id != 0) {
    char name[IF_NAMESIZE] = {};
    text += '%';
    text += if_indextoname(endpoint.scope_id, name) ? std::string(name)
                                                    : std::to_string(endpoint.scope_id);
  }
  return text;
}

std::optional<std::string> LocalHostNameBytes() {
  if (g_host_name_fails.load(std::memory_order_relaxed)) return std::nullopt;
  char buffer[256] = {};
  if (gethostname(buffer, sizeof buffer) != 0) return std::nullopt;
  // A name that filled the buffer has no terminator and may be cut: no name at all.
  const void* nul = std::memchr(buffer, '\0', sizeof buffer);
  if (nul == nullptr) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(static_cast<const char*>(nul) - buffer));
}

std::optional<uint32_t> FirstIPv4OfHost(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string c_name(name);
  // The entry is laid out in our buffer; the call asks for a larger one with ERANGE.
  // Bounded: a host with more than 256 KiB of aliases and addresses gets nothing.
  constexpr std::size_t kMaxBuffer = 256 * 1024;
  std::vector<char> buffer(2048);
  for (int attempt = 0; attempt < 32; ++attempt) {
    hostent entry{};
    hostent* result = nullptr;
    int h_error = 0;
    const int rc =
        gethostbyname_r(c_name.c_str(), &entry, buffer.data(), buffer.size(), &result, &h_error);
    if (rc == ERANGE) {
      if (buffer.size() >= kMaxBuffer) return std::nullopt;
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc == EINTR) continue;
    if (rc != 0 || result == nullptr) return std::nullopt;
    if (result->h_addrtype != AF_INET || result->h_length != 4 || result->h_addr_list == nullptr ||
        result->h_addr_list[0] == nullptr) {
      return std::nullopt;
    }
    uint32_t address = 0;
    std::memcpy(&address, result->h_addr_list[0], sizeof address);
    return address;
  }
  return std::nullopt;
}

void SetHostNameFailureForTesting(bool fail) {
  g_host_name_fails.store(fail, std::memory_order_relaxed);
}

}  // namespace KorvexLib
