// Giving the socket its connection and taking it away: opening (directly, or after a
// name look-up and the deferred open), creating the handle, replaying saved options,
// closing, and the subscription to the tick for time-outs.
#include <korvex/kx_socket.h>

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

namespace KorvexLib {
namespace {

SockAddrIn Address(uint32_t address_be, int32_t port) {
  return {kAfInet, HostToNetwork16(static_cast<uint16_t>(port)), address_be};
}

void OpenFromTimer(RefCounted& object, const std::u16string& peer, int32_t port) {
  if (auto* socket = dynamic_cast<kxSocket*>(&object)) socket->wsOpen(peer, port);
}

}  // namespace

void kxSocket::CancelPendingOpen() {
  KillDeferredOpen(*this);
  if (Resolver_) Resolver_->CancelDNS();
}

bool kxSocket::CreateSocketHandle() {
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
  if (is_closing_) return false;
  if (SocketHandle_ != -1) {
    if (!CloseForNewConnection()) return false;
    // The close's events may have set Protocol.
    if (unsupported()) return false;
  }
  // Opened from inside the old connection's Closed: its bytes and fields go now, the new
  // connection starts from nothing.
  if (closing_connection_ != 0) ForgetConnection();
  int32_t handle = Protocol_ == sck_TCP ? Socket(kAfInet, kSockStream, kIpProtoTcp)
                                        : Socket(kAfInet, kSockDgram, kIpProtoUdp);
  if (handle == kInvalidSocket) {
    ReportWinsockError(kTrue, 0);
    return false;
  }
  uint64_t step = ++lifecycle_serial_;
  Deliver([&](_kxSocketEvent& sink) { sink.SocketChanged(handle, InstanceKey(*this)); });
  // The client closed or opened from inside the event: this handle is not wanted.
  if (step != lifecycle_serial_ || SocketHandle_ != -1 || is_dying_) {
    CloseSocket(handle);
    return false;
  }
  SocketHandle_ = handle;
  ++connection_serial_;
  RegisterHandle(handle, *this, "SCK");
  if (AsyncSelect(handle, WindowHandle(), WM_SOCKETEVENT, kAllNetworkEvents) != 0) {
    step = lifecycle_serial_;
    ReportWinsockError(kTrue, 0);
    if (step == lifecycle_serial_) CloseConnection(kFalse, 0);
    return false;
  }
  if (UseSocketOptionInheritance_ == kTrue) ApplyOptionSet(OptionSet_);
  return true;
}

bool kxSocket::CloseForNewConnection() {
  // The close counts one step; any other is a call made from inside its events.
  const uint64_t expected = lifecycle_serial_ + (SocketHandle_ != -1 ? 1 : 0);
  CloseConnection(kFalse, 0);
  return lifecycle_serial_ == expected && SocketHandle_ == -1 && !is_dying_;
}

void kxSocket::ApplyOptionSet(const OptionSetRecord& set) {
  KeepAlive(set.KeepAlive);
  Linger(set.Linger);
  OOBInLine(set.OOBInLine);
  ReUseAddress(set.ReUseAddress);
  DontRoute(set.DontRoute);
  ReceiveBufferLength(set.ReceiveBufferLength);
  SendBufferLength(set.SendBufferLength);
  ReceiveTimeout(set.ReceiveTimeout);
  SendTimeout(set.SendTimeout);
  TcpNoDelay(set.TcpNoDelay);
  Broadcast(set.Broadcast);
}

int32_t kxSocket::wsOpen(const std::u16string& RemotePeerAddress, int32_t RemotePeerPort) {
  KORVEX_OWNER_THREAD_ONLY();
  // The last reference is gone: the socket is closing for good.
  if (is_dying_) return 0;
  // A close under way further up the stack finishes first: an open from inside its events
  // would work on the handle being closed, or start a look-up the close then cancels.
  if (is_closing_) return 0;
  Ref<kxSocket> self(this);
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
  uint64_t step = ++lifecycle_serial_;
  auto interrupted = [&] { return step != lifecycle_serial_; };
  // A look-up or deferred open of an earlier wsOpen must not come back later and
  // connect this socket to the old name.
  if (SocketHandle_ == -1) CancelPendingOpen();

  // A proxy that takes names looks this one up itself: none of it happens here, and the
  // name is what the socket then names as its peer.
  const bool name_for_proxy = IsHostName(host) && ProxyTakesNames();
  if (name_for_proxy) RemotePeer_ = host;
  if (IsHostName(host) && !name_for_proxy) {
    Deliver([&](_kxSocketEvent& sink) { sink.DNSLookUpStarted(host, kTrue); });
    if (interrupted()) return 0;
    if (!CloseForNewConnection()) return 0;
    step = lifecycle_serial_;
    ChangeState(Sck_ResolvingHost);
    if (interrupted()) return 0;
    LookUp(host, port);
    return 0;
  }

  if (!CreateSocketHandle()) return 0;
  step = lifecycle_serial_;
  // SocketChanged turned the proxy off or away from names: there is no address to connect
  // to, so the name is looked up here after all, as the settings now say.
  if (name_for_proxy && !ProxyTakesNames()) return wsOpen(host, port);
  // With a proxy configured the connection goes to the proxy (or waits for its name).
  if (!DivertToProxy(host, port)) return 0;

  uint32_t address = InetAddr(ToAnsi(host));
  if (Protocol_ == sck_TCP) {
    RemoteAddress_ = {kAfInet, HostToNetwork16(static_cast<uint16_t>(port)), address};
    if (LocalPort_ != 0) (void)Bind(SocketHandle_, Address(0, LocalPort_));
    ChangeState(Sck_Connecting);
    if (interrupted()) return SocketHandle_ != -1 ? 1 : 0;
    StartTimeouts();
    SockAddrIn target{RemoteAddress_.family, RemoteAddress_.port_be, RemoteAddress_.addr_be};
    if (Connect(SocketHandle_, target) == 0) return 1;
    if (ReportWinsockError(kTrue, 0) == 0) return 1;
    // What the client did from inside the Error event (a close, a new open) stands.
    if (!interrupted()) CloseConnection(kFalse, 0);
    return 0;
  }

  RemoteAddress_ = {kAfInet, HostToNetwork16(static_cast<uint16_t>(port)), address};
  RemoteIP_ = host;
  RemotePort_ = port;
  SockAddrIn bound{};
  if (Bind(SocketHandle_, Address(0, LocalPort_)) != 0 ||
      GetSockName(SocketHandle_, &bound) != 0) {
    ReportWinsockError(kTrue, 0);
    if (!interrupted()) CloseConnection(kFalse, 0);
    return 0;
  }
  LocalPort_ = NetworkToHost16(bound.port_be);
  ChangeState(Sck_Open);
  if (interrupted()) return SocketHandle_ != -1 ? 1 : 0;
  Deliver([&](_kxSocketEvent& sink) {
    sink.Opened(RemotePeer_, RemotePort_, LocalPeer_, LocalPort_, kFalse);
  });
  return 1;
}

void kxSocket::LookUp(std::u16string host, int32_t tag) {
  for (;;) {
    const uint64_t step = lifecycle_serial_;
    awaited_lookup_ = {step, host, tag};
    Resolver_->DNS(host, this, kFalse, tag);
    if (lifecycle_serial_ == step) return;
    if (awaited_lookup_.step == step) awaited_lookup_.host = host;  // as the resolver took it
    // A handler closed or opened the socket while the resolver let messages run. Made
    // before the resolver took this request, that call was overruled by it, so its
    // intent is restored here: no look-up, or the one it asked for.
    if (awaited_lookup_.step != lifecycle_serial_) {
      Resolver_->CancelDNS();
      return;
    }
    if (Resolver_->IsLookingUp(awaited_lookup_.host, awaited_lookup_.tag)) return;
    // Dropped first: its answer must not come while the next request lets messages run.
    Resolver_->CancelDNS();
    host = awaited_lookup_.host;
    tag = awaited_lookup_.tag;
  }
}

void kxSocket::DNSNotify(int32_t, const std::u16string& HostPassed, const std::u16string& HostIP,
                         const std::u16string& HostName, const std::u16string&, VariantBool,
                         VariantBool Error, int32_t ErrorCode,
                         const std::u16string& ErrorCodeMessage, int32_t, int32_t hTag) {
  KORVEX_OWNER_THREAD_ONLY();
  Ref<kxSocket> self(this);
  uint64_t step = lifecycle_serial_;
  if (hTag == -1) {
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
    Deliver([&](_kxSocketEvent& sink) { sink.Error(ErrorCode, ErrorCodeMessage); });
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
  // A wsClose or wsOpen made from inside the event wins over the deferred open.
  if (step != lifecycle_serial_ || is_dying_) return;
  RemotePeer_ = HostPassed;
  ChangeState(Sck_ResolvedHost);
  if (step != lifecycle_serial_ || is_dying_) return;
  DeferredOpenRecord_ = {InetAddr(ToAnsi(HostIP)), hTag, InstanceKey(*this)};
  StartDeferredOpen(*this,
                    {DeferredOpenRecord_.address, DeferredOpenRecord_.port,
                     DeferredOpenRecord_.socket},
                    &OpenFromTimer);
}

int32_t kxSocket::wsClose() {
  KORVEX_OWNER_THREAD_ONLY();
  Ref<kxSocket> self(this);
  ClientCallScope client_call;
  ++lifecycle_serial_;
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

void kxSocket::CloseConnection(VariantBool bRemoteClosure, int32_t ErrorCode) {
  KillDeferredOpen(*this);
  // Nothing is open, or a close is under way further up the stack: it finishes the job.
  if (SocketHandle_ == -1 || is_closing_) return;
  Ref<kxSocket> self(this);
  is_closing_ = true;
  ++lifecycle_serial_;
  const int32_t handle = SocketHandle_;
  const uint64_t connection = connection_serial_;
  // Calls made from inside the events below may open a new connection; the close then
  // finishes the old one without touching the new.
  auto reopened = [&] { return connection_serial_ != connection; };

  UnregisterHandle(handle, "SCK");
  UnregisterHandle(handle, "SOCKS");
  kxSocketState old_state = State_;
  (void)AsyncSelect(handle, WindowHandle(), 0, 0);
  // A look-up for the proxy's name must not answer from inside the close's events and
  // open again on the handle being closed.
  Resolver_->CancelDNS();
  ChangeState(Sck_Closing);
  if (!reopened()) {
    StopTimeouts();
    IsWriteable_ = kFalse;
    IsReadable_ = kFalse;
  }
  (void)Shutdown(handle, kSdBoth);
  (void)CloseSocket(handle);
  if (!reopened()) ChangeState(Sck_Closed);
  if (SocketHandle_ == handle) SocketHandle_ = -1;
  is_closing_ = false;

  if (old_state == Sck_Open || old_state == Sck_Connected || old_state == Sck_Error) {
    closing_connection_ = connection;
    Deliver([&](_kxSocketEvent& sink) {
      sink.Closed(RemoteIP_, RemotePort_, bRemoteClosure, ErrorCode == 0 ? kTrue : kFalse,
                  BufferCount_ > 0 ? kTrue : kFalse);
    });
    closing_connection_ = 0;
  }
  // A connection opened from inside the events keeps its counters, marks and data.
  if (reopened()) return;
  ForgetConnection();
}

void kxSocket::ForgetConnection() {
  ResetCounters();
  FlushBuffer();
  SocksStep_ = 0;
  SOCKSBindedIP_.clear();
  SOCKSSeenIP_.clear();
  SOCKSIndirectHost_.clear();
  SOCKSBindedPort_ = 0;
  SOCKSSeenPort_ = 0;
  SOCKSIndirectPort_ = 0;
  for (std::string_view suffix : {"#ctimeout", "#ntimeout", "#timercount", "#negcount"}) {
    SetWindowMark(Key(suffix), 0);
  }
}

void kxSocket::ResetCounters() {
  LocalPort_ = 0;
  BytesReceived_ = 0;
  BytesSent_ = 0;
  RemoteAddress_ = {};
}

void kxSocket::StartTimeouts() {
  if (TimeoutsActive_ != kFalse) return;
  SetWindowMark(Key("#timercount"), 0);
  AddTimerSubscriber(*this);
  TimeoutsActive_ = kTrue;
}

void kxSocket::StopTimeouts() {
  if (TimeoutsActive_ == kFalse) return;
  RemoveTimerSubscriber(*this);
  SetWindowMark(Key("#timercount"), 0);
  SetWindowMark(Key("#negcount"), 0);
  TimeoutsActive_ = kFalse;
}

}  // namespace KorvexLib
