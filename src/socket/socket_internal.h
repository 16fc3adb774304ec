// What the socket's behaviour files share: event delivery, its own error codes (errors.h),
// and the numbers of its notifications.
#pragma once

#include <korvex/kx_socket.h>

#include <cstdint>
#include <string>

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

template <typename Call>
void kxSocket::Impl::Deliver(Call&& call) {
  _kxSocketEvent* sink = GetEventSink();
  if (!sink) return;
  // A handler's exception stops at this point and comes out of the client's own call
  // once the library's steps are done.
  CallClient([&] { call(*sink); });
}

}  // namespace KorvexLib
