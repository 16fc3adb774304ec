// Giving the socket its connection and taking it away: opening (directly, or after a
// name look-up and the deferred open), creating the handle, replaying saved options,
// closing.
#include <korvex/kx_socket.h>

#include <cassert>
#include <utility>

#include "platform/message_window.h"
#include "platform/net.h"
#include "platform/net_address.h"
#include "platform/text.h"
#include "platform/winsock_codes.h"
#include "runtime/address_helpers.h"
#include "runtime/handle_registry.h"
#include "runtime/library.h"
#include "runtime/owner_thread.h"
#include "runtime/winsock_error_text.h"
#include "socket/socket_internal.h"
#include "socket/socks_session.h"

namespace KorvexLib {
namespace {

// The tag of the proxy's own name look-up; destination look-ups carry their port.
constexpr int32_t kProxyLookupTag = -1;

uint16_t PortBE(int32_t port) { return HostToNetwork16(static_cast<uint16_t>(port)); }

void OpenFromTimer(RefCounted& object, const std::u16string& peer, int32_t port) {
  if (auto* socket = dynamic_cast<kxSocket*>(&object)) socket->wsOpen(peer, port);
}

}  // namespace

void kxSocket::Impl::CancelPendingOpen() {
  KillDeferredOpen(owner_);
  if (Resolver_) Resolver_->CancelDNS();
}

bool kxSocket::Impl::CreateSocketHandle(NetFamily family) {
  // No socket type exists for other protocols: nothing is created or closed.
  auto unsupported = [this] {
    if (Protocol_ == sck_TCP || Protocol_ == sck_UDP) return false;
    ReportWinsockError(kTrue, kWsaEProtoNoSupport);
    return true;
  };
  if (unsupported()) return false;
  // A close under way further up the stack (this is a call from inside its events) is not
  // re-entered; a handle made now would be dropped while the rest of the open went on with
  // the one being closed.
  if (close_phase_ == ClosePhase::kTearingDown) return false;
  if (SocketHandle_ != -1) {
    if (!CloseConnection(kFalse, 0)) return false;
    // The close's events may have set Protocol.
    if (unsupported()) return false;
  }
  // Opened from inside the old connection's Closed: its bytes and fields go now, the new
  // connection starts from nothing.
  if (close_phase_ == ClosePhase::kReportingClosed) ForgetConnection();
  int32_t handle = Protocol_ == sck_TCP ? OpenSocket(family, kSockStream, kIpProtoTcp)
                                        : OpenSocket(family, kSockDgram, kIpProtoUdp);
  if (handle == kInvalidSocket) {
    ReportWinsockError(kTrue, 0);
    return false;
  }
  const Step step = NewTurn();
  Deliver([&](_kxSocketEvent& sink) { sink.SocketChanged(handle, InstanceKey(owner_)); });
  // The client closed or opened from inside the event: this handle is not wanted.
  if (step.Interrupted()) {
    CloseSocket(handle);
    return false;
  }
  TakeHandle(handle);
  Family_ = family;
  RegisterHandle(handle, owner_, "SCK");
  if (AsyncSelect(handle, WindowHandle(), WM_SOCKETEVENT, kAllNetworkEvents) != 0) {
    FailAndClose(0);
    return false;
  }
  if (UseSocketOptionInheritance_ == kTrue) ApplyOptionSet(OptionSet_);
  return true;
}

void kxSocket::Impl::TakeHandle(int32_t handle) {
  // Every caller began a turn first and went on only while nothing interrupted it, and
  // only a turn takes or drops a handle; neither a close under way nor a socket whose
  // last reference went ever gets this far.
  assert(SocketHandle_ == -1 && close_phase_ != ClosePhase::kTearingDown && !is_dying_);
  SocketHandle_ = handle;
  ++connection_;
}

void kxSocket::Impl::ApplyOptionSet(const OptionSetRecord& set) {
  owner_.KeepAlive(set.KeepAlive);
  owner_.Linger(set.Linger);
  owner_.OOBInLine(set.OOBInLine);
  owner_.ReUseAddress(set.ReUseAddress);
  owner_.DontRoute(set.DontRoute);
  owner_.ReceiveBufferLength(set.ReceiveBufferLength);
  owner_.SendBufferLength(set.SendBufferLength);
  owner_.ReceiveTimeout(set.ReceiveTimeout);
  owner_.SendTimeout(set.SendTimeout);
  owner_.TcpNoDelay(set.TcpNoDelay);
  owner_.Broadcast(set.Broadcast);
}

int32_t kxSocket::wsOpen(const std::u16string& RemotePeerAddress, int32_t RemotePeerPort) {
  KORVEX_OWNER_THREAD_ONLY();
  return impl_->wsOpen(RemotePeerAddress, RemotePeerPort);
}

int32_t kxSocket::Impl::wsOpen(const std::u16string& RemotePeerAddress, int32_t RemotePeerPort) {
  // The last reference is gone: the socket is closing for good.
  if (is_dying_) return 0;
  // A close under way further up the stack finishes first: an open from inside its events
  // would work on the handle being closed, or start a look-up the close then cancels.
  if (close_phase_ == ClosePhase::kTearingDown) return 0;
  Ref<kxSocket> self(&owner_);
  ClientCallScope client_call;

  std::u16string host = TrimSpaces(RemotePeerAddress);
  if (Protocol_ == sck_UDP && UseSOCKS_ == kTrue) UseSOCKS_ = kFalse;
  if (host.empty()) {
    if (RemotePeer_.empty()) {
      ReportSocketError(kNoHostPassed);
      return 0;
    }
    host = RemotePeer_;
  }
  int32_t port = RemotePeerPort;
  if (port == 0) {
    if (RemotePort_ == 0) {
      ReportSocketError(kNoPortPassed);
      return 0;
    }
    port = RemotePort_;
  }
  port = ClampPort(port, 1);
  // Counted only from here: a call refused above changes nothing, so whatever it was made
  // from goes on.
  Step step = NewTurn();
  // A look-up or deferred open of an earlier wsOpen must not come back later and
  // connect this socket to the old name.
  if (SocketHandle_ == -1) CancelPendingOpen();

  // A proxy that takes names looks this one up itself: none of it happens here, and the
  // name is what the socket then names as its peer.
  // IPv6 text is an address even where IsHostName, which knows IPv4 only, calls it a name.
  const std::optional<Endpoint> literal = IPv6Literal(host);
  const bool is_name = !literal && IsHostName(host);
  const bool name_for_proxy = is_name && ProxyTakesNames();
  if (name_for_proxy) RemotePeer_ = host;
  if (is_name && !name_for_proxy) {
    Deliver([&](_kxSocketEvent& sink) { sink.DNSLookUpStarted(host, kTrue); });
    if (step.Interrupted()) return 0;
    if (!CloseConnection(kFalse, 0)) return 0;
    step = TakeStep();
    ChangeState(Sck_ResolvingHost);
    if (step.Interrupted()) return 0;
    LookUp(host, port);
    return 0;
  }

  // The handle is of the family of what it connects to: the proxy once its address is
  // known (until then the handle only waits for the proxy's look-up), else the peer.
  NetFamily family = literal ? NetFamily::kIPv6 : NetFamily::kIPv4;
  if (UseSOCKS_ != kFalse && ProxyConfigured()) {
    family = IPv6Literal(SOCKSHostIP_) ? NetFamily::kIPv6 : NetFamily::kIPv4;
  }
  if (!CreateSocketHandle(family)) return 0;
  step = TakeStep();
  // SocketChanged turned the proxy off or away from names: there is no address to connect
  // to, so the name is looked up here after all, as the settings now say.
  if (name_for_proxy && !ProxyTakesNames()) return wsOpen(host, port);
  // With a proxy configured the connection goes to the proxy (or waits for its name).
  if (!DivertToProxy(host, port)) return 0;

  const Endpoint destination = DestinationEndpoint(host, port);
  if (Protocol_ == sck_TCP) {
    RemoteAddress_ = destination;
    if (LocalPort_ != 0) (void)BindEndpoint(SocketHandle_, Endpoint::Any(Family_, PortBE(LocalPort_)));
    ChangeState(Sck_Connecting);
    if (step.Interrupted()) return SocketHandle_ != -1 ? 1 : 0;
    StartTimeouts();
    if (ConnectEndpoint(SocketHandle_, RemoteAddress_) == 0) return 1;
    const int32_t code = LastFailure();
    if (code == 0) return 1;  // under way: FD_CONNECT tells how it ends
    FailAndClose(code);
    return 0;
  }

  RemoteAddress_ = destination;
  RemoteIP_ = literal ? AddressText(destination) : host;
  RemotePort_ = port;
  Endpoint bound{};
  if (BindEndpoint(SocketHandle_, Endpoint::Any(Family_, PortBE(LocalPort_))) != 0 ||
      GetSockNameEndpoint(SocketHandle_, &bound) != 0) {
    FailAndClose(0);
    return 0;
  }
  LocalPort_ = NetworkToHost16(bound.port_be);
  ChangeState(Sck_Open);
  if (step.Interrupted()) return SocketHandle_ != -1 ? 1 : 0;
  Deliver([&](_kxSocketEvent& sink) {
    sink.Opened(RemotePeer_, RemotePort_, LocalPeer_, LocalPort_, kFalse);
  });
  return 1;
}

bool kxSocket::Impl::ProxyConfigured() const {
  // The proxy carries TCP only, and needs both a host and a port.
  return Protocol_ == sck_TCP && !SOCKSHost_.empty() && SOCKSPort_ >= 1;
}

bool kxSocket::Impl::ProxyTakesNames() const {
  return UseSOCKS_ != kFalse && SOCKSRemoteDNS_ != kFalse && ProxyConfigured();
}

bool kxSocket::Impl::ProxySessionActive() const { return socks_ && socks_->IsActive(); }

bool kxSocket::Impl::DivertToProxy(std::u16string& host, int32_t& port) {
  if (UseSOCKS_ == kFalse) return true;
  // Without a proxy to reach the open is direct, and says so by clearing UseSOCKS.
  if (!ProxyConfigured()) {
    UseSOCKS_ = kFalse;
    return true;
  }
  TargetHost_ = host;
  TargetPort_ = port;
  if (SOCKSHostIP_.empty()) {
    // DNSNotify takes it from here with the proxy's address and opens again.
    LookUp(SOCKSHost_, kProxyLookupTag);
    return false;
  }
  const int32_t handle = SocketHandle_;
  if (!socks_) socks_ = std::make_unique<SocksSession>(*this);
  socks_->Start(SOCKSProtocol_);
  host = SOCKSHostIP_;
  port = SOCKSPort_;
  if (AsyncSelect(handle, WindowHandle(), WM_SOCKSEVENT, kAllNetworkEvents) != 0) {
    FailAndClose(0);
    return false;
  }
  UnregisterHandle(handle, "SCK");
  RegisterHandle(handle, owner_, "SOCKS");
  return true;
}

void kxSocket::Impl::LookUp(std::u16string host, int32_t tag) {
  lookup_is_fallback_ = false;
  LookUpFamily(std::move(host), tag, PreferIPv6_ != kFalse ? NetFamily::kIPv6 : NetFamily::kIPv4);
}

void kxSocket::Impl::LookUpFamily(std::u16string host, int32_t tag, NetFamily family) {
  for (;;) {
    const Step step = TakeStep();
    awaited_lookup_ = {step, host, tag};
    lookup_family_ = family;
    Resolver_->LookUpIPv6(family == NetFamily::kIPv6 ? kTrue : kFalse);
    Resolver_->DNS(host, &owner_, kFalse, tag);
    if (!step.Interrupted()) return;
    if (awaited_lookup_.asked == step) awaited_lookup_.host = host;  // as the resolver took it
    // A handler closed or opened the socket while the resolver let messages run. Made
    // before the resolver took this request, that call was overruled by it, so its
    // intent is restored here: no look-up, or the one it asked for.
    if (awaited_lookup_.asked.Interrupted()) {
      Resolver_->CancelDNS();
      return;
    }
    if (Resolver_->IsLookingUp(awaited_lookup_.host, awaited_lookup_.tag)) return;
    // Dropped first: its answer must not come while the next request lets messages run.
    Resolver_->CancelDNS();
    host = awaited_lookup_.host;
    tag = awaited_lookup_.tag;
    family = lookup_family_;  // as the call made meanwhile asked
  }
}

void kxSocket::DNSNotify(int32_t, const std::u16string& HostPassed, const std::u16string& HostIP,
                         const std::u16string& HostName, const std::u16string&, VariantBool,
                         VariantBool Error, int32_t ErrorCode,
                         const std::u16string& ErrorCodeMessage, int32_t, int32_t hTag) {
  KORVEX_OWNER_THREAD_ONLY();
  impl_->LookUpDone(HostPassed, HostIP, HostName, Error, ErrorCode, ErrorCodeMessage, hTag);
}

void kxSocket::Impl::LookUpDone(const std::u16string& HostPassed, const std::u16string& HostIP,
                                const std::u16string& HostName, VariantBool Error,
                                int32_t ErrorCode, const std::u16string& ErrorCodeMessage,
                                int32_t hTag) {
  Ref<kxSocket> self(&owner_);
  const Step step = TakeStep();
  // No address of the first family: the other's are asked for before anything is
  // reported, so a name with IPv6 addresses only is reached as one with IPv4 ones is.
  const bool awaited = HostPassed == awaited_lookup_.host && hTag == awaited_lookup_.tag;
  if (Error && ErrorCode != kWsaETimedOut && awaited && !lookup_is_fallback_) {
    lookup_is_fallback_ = true;
    first_lookup_error_ = ErrorCode;
    first_lookup_message_ = ErrorCodeMessage;
    LookUpFamily(HostPassed, hTag,
                 lookup_family_ == NetFamily::kIPv4 ? NetFamily::kIPv6 : NetFamily::kIPv4);
    return;
  }
  // Both failed: the first failure is the one reported, as before IPv6 was asked.
  const bool both_failed = Error && awaited && lookup_is_fallback_ && ErrorCode != kWsaETimedOut;
  const int32_t error_code = both_failed ? first_lookup_error_ : ErrorCode;
  const std::u16string error_message = both_failed ? first_lookup_message_ : ErrorCodeMessage;
  if (hTag == kProxyLookupTag) {
    // A proxy name that resolves to 0.0.0.0 (a blocked name) gives no address to keep;
    // taking it would start the same look-up again at once, without end.
    if (Error || HostIP.empty()) {
      ReportSocketError(kProxyNameUnresolved);
      return;
    }
    SOCKSHostIP_ = HostIP;
    wsOpen(TargetHost_, TargetPort_);
    return;
  }
  if (hTag == 0) {
    ReportSocketError(kNoPortPassed);
    return;
  }
  if (Error) {
    Deliver([&](_kxSocketEvent& sink) { sink.Error(error_code, error_message); });
    return;
  }
  // A name that resolves to 0.0.0.0 (how blocking resolvers answer for blocked names)
  // has no address to connect to.
  if (HostIP.empty()) {
    Deliver([&](_kxSocketEvent& sink) { sink.Error(kWsaNoData, WinsockErrorText(kWsaNoData)); });
    return;
  }
  Deliver([&](_kxSocketEvent& sink) {
    sink.DNSLookUpDone(HostName, kTrue, HostPassed, kFalse, 0, u"");
  });
  // A wsClose or wsOpen made from inside the event wins over the deferred open, and a
  // socket whose last reference went (this answer came while its close ran) opens nothing.
  if (step.Interrupted() || is_dying_) return;
  RemotePeer_ = HostPassed;
  ChangeState(Sck_ResolvedHost);
  if (step.Interrupted()) return;
  StartDeferredOpen(owner_, {HostIP, hTag, InstanceKey(owner_)}, &OpenFromTimer);
}

int32_t kxSocket::wsClose() {
  KORVEX_OWNER_THREAD_ONLY();
  return impl_->wsClose();
}

int32_t kxSocket::Impl::wsClose() {
  Ref<kxSocket> self(&owner_);
  ClientCallScope client_call;
  NewTurn();
  int32_t held = BufferCount_;
  if (SocketHandle_ == -1 &&
      (State_ == Sck_ResolvingHost || State_ == Sck_ResolvedHost)) {
    // Closing while the name is looked up: nothing may connect later, and the socket
    // says what it is, closed.
    CancelPendingOpen();
    ChangeState(Sck_Closed);
  }
  CloseConnection(kFalse, 0);
  return held;
}

bool kxSocket::Impl::CloseConnection(VariantBool bRemoteClosure, int32_t ErrorCode) {
  KillDeferredOpen(owner_);
  // A close under way further up the stack finishes the job.
  if (close_phase_ == ClosePhase::kTearingDown) return false;
  if (SocketHandle_ == -1) return true;
  Ref<kxSocket> self(&owner_);
  const Step step = NewTurn();
  // A close made from inside an outer close's Closed leaves that phase as it found it,
  // unless it reports a Closed of its own.
  const ClosePhase outer = close_phase_;
  close_phase_ = ClosePhase::kTearingDown;
  const int32_t handle = SocketHandle_;
  const uint64_t connection = connection_;

  UnregisterHandle(handle, "SCK");
  UnregisterHandle(handle, "SOCKS");
  kxSocketState old_state = State_;
  (void)AsyncSelect(handle, WindowHandle(), 0, 0);
  // A look-up for the proxy's name must not answer from inside the close's events and
  // open again on the handle being closed.
  Resolver_->CancelDNS();
  ChangeState(Sck_Closing);
  StopTimeouts();
  IsWriteable_ = kFalse;
  IsReadable_ = kFalse;
  (void)Shutdown(handle, kSdBoth);
  (void)CloseSocket(handle);
  ChangeState(Sck_Closed);
  // While the connection is torn down every open, adoption and close is refused.
  assert(connection_ == connection && SocketHandle_ == handle);
  SocketHandle_ = -1;
  close_phase_ = outer;

  if (old_state == Sck_Open || old_state == Sck_Connected || old_state == Sck_Error) {
    close_phase_ = ClosePhase::kReportingClosed;
    Deliver([&](_kxSocketEvent& sink) {
      sink.Closed(RemoteIP_, RemotePort_, bRemoteClosure, ErrorCode == 0 ? kTrue : kFalse,
                  BufferCount_ > 0 ? kTrue : kFalse);
    });
    close_phase_ = ClosePhase::kNone;
  }
  // A connection opened from inside the events keeps its counters, marks and data.
  if (connection_ != connection) return false;
  ForgetConnection();
  assert(step.Interrupted() || SocketHandle_ == -1);
  return !step.Interrupted();
}

void kxSocket::Impl::ForgetConnection() {
  ResetCounters();
  FlushBuffer();
  if (socks_) socks_->Stop();
  SOCKSBindedIP_.clear();
  SOCKSSeenIP_.clear();
  SOCKSIndirectHost_.clear();
  SOCKSBindedPort_ = 0;
  SOCKSSeenPort_ = 0;
  SOCKSIndirectPort_ = 0;
  ClearTimeoutMarks();
}

void kxSocket::Impl::ResetCounters() {
  LocalPort_ = 0;
  BytesReceived_ = 0;
  BytesSent_ = 0;
  RemoteAddress_ = {};
}

}  // namespace KorvexLib
