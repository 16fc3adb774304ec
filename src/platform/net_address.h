// Address text (IPv4 as inet_addr reads it, IPv6 literals and their canonical form), byte
// order, and the local host's own name and address, from the system's own calls.
// Stateless apart from a test switch; callable on any thread.
#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net_endpoint.h"

namespace KorvexLib {

// What inet_addr answers for a text it does not accept (and for "255.255.255.255").
inline constexpr uint32_t kInaddrNone = 0xFFFFFFFF;

constexpr uint16_t HostToNetwork16(uint16_t value) {
  if constexpr (std::endian::native == std::endian::big) return value;
  return static_cast<uint16_t>((value >> 8) | (value << 8));
}
constexpr uint32_t HostToNetwork32(uint32_t value) {
  if constexpr (std::endian::native == std::endian::big) return value;
  return (value >> 24) | ((value >> 8) & 0x0000FF00u) | ((value << 8) & 0x00FF0000u) |
         (value << 24);
}
constexpr uint16_t NetworkToHost16(uint16_t value) { return HostToNetwork16(value); }
constexpr uint32_t NetworkToHost32(uint32_t value) { return HostToNetwork32(value); }

// inet_addr as the BSD routine has it: "a.b.c.d", "a.b.c" (c fills 16 bits), "a.b"
// (b fills 24 bits) and "a" (32 bits); each part decimal, octal after a leading 0, or
// hex after 0x/0X. The text may end at an ASCII whitespace character, after which
// anything is ignored, as inet_aton does. The result is in network byte order;
// anything else gives kInaddrNone. The whole view is the text: a NUL byte inside it is
// not an end but an unaccepted character, so "1.2.3.4\0junk" is no address.
uint32_t InetAddr(std::string_view text);

// An IPv6 literal: RFC 4291 text ("::1", "2001:db8::5", "::ffff:10.0.0.1", the last 32
// bits in dotted form at most once, at the end), read exactly as the C library's
// inet_pton reads it, optionally in brackets ("[::1]") and with a zone after '%'
// ("fe80::1%lo", "fe80::1%2"): an interface name of this machine or a decimal index.
// The whole view is the text. nullopt for anything else: IPv4 text, a host name, an
// unknown interface, a zone that is empty. The endpoint's port is 0.
std::optional<Endpoint> ParseIPv6Text(std::string_view text);

// The address of an endpoint as text, without the port. IPv4, and an IPv4-mapped IPv6
// address, in dotted form ("127.0.0.1", never "::ffff:127.0.0.1"); IPv6 in its canonical
// compressed form (RFC 5952: lower-case, no leading zeros, the longest run of two or
// more zero groups, the first of equal runs, written "::"), no brackets, and the zone
// kept as "%name" (the interface's name, or its index when it has none).
std::string EndpointAddressText(const Endpoint& endpoint);

// The host name as gethostname writes it into a 256-byte buffer filled with NUL
// beforehand: the bytes before the first NUL. nullopt when the call fails or leaves no
// NUL in the buffer.
std::optional<std::string> LocalHostNameBytes();

// The first IPv4 address (network byte order) that the C library's re-entrant host
// look-up lists for `name` (hosts file, then the resolver configuration). nullopt
// when the look-up finds nothing, for the empty name, and for a name holding a NUL,
// which the C call would cut short and so look up another name. This call may block.
std::optional<uint32_t> FirstIPv4OfHost(std::string_view name);

// While set, LocalHostNameBytes fails as gethostname does on a machine without a
// network name.
void SetHostNameFailureForTesting(bool fail);

}  // namespace KorvexLib
