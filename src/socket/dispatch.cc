// What reaches the socket after an operation returned: its network notifications and
// the completion of a connection (the tick goes on to the time-outs).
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
#include "socket/socks_session.h"

namespace KorvexLib {

int32_t kxSocket::WindowProc(int32_t hwnd, int32_t iMsg, int32_t wParam, int32_t lParam) {
  KORVEX_OWNER_THREAD_ONLY();
  return impl_->WindowProc(hwnd, iMsg, wParam, lParam);
}

int32_t kxSocket::Impl::WindowProc(int32_t hwnd, int32_t iMsg, int32_t wParam, int32_t lParam) {
  Ref<kxSocket> self(&owner_);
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
      if (wParam != SocketHandle_ || SocketHandle_ == -1 || !ProxySessionActive()) break;
      SetTimeoutMark(TimeoutMark::kConnectOver, 1);
      socks_->HandleNotification(wParam, lParam);
      break;
    default:
      break;
  }
  return 0;
}

void kxSocket::Impl::HandleNetworkEvent(int32_t handle, int32_t event, int32_t error) {
  StopTimeouts();
  if (error != 0) {
    // The connection time-out is posted; when it arrives after the connection was made
    // meanwhile, the wait it ends is already over.
    if (ConnectTimeoutOutlived(handle, event, error)) return;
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

void kxSocket::Impl::ConnectionCompleted(int32_t handle, VariantBool bFromListen) {
  // The proxy's hand-back: only while a proxy session was set up for this connection.
  if (UseSOCKS_ != 0 && ProxySessionActive()) {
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
  Endpoint peer{}, local{};
  if (GetPeerNameEndpoint(handle, &peer) != 0 || GetSockNameEndpoint(handle, &local) != 0) {
    FailAndClose(0);
    return;
  }
  RemoteIP_ = AddressText(peer);
  RemotePort_ = NetworkToHost16(peer.port_be);
  const Step step = TakeStep();
  ChangeState(Sck_Connected);
  if (step.Interrupted()) return;
  LocalPort_ = NetworkToHost16(local.port_be);
  LocalPeer_ = AddressText(local);
  Deliver([&](_kxSocketEvent& sink) {
    sink.Opened(RemoteIP_, RemotePort_, LocalPeer_, LocalPort_, bFromListen);
  });
}

}  // namespace KorvexLib
