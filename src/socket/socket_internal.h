// What the socket's behaviour files share: event delivery, its own error codes (errors.h),
// and the numbers of its notifications.
#pragma once

#include <korvex/kx_socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/client_exception.h"
#include "platform/net.h"
#include "socket/errors.h"
#include "socket/socket_impl.h"

namespace KorvexLib {

// The library's own network event: an accepted connection handed to its new owner.
inline constexpr int32_t FD_ADOPTED = 21;

// The last error of a socket call; 0 for none and for a would-block, which only means
// "not yet" (FD_WRITE, FD_READ or FD_CONNECT follows).
int32_t LastFailure();

inline constexpr int32_t kMaxPort = 65535;

// Ports given by clients: negative ones become 1 (or 0 where 0 means "any"), and ones
// above 65535 are held at 65535 instead of wrapping to another port.
inline int32_t ClampPort(int32_t port, int32_t lowest) {
  return port < lowest ? lowest : port > kMaxPort ? kMaxPort : port;
}

// An IPv6 address written as text ("::1", "[::1]", "fe80::1%lo"): an address, never a
// name, whatever IsHostName says of it. nullopt for anything else.
std::optional<Endpoint> IPv6Literal(std::u16string_view text);
// Where a destination that needs no look-up is reached: an IPv6 literal, else IPv4 text
// as inet_addr reads it.
Endpoint DestinationEndpoint(std::u16string_view host, int32_t port);
// An address as the socket reports it: dotted IPv4 (an IPv4 peer of a dual-stack socket
// too), IPv6 in its canonical compressed form with its zone; empty for the unspecified
// address of either family.
std::u16string AddressText(const Endpoint& address);
// The address a host setting names without a look-up: IPv4 text as it stands, an IPv6
// literal in its canonical form, and the empty text for a name.
std::u16string AddressTextOfLiteral(const std::u16string& host);

template <typename Call>
void kxSocket::Impl::Deliver(Call&& call) {
  _kxSocketEvent* sink = GetEventSink();
  if (!sink) return;
  // A handler's exception stops at this point and comes out of the client's own call
  // once the library's steps are done.
  CallClient([&] { call(*sink); });
}

}  // namespace KorvexLib
