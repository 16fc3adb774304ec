// The proxy session of a TCP socket: the notifications that drive the negotiation, and
// the hand-back to ordinary event handling once the proxy has connected or bound.
#include "socks/session.h"

#include <korvex/kx_socket.h>

#include "platform/net.h"
#include "platform/text.h"
#include "platform/winsock_codes.h"
#include "runtime/address_helpers.h"
#include "runtime/handle_registry.h"
#include "runtime/library.h"
#include "socket/socket_internal.h"
#include "socket/socks_session.h"

namespace KorvexLib {

std::optional<std::string> CredentialBytes(std::u16string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (char16_t c : text) {
    if (c == 0 || c > 0xFF) return std::nullopt;
    bytes.push_back(static_cast<char>(c));
  }
  return bytes;
}

std::optional<std::string> DestinationNameBytes(std::u16string_view name) {
  constexpr std::size_t kMaxNameBytes = 255;
  std::optional<std::string> bytes = CredentialBytes(TrimSpaces(name));
  if (!bytes || bytes->empty() || bytes->size() > kMaxNameBytes) return std::nullopt;
  return bytes;
}

std::u16string ReplyAddressText(std::span<const std::byte, 4> address) {
  std::string text;
  for (std::size_t i = 0; i < address.size(); ++i) {
    if (i != 0) text.push_back('.');
    text += std::to_string(static_cast<unsigned>(address[i]));
  }
  return std::u16string(text.begin(), text.end());
}

void SocksSession::Start(int32_t protocol) {
  active_ = true;
  socks4_ = protocol == SOCKS_V4;
  socks4_step_ = Socks4Step::kConnecting;
  socks5_step_ = Socks5Step::kConnecting;
  unsent_.clear();
  reply_ = std::vector<std::byte>();
}

void SocksSession::HandleNotification(int32_t handle, int32_t lParam) {
  kxSocket::Impl& s = socket_;
  const int32_t event = SelectEventCode(lParam);
  const int32_t posted = SelectErrorCode(lParam);
  // The tick posts its time-outs; one that arrives after the wait it ends is over is
  // not a failure of this session.
  if (s.SocksTimeoutOutlived(posted)) return;
  int32_t error = posted;
  if (error == kWsaETimedOut) error = kProxyTimedOut;
  if (error == kWsaEConnRefused) error = kProxyRefused;
  if (error != 0) {
    s.FailAndClose(error, {kFalse, error});
    return;
  }
  switch (event) {
    case static_cast<int32_t>(FD_CONNECT): {
      // Every re-selection of a connected socket reports FD_CONNECT again; only the
      // first one, for the connection to the proxy, starts the exchange.
      if (socks4_ ? socks4_step_ != Socks4Step::kConnecting
                  : socks5_step_ != Socks5Step::kConnecting) {
        return;
      }
      const kxSocket::Impl::Step step = s.TakeStep();
      s.ChangeState(SOCKS_Connected);
      if (step.Interrupted() || s.State_ != SOCKS_Connected) return;
      if (socks4_) {
        SendSOCKS4Request(handle);
      } else {
        SendSOCKS5MethodRequest(handle);
      }
      break;
    }
    case static_cast<int32_t>(FD_READ):
      if (socks4_) {
        ReadSOCKS4Reply(handle);
      } else {
        ReadSOCKS5Reply(handle);
      }
      break;
    case static_cast<int32_t>(FD_WRITE): {
      if (unsent_.empty()) return;
      std::string message = std::move(unsent_);
      unsent_.clear();
      SendMessage(handle, std::move(message), unsent_code_);
      break;
    }
    case static_cast<int32_t>(FD_CLOSE):
      // Each reports what the close cut short and closes, unless a handler took over.
      if (socks4_) {
        SOCKS4Closed();
      } else {
        SOCKS5Closed();
      }
      break;
    default:
      break;
  }
}

void SocksSession::SendMessage(int32_t handle, std::string message, int32_t short_send_code) {
  const int32_t length = static_cast<int32_t>(message.size());
  const int32_t sent = Send(handle, message.data(), length, 0);
  if (sent == kSocketError) {
    const int32_t code = LastFailure();
    if (code == 0) {
      // Would-block: FD_WRITE comes when there is room, and sends it then.
      unsent_ = std::move(message);
      unsent_code_ = short_send_code;
      return;
    }
    socket_.FailAndClose(code);
    return;
  }
  if (sent < length) socket_.FailAndClose(short_send_code);
}

void SocksSession::ReturnToSocketEvents() {
  const int32_t handle = socket_.SocketHandle_;
  RegisterHandle(handle, socket_.owner_, "SCK");
  UnregisterHandle(handle, "SOCKS");
  // Selecting FD_CONNECT on the connected socket reports it at once; that notification,
  // handled as any connection's, raises Opened.
  if (AsyncSelect(handle, WindowHandle(), WM_SOCKETEVENT, kAllNetworkEvents) != 0) {
    socket_.FailAndClose(0);
  }
}

void SocksSession::ReportProxyBind(const std::u16string& address, int32_t port) {
  kxSocket::Impl& s = socket_;
  s.SOCKSBindedIP_ = address;
  s.SOCKSBindedPort_ = port;
  if (socks4_) {
    socks4_step_ = Socks4Step::kAwaitingRemote;
  } else {
    socks5_step_ = Socks5Step::kAwaitingRemote;
  }
  const kxSocket::Impl::Step step = s.TakeStep();
  s.ChangeState(SOCKS_Listening);
  // The client closed, reopened or already saw the second reply from inside the event.
  if (step.Interrupted() || s.State_ != SOCKS_Listening) return;
  s.RemoteIP_ = s.TargetHost_;
  s.RemotePort_ = s.TargetPort_;
  if (s.EventSink_.pointer) s.Deliver([&](_kxSocketEvent& sink) { sink.Binded(port, kTrue); });
}

}  // namespace KorvexLib
