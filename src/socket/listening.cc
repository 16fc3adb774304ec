// Listening on a local port and handing each incoming connection, while its
// AcceptConnection event runs, to the kxSocket that adopts it.
#include <korvex/kx_socket.h>

#include <string>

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

std::string MarkKey(std::string_view prefix, int32_t handle) {
  return std::string(prefix) + std::to_string(handle);
}

}  // namespace

int32_t kxSocket::wsBindListen(int32_t LocalPeerPort, VariantBool IgnoreError) {
  KORVEX_OWNER_THREAD_ONLY();
  return impl_->wsBindListen(LocalPeerPort, IgnoreError);
}

int32_t kxSocket::Impl::wsBindListen(int32_t LocalPeerPort, VariantBool IgnoreError) {
  if (is_dying_) return -1;
  Ref<kxSocket> self(&owner_);
  ClientCallScope client_call;
  NewTurn();
  if (LocalPeerPort < 0) {
    if (IgnoreError != kTrue) ReportSocketError(kNegativeListenPort);
    return 0;
  }
  // A look-up or deferred open of an earlier wsOpen must not come back later, close the
  // listener and connect to the old name.
  if (SocketHandle_ == -1) CancelPendingOpen();
  int32_t port = ClampPort(LocalPeerPort != 0 ? LocalPeerPort : LocalPort_, 0);
  // Dual stack: one IPv6 socket on [::] that IPv4 clients reach as well.
  const bool dual_stack = DualStack_ != kFalse;
  if (!CreateSocketHandle(dual_stack ? NetFamily::kIPv6 : NetFamily::kIPv4)) return -1;
  const Step step = TakeStep();
  const uint16_t port_be = HostToNetwork16(static_cast<uint16_t>(port));
  Endpoint bound{};
  bool ok = (dual_stack ? BindDualStack(SocketHandle_, port_be)
                        : BindEndpoint(SocketHandle_, Endpoint::Any(NetFamily::kIPv4, port_be))) ==
                0 &&
            GetSockNameEndpoint(SocketHandle_, &bound) == 0;
  if (ok) {
    LocalPort_ = NetworkToHost16(bound.port_be);
    LocalPeer_ = AddressText(bound);
    if (Protocol_ == sck_TCP) ok = Listen(SocketHandle_, OptionSet_.AcceptQueue) == 0;
  }
  if (!ok) {
    if (IgnoreError == kTrue) {
      CloseConnection(kFalse, 0);
    } else {
      FailAndClose(0);
    }
    return -1;
  }
  ChangeState(Sck_Listening);
  if (step.Interrupted()) return LocalPort_;
  Deliver([&](_kxSocketEvent& sink) { sink.Binded(LocalPort_, kFalse); });
  return LocalPort_;
}

void kxSocket::Impl::AcceptPending(int32_t listening_handle) {
  Endpoint remote{};
  int32_t accepted = AcceptEndpoint(listening_handle, &remote);
  if (accepted == kInvalidSocket) {
    const int32_t code = LastFailure();
    if (code == 0) return;
    // One client that connects and resets at once, or a full descriptor table, must not
    // stop a server: the listener keeps listening.
    if (code == kWsaEConnAborted || code == kWsaEMfile) {
      ReportError(code);
    } else {
      FailAndClose(code, {kTrue, 0});
    }
    return;
  }
  const std::string baby = MarkKey("socketbaby#", accepted);
  const std::string adopted = MarkKey("SOCKETACCEPT#", accepted);
  SetWindowProp(WindowHandle(), baby, 1);
  Deliver([&](_kxSocketEvent& sink) {
    sink.AcceptConnection(AddressText(remote), NetworkToHost16(remote.port_be), accepted);
  });
  if (GetWindowMark(adopted) != 0) {
    RemoveWindowProp(WindowHandle(), adopted);
  } else {
    // Nobody took the connection: it goes, and with it the mark that offered it.
    RemoveWindowProp(WindowHandle(), baby);
    CloseSocket(accepted);
  }
}

int32_t kxSocket::wsAccept(int32_t SocketID, VariantBool IgnoreError) {
  KORVEX_OWNER_THREAD_ONLY();
  return impl_->wsAccept(SocketID, IgnoreError);
}

int32_t kxSocket::Impl::wsAccept(int32_t SocketID, VariantBool IgnoreError) {
  Ref<kxSocket> self(&owner_);
  ClientCallScope client_call;
  const std::string baby = MarkKey("socketbaby#", SocketID);
  if (is_dying_ || GetWindowMark(baby) != 1) {
    if (IgnoreError != kTrue) ReportSocketError(kBadAcceptId);
    return 0;
  }
  RemoveWindowProp(WindowHandle(), baby);
  // A look-up or deferred open of an earlier wsOpen must not come back later and take the
  // adopted connection over.
  if (SocketHandle_ == -1) CancelPendingOpen();
  // When a call made from inside the close took the socket over, the offered connection
  // goes, as one nobody adopted, instead of being left open and owned by no one.
  if (!CloseConnection(kFalse, 0)) {
    CloseSocket(SocketID);
    return 0;
  }
  // Adopted from inside the old connection's Closed: its bytes and fields go now.
  if (close_phase_ == ClosePhase::kReportingClosed) ForgetConnection();
  NewTurn();
  Protocol_ = sck_TCP;
  TakeHandle(SocketID);
  if (UseSocketOptionInheritance_ == kTrue) ApplyOptionSet(OptionSet_);
  RegisterHandle(SocketID, owner_, "SCK");
  if (MessageWindow* window = MessageWindow::FromHandle(WindowHandle())) {
    window->Send(WM_SOCKETEVENT, SocketID, MakeSelectParam(FD_ADOPTED, 0));
  }
  // Now that Opened has been delivered, what arrived for the connection meanwhile (data,
  // the peer's close) is announced to its new owner.
  if (SocketHandle_ == SocketID) (void)AnnounceAdoptedSocket(SocketID);
  SetWindowProp(WindowHandle(), MarkKey("SOCKETACCEPT#", SocketID), 1);
  return 1;
}

}  // namespace KorvexLib
