// The time-outs of a connect and of a proxy negotiation: counted in ticks of the
// one-second timer while the socket waits for either, on counters and marks the socket
// keeps on the message window, and posted to the socket as a failed notification when
// they run out. The negotiation's allowance (SOCKSTimeout) is counted first, on every
// socket; the connect's own count (ConnectionTimeout) starts once it is spent.
#include <korvex/kx_socket.h>

#include "platform/message_window.h"
#include "platform/net.h"
#include "platform/winsock_codes.h"
#include "runtime/address_helpers.h"
#include "runtime/handle_registry.h"
#include "runtime/library.h"
#include "runtime/owner_thread.h"
#include "socket/socket_internal.h"

namespace KorvexLib {

std::string kxSocket::Impl::TimeoutKey(TimeoutMark mark) const {
  switch (mark) {
    case TimeoutMark::kConnectOver:
      return Key("#ctimeout");
    case TimeoutMark::kNegotiationOver:
      return Key("#ntimeout");
    case TimeoutMark::kConnectTicks:
      return Key("#timercount");
    case TimeoutMark::kNegotiationTicks:
      return Key("#negcount");
  }
  return {};
}

intptr_t kxSocket::Impl::GetTimeoutMark(TimeoutMark mark) const {
  return GetWindowMark(TimeoutKey(mark));
}

void kxSocket::Impl::SetTimeoutMark(TimeoutMark mark, intptr_t value) const {
  SetWindowMark(TimeoutKey(mark), value);
}

void kxSocket::Impl::ClearTimeoutMarks() const {
  for (TimeoutMark mark : {TimeoutMark::kConnectOver, TimeoutMark::kNegotiationOver,
                           TimeoutMark::kConnectTicks, TimeoutMark::kNegotiationTicks}) {
    SetTimeoutMark(mark, 0);
  }
}

int32_t kxSocket::ConnectionTimeout() const { return impl_->ConnectionTimeout_; }

void kxSocket::ConnectionTimeout(int32_t value) {
  KORVEX_OWNER_THREAD_ONLY();
  if (value == impl_->ConnectionTimeout_) return;
  if (value < 0) value = 1;
  // The count starts again: a stored 0 is no entry at all.
  impl_->SetTimeoutMark(Impl::TimeoutMark::kConnectTicks, 0);
  impl_->ConnectionTimeout_ = value;
}

int32_t kxSocket::SOCKSTimeout() const { return impl_->SOCKSTimeout_; }

void kxSocket::SOCKSTimeout(int32_t value) {
  KORVEX_OWNER_THREAD_ONLY();
  impl_->SOCKSTimeout_ = value < 0 ? 0 : value;
  // The budget starts again from this let.
  impl_->SetTimeoutMark(Impl::TimeoutMark::kNegotiationTicks, 0);
}

void kxSocket::Impl::StartTimeouts() {
  if (TimeoutsActive_) return;
  SetTimeoutMark(TimeoutMark::kConnectTicks, 0);
  AddTimerSubscriber(owner_);
  TimeoutsActive_ = true;
}

void kxSocket::Impl::StopTimeouts() {
  if (!TimeoutsActive_) return;
  RemoveTimerSubscriber(owner_);
  SetTimeoutMark(TimeoutMark::kConnectTicks, 0);
  SetTimeoutMark(TimeoutMark::kNegotiationTicks, 0);
  TimeoutsActive_ = false;
}

void kxSocket::Impl::HandleTick(uint32_t hwnd) {
  if (!TimeoutsActive_) return;  // the wait ended while pending messages ran
  MessageWindow* window = MessageWindow::FromHandle(hwnd);
  const intptr_t connect_over = GetTimeoutMark(TimeoutMark::kConnectOver);
  const intptr_t negotiation_over = GetTimeoutMark(TimeoutMark::kNegotiationOver);
  if ((connect_over != 0 && negotiation_over != 0) ||
      (SOCKSTimeout_ == 0 && ConnectionTimeout_ == 0)) {
    StopTimeouts();
    ClearTimeoutMarks();
    return;
  }
  const intptr_t ticks = GetTimeoutMark(TimeoutMark::kConnectTicks);
  const intptr_t negotiation_ticks = GetTimeoutMark(TimeoutMark::kNegotiationTicks);
  if (negotiation_ticks < SOCKSTimeout_) {
    SetTimeoutMark(TimeoutMark::kNegotiationTicks, negotiation_ticks + 1);
    return;
  }
  if (negotiation_over == 0 && State_ == SOCKS_Connected) {
    SetTimeoutMark(TimeoutMark::kNegotiationTicks, 0);
    SetTimeoutMark(TimeoutMark::kNegotiationOver, 1);
    if (SOCKSTimeout_ != 0 && window) {
      window->Post(WM_SOCKSEVENT, SocketHandle_,
                   MakeSelectParam(static_cast<int32_t>(FD_CLOSE), kNegotiationTimedOut));
    }
    return;
  }
  if (ticks < ConnectionTimeout_) {
    SetTimeoutMark(TimeoutMark::kConnectTicks, ticks + 1);
    return;
  }
  if (connect_over != 0) return;
  SetTimeoutMark(TimeoutMark::kConnectTicks, 0);
  SetTimeoutMark(TimeoutMark::kConnectOver, 1);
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

bool kxSocket::Impl::ConnectTimeoutOutlived(int32_t handle, int32_t event, int32_t error) {
  // Only our own post is told apart: a time-out the platform reports for a live
  // connection ends that connection.
  if (event != static_cast<int32_t>(FD_CLOSE) || error != kWsaETimedOut ||
      handle != timeout_posted_for_) {
    return false;
  }
  timeout_posted_for_ = -1;
  return State_ != Sck_Connecting;
}

bool kxSocket::Impl::SocksTimeoutOutlived(int32_t posted) const {
  // The proxy connected meanwhile, or a BIND moved on to waiting for the remote host.
  if (posted == kProxyTimedOut) return State_ != Sck_Connecting;
  if (posted == kNegotiationTimedOut) return State_ != SOCKS_Connected;
  return false;
}

}  // namespace KorvexLib
