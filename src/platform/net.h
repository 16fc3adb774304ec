// The thread's sockets, shaped as the library's socket code expects them: 32-bit handles
// (never descriptor numbers), -1 for failure with the Winsock error in WSAGetLastError(),
// Winsock option numbers, and asynchronous selection that posts readiness notifications
// to the thread's message window. Everything here belongs to the calling thread.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/net_endpoint.h"

namespace KorvexLib {

// An IPv4 socket address as the library stores it, so no code above this layer needs a
// system header. Port and address are in network byte order.
struct SockAddrIn {
  uint16_t family = 0;
  uint16_t port_be = 0;
  uint32_t addr_be = 0;
};

inline constexpr int32_t kAfInet = 2;
inline constexpr int32_t kSockStream = 1;
inline constexpr int32_t kSockDgram = 2;
inline constexpr int32_t kIpProtoTcp = 6;
inline constexpr int32_t kIpProtoUdp = 17;
inline constexpr int32_t kInvalidSocket = -1;
inline constexpr int32_t kSocketError = -1;

inline Endpoint EndpointFromSockAddrIn(const SockAddrIn& a) {
  return Endpoint::IPv4(a.addr_be, a.port_be);
}
// The IPv4 form of an IPv4 (or v4-mapped IPv6) endpoint; nullopt for any other.
inline std::optional<SockAddrIn> SockAddrInFromEndpoint(const Endpoint& e) {
  std::optional<uint32_t> addr_be = e.IPv4Address();
  if (!addr_be) return std::nullopt;
  return SockAddrIn{static_cast<uint16_t>(kAfInet), e.port_be, *addr_be};
}

// Network events of a selection, and the bits of its mask.
inline constexpr uint32_t FD_READ = 1;
inline constexpr uint32_t FD_WRITE = 2;
inline constexpr uint32_t FD_OOB = 4;
inline constexpr uint32_t FD_ACCEPT = 8;
inline constexpr uint32_t FD_CONNECT = 16;
inline constexpr uint32_t FD_CLOSE = 32;
inline constexpr uint32_t kAllNetworkEvents = 63;

// Send and receive flags (Winsock numbers).
inline constexpr int32_t kMsgOob = 1;
inline constexpr int32_t kMsgPeek = 2;
inline constexpr int32_t kMsgDontRoute = 4;

// shutdown() directions.
inline constexpr int32_t kSdReceive = 0;
inline constexpr int32_t kSdSend = 1;
inline constexpr int32_t kSdBoth = 2;

// Option levels and names (Winsock numbers), translated to Linux's inside the layer.
inline constexpr int32_t kSolSocket = 0xFFFF;
inline constexpr int32_t kSoReuseAddr = 4;
inline constexpr int32_t kSoKeepAlive = 8;
inline constexpr int32_t kSoDontRoute = 0x10;
inline constexpr int32_t kSoBroadcast = 0x20;
inline constexpr int32_t kSoLinger = 0x80;
inline constexpr int32_t kSoOobInline = 0x100;
inline constexpr int32_t kSoSndBuf = 0x1001;
inline constexpr int32_t kSoRcvBuf = 0x1002;
inline constexpr int32_t kSoSndTimeo = 0x1005;
inline constexpr int32_t kSoRcvTimeo = 0x1006;
// The pair the library's TcpNoDelay accessors pass (SOL_SOCKET, 1) reaches TCP_NODELAY;
// so does the regular pair (IPPROTO_TCP, TCP_NODELAY).
inline constexpr int32_t kSoTcpNoDelayAtSolSocket = 1;
inline constexpr int32_t kTcpNoDelay = 1;

// lParam of a notification: event in the low word, error in the high word.
inline constexpr int32_t MakeSelectLParam(uint32_t event, int error) {
  return static_cast<int32_t>((static_cast<uint32_t>(error) << 16) | (event & 0xFFFF));
}

// Socket routines. Each returns 0 (or a count, or a handle) on success and -1 with
// WSASetLastError on failure. Descriptors are always close-on-exec and non-blocking.
int32_t Socket(int32_t af, int32_t type, int32_t protocol);
int Bind(int32_t handle, const SockAddrIn& address);
// Refuses 0.0.0.0 with 10049. A connect that does not complete at once fails with 10035
// and completes later with FD_CONNECT.
int Connect(int32_t handle, const SockAddrIn& address);
// A backlog of 0 (never chosen) is the system's largest, SOMAXCONN.
int Listen(int32_t handle, int32_t backlog);
// The new connection carries the listener's selection but posts nothing until
// AnnounceAdoptedSocket. `peer` may be null.
int32_t Accept(int32_t handle, SockAddrIn* peer);
int GetSockName(int32_t handle, SockAddrIn* address);
int GetPeerName(int32_t handle, SockAddrIn* address);
int32_t Send(int32_t handle, const void* data, int32_t length, int32_t flags);
// Refuses 0.0.0.0 with 10049.
int32_t SendTo(int32_t handle, const void* data, int32_t length, int32_t flags,
               const SockAddrIn& to);
int32_t Recv(int32_t handle, void* buffer, int32_t length, int32_t flags);
// `from` may be null.
int32_t RecvFrom(int32_t handle, void* buffer, int32_t length, int32_t flags, SockAddrIn* from);
// TCP: bytes that a recv can return now. UDP: size of the next datagram; empty datagrams
// at the head are consumed on the way, so 0 means nothing is waiting.
int IoctlFionread(int32_t handle, uint32_t* count);
// `value` holds at least 4 bytes; `*length` is set to 4 on a get.
int GetSockOpt(int32_t handle, int32_t level, int32_t option, void* value, int32_t* length);
int SetSockOpt(int32_t handle, int32_t level, int32_t option, const void* value, int32_t length);
int Shutdown(int32_t handle, int32_t how);
// Never blocks: lingering is switched off just before the descriptor is closed, and the
// kernel still delivers what was queued. Works after the window is gone.
int CloseSocket(int32_t handle);

// The same routines for either family, taking and giving an Endpoint. The IPv4 ones
// above work on IPv6 sockets too: an IPv4 address becomes its v4-mapped form, and an
// address that only IPv6 can hold is 10047 (an accepted or received-from peer of that
// kind reads as the empty SockAddrIn). Whatever the socket's family, an endpoint the
// kernel reports as v4-mapped (an IPv4 peer of a dual-stack socket) comes back as the
// IPv4 endpoint it is, and an IPv4 endpoint given to an IPv6 socket is reached at its
// v4-mapped address (which only a dual-stack socket can use).
//
// A new IPv6 socket is IPv6-only whatever the machine's default; BindDualStack binds it
// to [::] with that switched off, so that TCP and UDP clients of both families arrive.
// On an IPv4 socket BindDualStack fails with 10047, as an IPv6 endpoint does.
int32_t OpenSocket(NetFamily family, int32_t type, int32_t protocol);
int BindEndpoint(int32_t handle, const Endpoint& address);
int BindDualStack(int32_t handle, uint16_t port_be);
// Refuses 0.0.0.0, :: and ::ffff:0.0.0.0 with 10049.
int ConnectEndpoint(int32_t handle, const Endpoint& address);
int32_t AcceptEndpoint(int32_t handle, Endpoint* peer);
int GetSockNameEndpoint(int32_t handle, Endpoint* address);
int GetPeerNameEndpoint(int32_t handle, Endpoint* address);
// Refuses 0.0.0.0, :: and ::ffff:0.0.0.0 with 10049.
int32_t SendToEndpoint(int32_t handle, const void* data, int32_t length, int32_t flags,
                       const Endpoint& to);
int32_t RecvFromEndpoint(int32_t handle, void* buffer, int32_t length, int32_t flags,
                         Endpoint* from);

// Replaces the socket's selection: from now on `msg` is posted to `hwnd` with wParam =
// handle and lParam = MakeSelectLParam(event, error) for the events in `mask`. Events
// whose condition holds already are posted at once. A mask of 0 stops notifications.
// Fails with 10093 when `hwnd` is not the calling thread's window. Should the thread ever
// be unable to watch the socket (no kernel memory for epoll), that failure is posted as
// the socket's own: FD_CONNECT with the error while a connect is under way, FD_CLOSE with
// it otherwise; the socket then posts nothing more.
int AsyncSelect(int32_t handle, uint32_t hwnd, uint32_t msg, uint32_t mask);

// Called by the socket that adopted an accepted connection, right after its FD_ADOPTED
// handling returned: posts what holds for the connection (writable, data waiting, the
// peer's close once the data is read) and starts its notifications.
int AnnounceAdoptedSocket(int32_t handle);

// Closes every socket the calling thread still has, before its window is destroyed.
void ShutdownSocketsForThread();

// The descriptor behind a handle (-1 if none), so tests can inspect the live socket.
int DescriptorForTesting(int32_t handle);
// Open sockets of the calling thread.
int SocketCountForTesting();

}  // namespace KorvexLib
