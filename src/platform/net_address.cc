#include "platform/net_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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

std::string Ipv6AddressText(std::span<const std::byte, 16> address) {
  in6_addr raw;
  std::memcpy(&raw, address.data(), sizeof raw);
  char text[INET6_ADDRSTRLEN];
  // Cannot fail for AF_INET6 with a buffer of INET6_ADDRSTRLEN.
  if (!inet_ntop(AF_INET6, &raw, text, sizeof text)) return {};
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
