#include "platform/net.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>

#include "platform/fault_injection.h"
#include "platform/last_error.h"
#include "platform/net_errors.h"
#include "platform/net_select.h"
#include "platform/net_table.h"
#include "platform/unique_fd.h"
#include "platform/winsock_codes.h"

namespace KorvexLib {

using namespace net_internal;

namespace {

// After accept failed for lack of descriptors the listener stays silent this long, so a
// full descriptor table does not turn the loop into a stream of FD_ACCEPT and errors.
constexpr uint64_t kAcceptRetryAfterDescriptorShortageMs = 1000;

// An address as the kernel takes and gives it. Only the `length` bytes the kernel (or
// ToSystemAddress) wrote are ever read, so the storage is not cleared first: a receive
// makes one of these per call.
struct SystemAddress {
  sockaddr_storage storage;
  socklen_t length = sizeof storage;

  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// The endpoint in the form the socket's own family takes: an IPv6 socket reaches an IPv4
// endpoint at its v4-mapped address (which only a dual-stack socket can use), an IPv4
// socket a v4-mapped endpoint at its IPv4 address. nullopt when the socket's family
// cannot name the endpoint at all (an IPv6 address for an IPv4 socket).
std::optional<SystemAddress> ToSystemAddress(const SocketEntry& e, const Endpoint& endpoint) {
  SystemAddress out;
  if (!e.is_ipv6) {
    std::optional<uint32_t> v4 = endpoint.IPv4Address();
    if (!v4) return std::nullopt;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = endpoint.port_be;
    sa.sin_addr.s_addr = *v4;
    std::memcpy(&out.storage, &sa, sizeof sa);
    out.length = sizeof sa;
    return out;
  }
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = endpoint.port_be;
  if (endpoint.family == NetFamily::kIPv4) {
    sa.sin6_addr.s6_addr[10] = 0xFF;
    sa.sin6_addr.s6_addr[11] = 0xFF;
    std::memcpy(&sa.sin6_addr.s6_addr[12], endpoint.address.data(), 4);
  } else {
    std::memcpy(sa.sin6_addr.s6_addr, endpoint.address.data(), 16);
    sa.sin6_scope_id = endpoint.scope_id;
  }
  std::memcpy(&out.storage, &sa, sizeof sa);
  out.length = sizeof sa;
  return out;
}

// What the kernel wrote, as an endpoint: an IPv4 peer of a dual-stack socket (v4-mapped)
// comes out as the IPv4 endpoint it is. nullopt when nothing usable was written.
std::optional<Endpoint> FromSystemAddress(const SystemAddress& a) {
  if (a.length >= sizeof(sockaddr_in) && a.storage.ss_family == AF_INET) {
    sockaddr_in sa;
    std::memcpy(&sa, &a.storage, sizeof sa);
    return Endpoint::IPv4(sa.sin_addr.s_addr, sa.sin_port);
  }
  if (a.length >= sizeof(sockaddr_in6) && a.storage.ss_family == AF_INET6) {
    sockaddr_in6 sa;
    std::memcpy(&sa, &a.storage, sizeof sa);
    std::array<uint8_t, 16> bytes;
    std::memcpy(bytes.data(), sa.sin6_addr.s6_addr, bytes.size());
    return Endpoint::IPv6(bytes, sa.sin6_port, sa.sin6_scope_id).Unmapped();
  }
  return std::nullopt;
}

// The IPv4 routines' view of an endpoint; an IPv6 one (reachable only through an IPv6
// socket) reads as the empty address.
SockAddrIn SockAddrInOrEmpty(const std::optional<Endpoint>& endpoint) {
  std::optional<SockAddrIn> a = endpoint ? SockAddrInFromEndpoint(*endpoint) : std::nullopt;
  return a ? *a : SockAddrIn{};
}

// --- Sending and receiving -----------------------------------------------------------

bool EndsConnection(int error) {
  switch (error) {
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE:
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENETDOWN:
      return true;
    default:
      return false;
  }
}

std::optional<int> TranslateSendFlags(int32_t flags) {
  if (flags & ~(kMsgOob | kMsgDontRoute)) return std::nullopt;
  int linux_flags = MSG_NOSIGNAL;
  if (flags & kMsgOob) linux_flags |= MSG_OOB;
  if (flags & kMsgDontRoute) linux_flags |= MSG_DONTROUTE;
  return linux_flags;
}

std::optional<int> TranslateRecvFlags(int32_t flags) {
  if (flags & ~(kMsgOob | kMsgPeek)) return std::nullopt;
  int linux_flags = 0;
  if (flags & kMsgOob) linux_flags |= MSG_OOB;
  if (flags & kMsgPeek) linux_flags |= MSG_PEEK;
  return linux_flags;
}

// Who sent what a recvfrom returned. Written for a datagram that was cut short too, as
// the caller still learns where the part that fit came from.
struct Sender {
  bool written = false;
  std::optional<Endpoint> endpoint;  // nullopt when the kernel named nobody (TCP)
};

// With `from` the call is a recvfrom and `from` learns the sender.
int32_t ReceiveInto(SocketEntry& e, void* buffer, int32_t length, int32_t flags, Sender* from) {
  if (length < 0 || (length > 0 && !buffer)) return Fail(kWsaEFault);
  std::optional<int> linux_flags = TranslateRecvFlags(flags);
  if (!linux_flags) return Fail(kWsaEOpNotSupp);
  // An urgent byte taken at the mark (KeepUrgentByte) is the urgent read's answer.
  if ((flags & kMsgOob) && e.kept_urgent >= 0 && length > 0) {
    *static_cast<unsigned char*>(buffer) = static_cast<unsigned char>(e.kept_urgent);
    if (!(flags & kMsgPeek)) e.kept_urgent = -1;
    NoteRecv(e, flags, length == 1, false);
    return 1;
  }
  // With MSG_TRUNC a datagram reports its real size, so one that did not fit is told
  // apart from one that did, as the caller expects (10040 with the part that fit).
  int call_flags = *linux_flags | (e.is_stream ? 0 : MSG_TRUNC);
  SystemAddress sa;
  const FaultPoint point = from ? FaultPoint::kRecvFrom : FaultPoint::kRecv;
  size_t call_length = static_cast<size_t>(length);
  ssize_t n = RetryOnEintr([&] {
    if (int injected = InjectedFailure(point)) {
      errno = injected;
      return ssize_t{-1};
    }
    call_length = InjectedLimit(point, static_cast<size_t>(length));
    sa.length = sizeof sa.storage;
    return from ? recvfrom(e.fd, buffer, call_length, call_flags, sa.get(), &sa.length)
                : recv(e.fd, buffer, call_length, call_flags);
  });
  if (n < 0) {
    int error = errno;
    if (e.is_stream && e.phase == StreamPhase::kConnected && EndsConnection(error)) {
      // The kernel reports such an error once; keep it for the FD_CLOSE that follows.
      e.peer_closed = true;
      e.close_error = WinsockErrorFromErrno(error);
    }
    NoteRecv(e, flags, false, false);
    // Linux answers an urgent read with EINVAL once no urgent byte is left, as after
    // ordinary reads went past the mark; nothing failed, there is just nothing to read.
    if ((flags & kMsgOob) && error == EINVAL && e.is_stream && !e.oob_inline) {
      return Fail(kWsaEWouldBlock);
    }
    return FailErrno(error);
  }
  if (from) {
    from->written = true;
    from->endpoint = FromSystemAddress(sa);
  }
  // A datagram longer than the call could take was cut short.
  if (!e.is_stream && static_cast<size_t>(n) > call_length) {
    NoteRecv(e, flags, false, false);
    return Fail(kWsaEMsgSize);
  }
  // A buffer sized to what FIONREAD counted is full by construction; that alone says
  // nothing more is waiting.
  const bool took_all_counted =
      e.is_stream && !(flags & kMsgOob) && e.counted_waiting >= 0 && n == e.counted_waiting;
  NoteRecv(e, flags, length > 0 && n == length && !took_all_counted,
           e.is_stream && n == 0 && length > 0);
  return static_cast<int32_t>(n);
}

int32_t SendFrom(SocketEntry& e, const void* data, int32_t length, int32_t flags,
                 const Endpoint* to) {
  if (length < 0 || (length > 0 && !data)) return Fail(kWsaEFault);
  std::optional<int> linux_flags = TranslateSendFlags(flags);
  if (!linux_flags) return Fail(kWsaEOpNotSupp);
  if (e.is_stream && (e.phase == StreamPhase::kFresh || e.phase == StreamPhase::kListening)) {
    return Fail(kWsaENotConn);
  }
  const bool addressed = to && !e.is_stream;
  std::optional<SystemAddress> sa;
  if (addressed) {
    sa = ToSystemAddress(e, *to);
    if (!sa) return Fail(kWsaEAfNoSupport);
  }
  const FaultPoint point = addressed ? FaultPoint::kSendTo : FaultPoint::kSend;
  ssize_t n = RetryOnEintr([&] {
    if (int injected = InjectedFailure(point)) {
      errno = injected;
      return ssize_t{-1};
    }
    const size_t call_length = InjectedLimit(point, static_cast<size_t>(length));
    return addressed ? sendto(e.fd, data, call_length, *linux_flags, sa->get(), sa->length)
                     : send(e.fd, data, call_length, *linux_flags);
  });
  if (n < 0) {
    int error = errno;
    if (error == EAGAIN) {
      e.write_blocked = true;
      SyncInterest(e);
    }
    return FailErrno(error);
  }
  return static_cast<int32_t>(n);
}

// --- Options --------------------------------------------------------------------------

enum class OptionKind { kInt, kLinger, kTimeoutMs };

struct LinuxOption {
  int level;
  int name;
  OptionKind kind;
};

std::optional<LinuxOption> TranslateOption(int32_t level, int32_t option) {
  if (level == kSolSocket) {
    switch (option) {
      case kSoKeepAlive:
        return LinuxOption{SOL_SOCKET, SO_KEEPALIVE, OptionKind::kInt};
      case kSoBroadcast:
        return LinuxOption{SOL_SOCKET, SO_BROADCAST, OptionKind::kInt};
      case kSoLinger:
        return LinuxOption{SOL_SOCKET, SO_LINGER, OptionKind::kLinger};
      case kSoOobInline:
        return LinuxOption{SOL_SOCKET, SO_OOBINLINE, OptionKind::kInt};
      case kSoReuseAddr:
        // Linux's meaning of address reuse; never SO_REUSEPORT, which would let a second
        // listener share the port.
        return LinuxOption{SOL_SOCKET, SO_REUSEADDR, OptionKind::kInt};
      case kSoDontRoute:
        return LinuxOption{SOL_SOCKET, SO_DONTROUTE, OptionKind::kInt};
      case kSoRcvBuf:
        return LinuxOption{SOL_SOCKET, SO_RCVBUF, OptionKind::kInt};
      case kSoSndBuf:
        return LinuxOption{SOL_SOCKET, SO_SNDBUF, OptionKind::kInt};
      case kSoRcvTimeo:
        return LinuxOption{SOL_SOCKET, SO_RCVTIMEO, OptionKind::kTimeoutMs};
      case kSoSndTimeo:
        return LinuxOption{SOL_SOCKET, SO_SNDTIMEO, OptionKind::kTimeoutMs};
      case kSoTcpNoDelayAtSolSocket:
        return LinuxOption{IPPROTO_TCP, TCP_NODELAY, OptionKind::kInt};
      default:
        return std::nullopt;
    }
  }
  if (level == kIpProtoTcp && option == kTcpNoDelay) {
    return LinuxOption{IPPROTO_TCP, TCP_NODELAY, OptionKind::kInt};
  }
  return std::nullopt;
}

// The linger record the library passes: an on/off word, then the time in seconds.
struct LingerWords {
  uint16_t on;
  uint16_t seconds;
};
static_assert(sizeof(LingerWords) == 4);

}  // namespace

namespace {

int32_t OpenSocketOf(NetFamily family, int32_t type, int32_t protocol) {
  if (type != kSockStream && type != kSockDgram) return Fail(kWsaESocktNoSupport);
  int expected_protocol = type == kSockStream ? kIpProtoTcp : kIpProtoUdp;
  if (protocol != 0 && protocol != expected_protocol) return Fail(kWsaEProtoNoSupport);
  std::optional<int32_t> handle = AllocateHandle();
  if (!handle) return Fail(kWsaEMfile);
  int linux_type = (type == kSockStream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC | SOCK_NONBLOCK;
  if (int injected = InjectedFailure(FaultPoint::kSocket)) return FailErrno(injected);
  const bool ipv6 = family == NetFamily::kIPv6;
  UniqueFd fd(socket(ipv6 ? AF_INET6 : AF_INET, linux_type, protocol));
  if (fd.get() < 0) return FailErrno(errno);
  if (ipv6) {
    // IPv6 only until BindDualStack says otherwise, whatever the machine's default
    // (net.ipv6.bindv6only): a listener on [::] must not take IPv4 clients by accident.
    int on = 1;
    if (setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) {
      return FailErrno(errno);
    }
  }
  auto entry = std::make_unique<SocketEntry>(*handle, fd.release(), type == kSockStream);
  entry->is_ipv6 = ipv6;
  AddSocket(std::move(entry));
  return *handle;
}

int BindTo(SocketEntry& e, const Endpoint& address) {
  std::optional<SystemAddress> sa = ToSystemAddress(e, address);
  if (!sa) return Fail(kWsaEAfNoSupport);
  if (bind(e.fd, sa->get(), sa->length) != 0) return FailErrno(errno);
  SyncInterest(e);
  return 0;
}

int ConnectTo(SocketEntry& e, const Endpoint& address) {
  std::optional<SystemAddress> sa = ToSystemAddress(e, address);
  if (!sa) return Fail(kWsaEAfNoSupport);
  // Linux would take 0.0.0.0 (or ::) for the local host; the library's callers mean
  // "nowhere".
  if (address.IsUnspecified()) return Fail(kWsaEAddrNotAvail);
  int result;
  if (int injected = InjectedFailure(FaultPoint::kConnect)) {
    errno = injected;
    result = -1;
  } else {
    result = connect(e.fd, sa->get(), sa->length);
  }
  if (result == 0) {
    if (e.is_stream) {
      // A connect that completes at once is still reported, as the caller waits for it.
      e.phase = StreamPhase::kConnected;
      e.write_blocked = false;
      if (!e.from_accept && Wants(e, FD_CONNECT)) PostEvent(e, FD_CONNECT, 0);
      if (Wants(e, FD_WRITE)) PostEvent(e, FD_WRITE, 0);
      SyncInterest(e);
    }
    return 0;
  }
  int error = errno;
  // An interrupted non-blocking connect carries on in the background; repeating it would
  // only report that it is already under way.
  if (error == EINTR) error = EINPROGRESS;
  if (e.is_stream && error == EINPROGRESS) {
    e.phase = StreamPhase::kConnecting;
    SyncInterest(e);
  }
  return FailErrno(error, ErrnoContext::kConnect);
}

int32_t AcceptFrom(SocketEntry& e, std::optional<Endpoint>* peer) {
  if (!e.is_stream) return Fail(kWsaEOpNotSupp);
  if (e.phase != StreamPhase::kListening) return Fail(kWsaEInval);
  e.accept.reenabled = true;
  SystemAddress sa;
  int fd = RetryOnEintr([&] {
    if (int injected = InjectedFailure(FaultPoint::kAccept)) {
      errno = injected;
      return -1;
    }
    sa.length = sizeof sa.storage;
    return accept4(e.fd, sa.get(), &sa.length, SOCK_CLOEXEC | SOCK_NONBLOCK);
  });
  if (fd < 0) {
    int error = errno;
    if (error == EMFILE || error == ENFILE) {
      e.accept.paused = PauseFor(e, kAcceptRetryAfterDescriptorShortageMs);
      SyncInterest(e);
    }
    return FailErrno(error, ErrnoContext::kAccept);
  }
  std::optional<int32_t> new_handle = AllocateHandle();
  if (!new_handle) {
    close(fd);
    return Fail(kWsaEMfile);
  }
  if (e.accept.paused) {
    // Taking a connection is what the pause waited for.
    e.accept.paused = false;
    SyncInterest(e);
  }
  auto entry = std::make_unique<SocketEntry>(*new_handle, fd, true);
  entry->is_ipv6 = e.is_ipv6;
  entry->phase = StreamPhase::kConnected;
  entry->from_accept = true;
  entry->hwnd = e.hwnd;
  entry->msg = e.msg;
  entry->mask = e.mask;
  entry->awaiting_adoption = e.mask != 0;
  entry->oob_inline = e.oob_inline;  // the kernel copies the listener's options
  entry->may_linger = e.may_linger;
  AddSocket(std::move(entry));
  if (peer) *peer = FromSystemAddress(sa);
  return *new_handle;
}

enum class Side { kLocal, kPeer };

int NameOf(SocketEntry& e, Side side, std::optional<Endpoint>* address) {
  SystemAddress sa;
  int result = side == Side::kLocal ? getsockname(e.fd, sa.get(), &sa.length)
                                    : getpeername(e.fd, sa.get(), &sa.length);
  if (result != 0) return FailErrno(errno);
  *address = FromSystemAddress(sa);
  return 0;
}

}  // namespace

int32_t Socket(int32_t af, int32_t type, int32_t protocol) {
  if (af != kAfInet) return Fail(kWsaEAfNoSupport);
  return OpenSocketOf(NetFamily::kIPv4, type, protocol);
}

int32_t OpenSocket(NetFamily family, int32_t type, int32_t protocol) {
  if (family != NetFamily::kIPv4 && family != NetFamily::kIPv6) return Fail(kWsaEAfNoSupport);
  return OpenSocketOf(family, type, protocol);
}

int Bind(int32_t handle, const SockAddrIn& address) {
  SocketEntry* e = FindSocketOrFail(handle);
  if (!e) return -1;
  if (address.family != kAfInet) return Fail(kWsaEAfNoSupport);
  return BindTo(*e, EndpointFromSockAddrIn(address));
}

int BindEndpoint(int32_t handle, const Endpoint& address) {
  SocketEntry* e = FindSocketOrFail(handle);
  if (!e) return -1;
  return BindTo(*e, address);
}

int BindDualStack(int32_t handle, uint16_t port_be) {
  SocketEntry* e = FindSocketOrFail(handle);
  if (!e) return -1;
  if (!e->is_ipv6) return Fail(kWsaEAfNoSupport);
  int off = 0;
  if (setsockopt(e->fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
    return FailErrno(errno);
  }
  return BindTo(*e, Endpoint::Any(NetFamily::kIPv6, port_be));
}

int Connect(int32_t handle, const SockAddrIn& address) {
  SocketEntry* e = FindSocketOrFail(handle);
  if (!e) return -1;
  if (address.family != kAfInet) return Fail(kWsaEAfNoSupport);
  return ConnectTo(*e, EndpointFromSockAddrIn(address));
}

int ConnectEndpoint(int32_t handle, const Endpoint& address) {
  SocketEntry* e = FindSocketOrFail(handle);
  if (!e) return -1;
  return ConnectTo(*e, address);
}

int Listen(int32_t handle, int32_t backlog) {
  SocketEntry* e = FindSocketOrFail(handle);
  if (!e) return -1;
  if (!e->is_stream) return Fail(kWsaEOpNotSupp);
  // Linux queues a single connection for a backlog of 0, so a burst of clients would wait
  // seconds in SYN retries; 0 means "not chosen" and gets the largest queue instead.
  if (listen(e->fd, backlog == 0 ? SOMAXCONN : backlog) != 0) return FailErrno(errno);
  e->phase = StreamPhase::kListening;
  SyncInterest(*e);
  return 0;
}

int32_t Accept(int32_t handle, SockAddrIn* peer) {
  SocketEntry* e = FindSocketOrFail(handle);
  if (!e) return -1;
  std::optional<Endpoint> from;
  int32_t accepted = AcceptFrom(*e, peer ? &from : nullptr);
  if (accepted > 0 && peer) *peer = SockAddrInOrEmpty(from);
  return accepted;
}

int32_t AcceptEndpoint(int32_t handle, Endpoint* peer) {
  SocketEntry* e = FindSocketOrFail(handle);
  if (!e) return -1;
  std::optional<Endpoint> from;
  int32_t accepted = AcceptFrom(*e, peer ? &from : nullptr);
  if (accepted > 0 && peer) *peer = from.value_or(Endpoint{});
  return accepted;
}

int GetSockName(int32_t handle, SockAddrIn* address) {
  SocketEntry* e = FindSocketOrFail(handle);
  if (!e) return -1;
  if (!address) return Fail(kWsaEFault);
  std::optional<Endpoint> local;
  if (NameOf(*e, Side::kLocal, &local) != 0) return -1;
  std::optional<SockAddrIn> v4 = local ? SockAddrInFromEndpoint(*local) : std::nullopt;
  if (!v4) return Fail(kWsaEAfNoSupport);
  *address = *v4;
  return 0;
}

int GetSockNameEndpoint(int32_t handle, Endpoint* address) {
  SocketEntry* e = FindSocketOrFail(handle);
  if (!e) return -1;
  if (!address) return Fail(kWsaEFault);
  std::optional<Endpoint> local;
  if (NameOf(*e, Side::kLocal, &local) != 0) return -1;
  if (!local) return Fail(kWsaEAfNoSupport);
  *address = *local;
  return 0;
}

int GetPeerName(int32_t handle, SockAddrIn* address) {
  SocketEntry* e = FindSocketOrFail(handle);
  if (!e) return -1;
  if (!address) return Fail(kWsaEFault);
  std::optional<Endpoint> peer;
  if (NameOf(*e, Side::kPeer, &peer) != 0) return -1;
  std::optional<SockAddrIn> v4 = peer ? SockAddrInFromEndpoint(*peer) : std::nullopt;
  if (!v4) return Fail(kWsaEAfNoSupport);
  *address = *v4;
  return 0;
}

int GetPeerNameEndpoint(int32_t handle, Endpoint* address) {
  SocketEntry* e = FindSocketOrFail(handle);
  if (!e) return -1;
  if (!address) return Fail(kWsaEFault);
  std::optional<Endpoint> peer;
  if (NameOf(*e, Side::kPeer, &peer) != 0) return -1;
  if (!peer) return Fail(kWsaEAfNoSupport);
  *address = *peer;
  return 0;
}

int32_t Send(int32_t handle, const void* data, int32_t length, int32_t flags) {
  SocketEntry* e = FindSocketOrFail(handle);
  if (!e) return -1;
  return SendFrom(*e, data, length, flags, nullptr);
}

int32_t SendTo(int32_t handle, const void* data, int32_t length, int32_t flags,
               const SockAddrIn& to) {
  SocketEntry* e = FindSocketOrFail(handle);
  if (!e) return -1;
  if (to.family != kAfInet) return Fail(kWsaEAfNoSupport);
  if (to.addr_be == 0) return Fail(kWsaEAddrNotAvail);
  const Endpoint destination = EndpointFromSockAddrIn(to);
  return SendFrom(*e, data, length, flags, &destination);
}

int32_t SendToEndpoint(int32_t handle, const void* data, int32_t length, int32_t flags,
                       const Endpoint& to) {
  SocketEntry* e = FindSocketOrFail(handle);
  if (!e) return -1;
  if (to.IsUnspecified()) return Fail(kWsaEAddrNotAvail);
  return SendFrom(*e, data, length, flags, &to);
}

int32_t Recv(int32_t handle, void* buffer, int32_t length, int32_t flags) {
  SocketEntry* e = FindSocketOrFail(handle);
  if (!e) return -1;
  return ReceiveInto(*e, buffer, length, flags, nullptr);
}

int32_t RecvFrom(int32_t handle, void* buffer, int32_t length, int32_t flags, SockAddrIn* from) {
  SocketEntry* e = FindSocketOrFail(handle);
  if (!e) return -1;
  Sender sender;
  int32_t n = ReceiveInto(*e, buffer, length, flags, &sender);
  if (sender.written && from) *from = SockAddrInOrEmpty(sender.endpoint);
  return n;
}

int32_t RecvFromEndpoint(int32_t handle, void* buffer, int32_t length, int32_t flags,
                         Endpoint* from) {
  SocketEntry* e = FindSocketOrFail(handle);
  if (!e) return -1;
  Sender sender;
  int32_t n = ReceiveInto(*e, buffer, length, flags, &sender);
  if (sender.written && from) *from = sender.endpoint.value_or(Endpoint{});
  return n;
}

int IoctlFionread(int32_t handle, uint32_t* count) {
  SocketEntry* e = FindSocketOrFail(handle);
  if (!e) return -1;
  if (!count) return Fail(kWsaEFault);
  int64_t waiting = e->is_stream ? StreamBytesWaiting(*e) : NextDatagramSize(e->fd);
  if (waiting < 0) return FailErrno(errno);
  *count = static_cast<uint32_t>(waiting);
  if (e->is_stream) e->counted_waiting = static_cast<int32_t>(std::min<int64_t>(waiting, INT32_MAX));
  // The reader looked: when it finds nothing, the FD_READ it was handling is used up
  // and the next one comes from the poll.
  e->read.reenabled = true;
  if (waiting == 0) e->last_recv_full = false;
  if (e->read.paused) {
    e->read.paused = false;
    if (e->read.posts == 0) SyncInterest(*e);
  }
  return 0;
}

int GetSockOpt(int32_t handle, int32_t level, int32_t option, void* value, int32_t* length) {
  SocketEntry* e = FindSocketOrFail(handle);
  if (!e) return -1;
  if (!value || !length || *length < 4) return Fail(kWsaEFault);
  std::optional<LinuxOption> target = TranslateOption(level, option);
  if (!target) return Fail(kWsaENoProtoOpt);
  int32_t result = 0;
  switch (target->kind) {
    case OptionKind::kInt: {
      int v = 0;
      socklen_t l = sizeof v;
      if (getsockopt(e->fd, target->level, target->name, &v, &l) != 0) return FailErrno(errno);
      result = v;
      break;
    }
    case OptionKind::kLinger: {
      linger lg{};
      socklen_t l = sizeof lg;
      if (getsockopt(e->fd, target->level, target->name, &lg, &l) != 0) return FailErrno(errno);
      LingerWords words{static_cast<uint16_t>(lg.l_onoff ? 1 : 0),
                        static_cast<uint16_t>(lg.l_linger)};
      std::memcpy(&result, &words, sizeof result);
      break;
    }
    case OptionKind::kTimeoutMs: {
      timeval tv{};
      socklen_t l = sizeof tv;
      if (getsockopt(e->fd, target->level, target->name, &tv, &l) != 0) return FailErrno(errno);
      int64_t ms = static_cast<int64_t>(tv.tv_sec) * 1000 + (tv.tv_usec + 999) / 1000;
      result = static_cast<int32_t>(ms > INT32_MAX ? INT32_MAX : ms);
      break;
    }
  }
  std::memcpy(value, &result, sizeof result);
  *length = 4;
  return 0;
}

int SetSockOpt(int32_t handle, int32_t level, int32_t option, const void* value, int32_t length) {
  SocketEntry* e = FindSocketOrFail(handle);
  if (!e) return -1;
  if (!value || length < 4) return Fail(kWsaEFault);
  std::optional<LinuxOption> target = TranslateOption(level, option);
  if (!target) return Fail(kWsaENoProtoOpt);
  int32_t raw;
  std::memcpy(&raw, value, sizeof raw);
  auto set = [&](const void* linux_value, socklen_t linux_length) {
    if (int injected = InjectedFailure(FaultPoint::kSetSockOpt)) {
      errno = injected;
      return -1;
    }
    return setsockopt(e->fd, target->level, target->name, linux_value, linux_length);
  };
  int result = 0;
  switch (target->kind) {
    case OptionKind::kInt: {
      int v = raw;
      result = set(&v, sizeof v);
      break;
    }
    case OptionKind::kLinger: {
      LingerWords words;
      std::memcpy(&words, value, sizeof words);
      linger lg{};
      lg.l_onoff = words.on != 0 ? 1 : 0;
      lg.l_linger = words.seconds;
      result = set(&lg, sizeof lg);
      break;
    }
    case OptionKind::kTimeoutMs: {
      if (raw < 0) return Fail(kWsaEInval);
      timeval tv{};
      tv.tv_sec = raw / 1000;
      tv.tv_usec = (raw % 1000) * 1000;
      result = set(&tv, sizeof tv);
      break;
    }
  }
  if (result != 0) return FailErrno(errno);
  if (target->level == SOL_SOCKET && target->name == SO_LINGER) e->may_linger = true;
  if (target->level == SOL_SOCKET && target->name == SO_OOBINLINE) {
    // Urgent data in line arrives as ordinary data: no FD_OOB, no EPOLLPRI interest.
    e->oob_inline = raw != 0;
    SyncInterest(*e);
  }
  return 0;
}

int Shutdown(int32_t handle, int32_t how) {
  SocketEntry* e = FindSocketOrFail(handle);
  if (!e) return -1;
  int linux_how;
  switch (how) {
    case kSdReceive:
      linux_how = SHUT_RD;
      break;
    case kSdSend:
      linux_how = SHUT_WR;
      break;
    case kSdBoth:
      linux_how = SHUT_RDWR;
      break;
    default:
      return Fail(kWsaEInval);
  }
  if (shutdown(e->fd, linux_how) != 0) return FailErrno(errno);
  // Our own shutdown is not the peer's close: the reading side stops reporting, and a
  // socket shut both ways polls as hung up, so it leaves the epoll set.
  if (how != kSdSend) e->shut_rd = true;
  if (how != kSdReceive) e->shut_wr = true;
  SyncInterest(*e);
  return 0;
}

int CloseSocket(int32_t handle) {
  std::unique_ptr<SocketEntry> entry = RemoveSocket(handle);
  if (!entry) return Fail(kWsaENotSock);
  StopWatching(*entry);
  // close() with lingering on would block the thread for the linger time; off, it
  // returns at once and the kernel still delivers what is queued. Only a socket that
  // had lingering set (or came from a listener that had) can have it on.
  linger lg{};
  socklen_t l = sizeof lg;
  if (entry->may_linger && getsockopt(entry->fd, SOL_SOCKET, SO_LINGER, &lg, &l) == 0 &&
      lg.l_onoff) {
    linger off{};
    setsockopt(entry->fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
  }
  // The close is not retried on EINTR: Linux has released the descriptor even then, and
  // its number may already belong to someone else.
  entry.reset();
  return 0;
}

}  // namespace KorvexLib
