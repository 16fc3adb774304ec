// Address text checked against a second, independent reading of the same rules: the
// text up to the first ASCII blank splits at dots into one to four parts, each decimal,
// octal after a leading 0, or hex after 0x with at least one hex digit; the leading
// parts take a byte each and the last fills what is left. inet_addr gives that address
// (network byte order) or INADDR_NONE; a host name is any text it does not take, except
// "255.255.255.255" as it stands, and any text with U+0000; IsIPAddress is the reverse
// for non-empty text. The whole view is the text, so nothing may be read past it.
//
// The same bytes are read as an IPv6 literal too, and checked against the C library: the
// address part (brackets and "%zone" taken off) is accepted exactly when inet_pton takes
// it, with the same 16 bytes; the zone is an index or a name of this machine's
// interfaces. The text written for an accepted address reads back as the same address
// and zone, is written the same again, matches inet_ntop wherever that writes no dotted
// tail, and is plain dotted IPv4 for a v4-mapped address.
//
// Input: the bytes are the text, once as bytes (for inet_addr) and once as UTF-16 units
// (pairs of bytes, for the host-name tests), so both sides see arbitrary content.
#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_loopback.h"
#include "platform/net_address.h"
#include "runtime/address_helpers.h"

namespace KorvexLib::fuzz {
namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// One part's value, or nullopt when it is not a number of its base or exceeds 32 bits.
std::optional<uint64_t> PartValue(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned base = 10;
  std::string_view digits = part;
  if (part.size() >= 3 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    digits = part.substr(2);
  } else if (part[0] == '0') {
    base = 8;
  }
  uint64_t value = 0;
  for (char c : digits) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (digit >= base) return std::nullopt;
    value = value * base + digit;
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  return value;
}

// The address in host order, or nullopt for a text that is none.
std::optional<uint32_t> ReferenceAddress(std::string_view text) {
  std::size_t end = 0;
  while (end < text.size() && !IsBlank(text[end])) ++end;
  std::string_view significant = text.substr(0, end);
  uint64_t parts[4];
  int count = 0;
  for (std::size_t start = 0;;) {
    const std::size_t dot = significant.find('.', start);
    const std::string_view part = significant.substr(
        start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (count == 4) return std::nullopt;
    const std::optional<uint64_t> value = PartValue(part);
    if (!value) return std::nullopt;
    parts[count++] = *value;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  static constexpr uint64_t kLastPartMax[4] = {0xFFFFFFFF, 0xFFFFFF, 0xFFFF, 0xFF};
  if (parts[count - 1] > kLastPartMax[count - 1]) return std::nullopt;
  uint32_t address = static_cast<uint32_t>(parts[count - 1]);
  for (int k = 0; k < count - 1; ++k) {
    if (parts[k] > 0xFF) return std::nullopt;
    address |= static_cast<uint32_t>(parts[k]) << (24 - 8 * k);
  }
  return address;
}

uint32_t ToNetworkOrder(uint32_t host) {
  uint32_t network;
  const uint8_t bytes[4] = {static_cast<uint8_t>(host >> 24), static_cast<uint8_t>(host >> 16),
                            static_cast<uint8_t>(host >> 8), static_cast<uint8_t>(host)};
  std::memcpy(&network, bytes, sizeof network);
  return network;
}

// The code page's form of a text: a unit above U+00FF is '?', which no address holds.
std::string Narrow(std::u16string_view text) {
  std::string out;
  for (char16_t unit : text) out.push_back(unit <= 0xFF ? static_cast<char>(unit) : '?');
  return out;
}

kxDNS& Resolver() {
  static Ref<kxDNS> resolver = [] {
    Ref<kxDNS> dns = kxDNS::Create();
    return dns;
  }();
  return *resolver;
}

void Check(std::string_view text) {
  // A copy of exactly the text's bytes on the heap, so reading past it is caught.
  std::unique_ptr<char[]> exact(new char[text.size() == 0 ? 1 : text.size()]);
  std::memcpy(exact.get(), text.data(), text.size());
  const std::string_view view(exact.get(), text.size());
  const std::optional<uint32_t> reference = ReferenceAddress(view);
  const uint32_t got = InetAddr(view);
  const uint32_t wanted = reference ? ToNetworkOrder(*reference) : kInaddrNone;
  if (got != wanted) Broken("inet_addr and the reference reading differ");
  if (reference) {
    // Its dotted form reads back as the same address.
    const std::u16string dotted = IPToString(got);
    if (got != 0 && InetAddr(Narrow(dotted)) != got) Broken("the dotted form reads otherwise");
  }
}

void CheckHostName(std::u16string_view text) {
  const bool has_nul = text.find(u'\0') != std::u16string_view::npos;
  const std::optional<uint32_t> reference = has_nul ? std::nullopt : ReferenceAddress(Narrow(text));
  // inet_addr cannot tell 255.255.255.255 from a failure; only that exact text counts.
  const bool is_address = (reference && *reference != 0xFFFFFFFFu) || text == u"255.255.255.255";
  const VariantBool host = IsHostName(text);
  if (host != (is_address ? kFalse : kTrue)) Broken("IsHostName disagrees");
  const VariantBool ip = Resolver().IsIPAddress(std::u16string(text));
  if (ip != (!text.empty() && is_address ? kTrue : kFalse)) Broken("IsIPAddress disagrees");
}

// The zone as the reference reads it: all decimal digits give an index that fits 32
// bits; anything else names an interface (shorter than IF_NAMESIZE).
std::optional<uint32_t> ReferenceZone(std::string_view zone) {
  if (zone.empty()) return std::nullopt;
  if (std::all_of(zone.begin(), zone.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    uint64_t value = 0;
    for (char c : zone) {
      value = value * 10 + static_cast<uint64_t>(c - '0');
      if (value > 0xFFFFFFFFu) return std::nullopt;
    }
    return static_cast<uint32_t>(value);
  }
  if (zone.size() >= IF_NAMESIZE) return std::nullopt;
  const unsigned index = if_nametoindex(std::string(zone).c_str());
  if (index == 0) return std::nullopt;
  return index;
}

void CheckIPv6(std::string_view text) {
  std::unique_ptr<char[]> exact(new char[text.size() == 0 ? 1 : text.size()]);
  std::memcpy(exact.get(), text.data(), text.size());
  const std::string_view view(exact.get(), text.size());
  const std::optional<Endpoint> parsed = ParseIPv6Text(view);

  // The reference: brackets, then the zone, then inet_pton on what is left.
  std::optional<Endpoint> wanted;
  std::string_view core = view;
  bool shape_ok = core.find('\0') == std::string_view::npos;
  if (shape_ok && !core.empty() && core.front() == '[') {
    shape_ok = core.size() >= 2 && core.back() == ']';
    if (shape_ok) core = core.substr(1, core.size() - 2);
  }
  std::optional<uint32_t> zone = 0;
  if (shape_ok) {
    if (const std::size_t percent = core.find('%'); percent != std::string_view::npos) {
      zone = ReferenceZone(core.substr(percent + 1));
      core = core.substr(0, percent);
    }
  }
  if (shape_ok && zone) {
    in6_addr raw;
    if (inet_pton(AF_INET6, std::string(core).c_str(), &raw) == 1) {
      std::array<uint8_t, 16> bytes;
      std::memcpy(bytes.data(), &raw, bytes.size());
      wanted = Endpoint::IPv6(bytes, 0, *zone);
    }
  }
  if (parsed != wanted) Broken("the IPv6 reading and inet_pton differ");
  if (!parsed) return;

  const std::string written = EndpointAddressText(*parsed);
  if (written.find_first_of("[]ABCDEF") != std::string::npos) Broken("IPv6 text not canonical");
  if (std::optional<uint32_t> v4 = parsed->IPv4Address()) {
    // v4-mapped: plain dotted IPv4, which is no IPv6 text.
    char dotted[INET_ADDRSTRLEN];
    if (!inet_ntop(AF_INET, &*v4, dotted, sizeof dotted)) Broken("inet_ntop failed");
    if (written != dotted) Broken("a v4-mapped address is not written as dotted IPv4");
    if (ParseIPv6Text(written)) Broken("dotted IPv4 read as IPv6");
    if (InetAddr(written) != *v4 && *v4 != kInaddrNone) Broken("the dotted form reads otherwise");
    return;
  }
  const std::optional<Endpoint> again = ParseIPv6Text(written);
  if (!again || again->address != parsed->address || again->scope_id != parsed->scope_id) {
    Broken("the IPv6 text reads back otherwise");
  }
  if (EndpointAddressText(*again) != written) Broken("the IPv6 text is not written the same twice");
  if (ParseIPv6Text("[" + written + "]") != again) Broken("the bracketed text reads otherwise");
  char reference[INET6_ADDRSTRLEN];
  in6_addr raw;
  std::memcpy(&raw, parsed->address.data(), sizeof raw);
  if (!inet_ntop(AF_INET6, &raw, reference, sizeof reference)) Broken("inet_ntop failed");
  const std::string_view address_part = std::string_view(written).substr(0, written.find('%'));
  if (std::string_view(reference).find('.') == std::string_view::npos &&
      address_part != reference) {
    Broken("the IPv6 text differs from inet_ntop's");
  }
}

void Run(const uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Check(bytes);
  CheckIPv6(bytes);
  // The same text with blank-and-anything after it: an accepted address stays the same.
  if (bytes.find_first_of(" \t\n\v\f\r") == std::string_view::npos) {
    const std::string extended = std::string(bytes) + " \x01junk";
    if (InetAddr(extended) != InetAddr(bytes)) Broken("text after a blank changed the address");
  }
  std::u16string wide(size / 2, u'\0');
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    wide[i / 2] = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
  }
  CheckHostName(wide);
  // And the bytes as characters of their own, the common way text reaches these calls.
  std::u16string latin(bytes.begin(), bytes.end());
  for (std::size_t i = 0; i < size; ++i) latin[i] = static_cast<uint8_t>(bytes[i]);
  CheckHostName(latin);
}

}  // namespace
}  // namespace KorvexLib::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  KorvexLib::fuzz::Run(data, size);
  return 0;
}
