// What reaches the socket after an operation returned: its network notifications, the
// one-second tick while it waits for a connection or a negotiation, and the completion
// of a connection.
#include <korvex/kx_socket.h>

#include "platform/message_window.h"
#include "platform/net.h"
#include "platform/net_address.h"
#include "platform/winsock_codes.h"
#include "runtime/address_helpers.h"
#include "runtime/handle_registry.h"
#include "runtime/library.h"
#include "runtime/owner_thread.h"
#include "socket/socket_internal.h"

namespace KorvexLib {
namespace {

constexpr int32_t kNegotiationTimedOut = 10367;
constexpr int32_t kProxyTimedOut = 10366;

}  // namespace

int32_t kxSocket::WindowProc(int32_t hwnd, int32_t iMsg, int32_t wParam, int32_t lParam) {
  KORVEX_OWNER_THREAD_ONLY();
  Ref<kxSocket> self(this);
  // The messages already queued run before this one. Polling here as well would cost a
  // system call per message and find, at most, what the loop's next poll finds a moment
  // later.
  if (MessageWindow* window = MessageWindow::FromHandle(static_cast<uint32_t>(hwnd))) {
    window->DispatchQueued();
  }
  switch (static_cast<uint32_t>(iMsg)) {
    case WM_TIMER:
      HandleTick(static_cast<uint32_t>(hwnd));
      break;
    case WM_SOCKETEVENT:
      // A notification for a handle this socket no longer has (closed or replaced while
      // pending messages ran) is not its business any more.
      if (wParam != SocketHandle_ || SocketHandle_ == -1) break;
      HandleNetworkEvent(wParam, SelectEventCode(lParam), SelectErrorCode(lParam));
      break;
    case WM_SOCKSEVENT:
      // Only a notification the session takes marks the socket. One for a connection
      // that closed while pending messages ran above would leave the mark behind, and
      // the next connection's time-out could then never fire.
      if (wParam != SocketHandle_ || SocketHandle_ == -1 || SocksStep_ == 0) break;
      SetWindowMark(Key("#ctimeout"), 1);
      HandleSocksEvent(wParam, lParam);
      break;
    default:
      break;
  }
  return 0;
}

void kxSocket::HandleNetworkEvent(int32_t handle, int32_t event, int32_t error) {
  StopTimeouts();
  if (error != 0) {
    // The connection time-out is posted; when it arrives after the connection was made
    // meanwhile, the wait it ends is already over. Only our own post is told apart: a
    // time-out the platform reports for a live connection ends that connection.
    if (event == static_cast<int32_t>(FD_CLOSE) && error == kWsaETimedOut &&
        handle == timeout_posted_for_) {
      timeout_posted_for_ = -1;
      if (State_ != Sck_Connecting) return;
    }
    FailAndClose(error, {event == static_cast<int32_t>(FD_CLOSE) ? kTrue : kFalse, error});
    return;
  }
  switch (event) {
    case static_cast<int32_t>(FD_READ):
      IsReadable_ = kTrue;
      ReceiveData(handle, kFalse);
      break;
    case static_cast<int32_t>(FD_OOB):
      ReceiveData(handle, kTrue);
      break;
    case static_cast<int32_t>(FD_WRITE):
      IsWriteable_ = kTrue;
      break;
    case static_cast<int32_t>(FD_ACCEPT):
      AcceptPending(handle);
      break;
    case static_cast<int32_t>(FD_CONNECT):
      ConnectionCompleted(handle, kFalse);
      break;
    case FD_ADOPTED:
      ConnectionCompleted(handle, kTrue);
      break;
    case static_cast<int32_t>(FD_CLOSE):
      CloseConnection(kTrue, 0);
      break;
    default:
      break;
  }
}

void kxSocket::ConnectionCompleted(int32_t handle, VariantBool bFromListen) {
  // The proxy's hand-back: only while a proxy session was set up for this connection.
  if (UseSOCKS_ != 0 && SocksStep_ != 0) {
    RemoteIP_ = TargetHost_;
    RemotePort_ = TargetPort_;
    LocalPort_ = SOCKSSeenPort_;
    LocalPeer_ = SOCKSSeenIP_;
    const Step step = TakeStep();
    ChangeState(Sck_Connected);
    if (step.Interrupted()) return;
    Deliver([&](_kxSocketEvent& sink) {
      sink.Opened(RemoteIP_, RemotePort_, LocalPeer_, LocalPort_, bFromListen);
    });
    return;
  }
  SockAddrIn peer{}, local{};
  if (GetPeerName(handle, &peer) != 0 || GetSockName(handle, &local) != 0) {
    FailAndClose(0);
    return;
  }
  RemoteIP_ = IPToString(peer.addr_be);
  RemotePort_ = NetworkToHost16(peer.port_be);
  const Step step = TakeStep();
  ChangeState(Sck_Connected);
  if (step.Interrupted()) return;
  LocalPort_ = NetworkToHost16(local.port_be);
  LocalPeer_ = IPToString(local.addr_be);
  Deliver([&](_kxSocketEvent& sink) {
    sink.Opened(RemoteIP_, RemotePort_, LocalPeer_, LocalPort_, bFromListen);
  });
}

void kxSocket::HandleTick(uint32_t hwnd) {
  if (TimeoutsActive_ == kFalse) return;  // the wait ended while pending messages ran
  MessageWindow* window = MessageWindow::FromHandle(hwnd);
  const std::string ctimeout = Key("#ctimeout"), ntimeout = Key("#ntimeout");
  const std::string timercount = Key("#timercount"), negcount = Key("#negcount");
  intptr_t c = GetWindowMark(ctimeout), n = GetWindowMark(ntimeout);
  if ((c != 0 && n != 0) || (SOCKSTimeout_ == 0 && ConnectionTimeout_ == 0)) {
    StopTimeouts();
    for (const std::string* key : {&ctimeout, &ntimeout, &timercount, &negcount}) {
      SetWindowMark(*key, 0);
    }
    return;
  }
  intptr_t t = GetWindowMark(timercount), g = GetWindowMark(negcount);
  // The negotiation budget is counted first, on every socket; the connection's own
  // count starts once that budget is spent.
  if (g < SOCKSTimeout_) {
    SetWindowMark(negcount, g + 1);
    return;
  }
  if (n == 0 && State_ == SOCKS_Connected) {
    SetWindowMark(negcount, 0);
    SetWindowMark(ntimeout, 1);
    if (SOCKSTimeout_ != 0 && window) {
      window->Post(WM_SOCKSEVENT, SocketHandle_,
                   MakeSelectParam(static_cast<int32_t>(FD_CLOSE), kNegotiationTimedOut));
    }
    return;
  }
  if (t < ConnectionTimeout_) {
    SetWindowMark(timercount, t + 1);
    return;
  }
  if (c != 0) return;
  SetWindowMark(timercount, 0);
  SetWindowMark(ctimeout, 1);
  if (ConnectionTimeout_ == 0 || !window) return;
  if (UseSOCKS_ == kFalse) {
    timeout_posted_for_ = SocketHandle_;
    window->Post(WM_SOCKETEVENT, SocketHandle_,
                 MakeSelectParam(static_cast<int32_t>(FD_CLOSE), kWsaETimedOut));
  } else {
    window->Post(WM_SOCKSEVENT, SocketHandle_,
                 MakeSelectParam(static_cast<int32_t>(FD_CLOSE), kProxyTimedOut));
  }
}

}  // namespace KorvexLib
