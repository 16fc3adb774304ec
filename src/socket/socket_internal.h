// What the socket's behaviour files share: event delivery, the error texts of the
// socket's own codes, and the numbers of its notifications.
#pragma once

#include <korvex/kx_socket.h>

#include <cstdint>
#include <string>

#include "platform/client_exception.h"
#include "platform/net.h"

namespace KorvexLib {

// The library's own network event: an accepted connection handed to its new owner.
inline constexpr int32_t FD_ADOPTED = 21;

// The socket's own error codes.
inline constexpr int32_t kNoHostPassed = 10351;
inline constexpr int32_t kNoPortPassed = 10352;
inline constexpr int32_t kSendNotConnected = 10353;
inline constexpr int32_t kSendBadType = 10354;
inline constexpr int32_t kSendEmptyString = 10355;
inline constexpr int32_t kSendInternalError = 10356;
inline constexpr int32_t kSendNeverSized = 10357;
inline constexpr int32_t kMemBlockInvalid = 10358;
inline constexpr int32_t kMemBlockEmpty = 10359;
inline constexpr int32_t kMemBlockLockFailed = 10360;
inline constexpr int32_t kNegativeListenPort = 10361;
inline constexpr int32_t kBadAcceptId = 10362;
inline constexpr int32_t kProxyNameUnresolved = 10364;
inline constexpr int32_t kProxyRefused = 10365;
inline constexpr int32_t kProxyTimedOut = 10366;
inline constexpr int32_t kNegotiationTimedOut = 10367;
// The library's own codes run from here to the last SOCKS code; anything else is
// Winsock's, with Winsock's text.
inline constexpr int32_t kFirstOwnCode = kNoHostPassed;
inline constexpr int32_t kLastOwnCode = 10407;

// The last error of a socket call; 0 for none and for a would-block, which only means
// "not yet" (FD_WRITE, FD_READ or FD_CONNECT follows).
int32_t LastFailure();

std::u16string SocketErrorText(int32_t code);

inline constexpr int32_t kMaxPort = 65535;

// Ports given by clients: negative ones become 1 (or 0 where 0 means "any"), and ones
// above 65535 are held at 65535 instead of wrapping to another port.
inline int32_t ClampPort(int32_t port, int32_t lowest) {
  return port < lowest ? lowest : port > kMaxPort ? kMaxPort : port;
}

template <typename Call>
void kxSocket::Deliver(Call&& call) {
  _kxSocketEvent* sink = GetEventSink();
  if (!sink) return;
  // A handler's exception stops at this point and comes out of the client's own call
  // once the library's steps are done.
  CallClient([&] { call(*sink); });
}

}  // namespace KorvexLib
