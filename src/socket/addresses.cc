// How the socket reads a destination that needs no look-up and writes the addresses it
// reports, for both families.
#include "socket/socket_internal.h"

#include "platform/net_address.h"
#include "platform/text.h"
#include "runtime/address_helpers.h"

namespace KorvexLib {

std::optional<Endpoint> IPv6Literal(std::u16string_view text) {
  // A character outside ISO-8859-1 would turn into '?' on the way: no literal has one.
  for (char16_t c : text) {
    if (c > 0xFF) return std::nullopt;
  }
  return ParseIPv6Text(ToAnsi(text));
}

Endpoint DestinationEndpoint(std::u16string_view host, int32_t port) {
  const uint16_t port_be = HostToNetwork16(static_cast<uint16_t>(port));
  if (std::optional<Endpoint> v6 = IPv6Literal(host)) {
    v6->port_be = port_be;
    return *v6;
  }
  return Endpoint::IPv4(InetAddr(ToAnsi(host)), port_be);
}

std::u16string AddressText(const Endpoint& address) {
  // The unspecified address reads as the empty text in either family, as IPv4's 0 has
  // always done: it names no peer.
  if (address.IsUnspecified()) return u"";
  if (std::optional<uint32_t> v4 = address.IPv4Address()) return IPToString(*v4);
  return FromAnsi(EndpointAddressText(address));
}

std::u16string AddressTextOfLiteral(const std::u16string& host) {
  if (std::optional<Endpoint> v6 = IPv6Literal(host)) return FromAnsi(EndpointAddressText(*v6));
  return IsHostName(host) ? u"" : host;
}

}  // namespace KorvexLib
