// The proxy session of a TCP socket: the SOCKS settings, the diversion of wsOpen to the
// proxy, the notifications that drive the negotiation, and the hand-back to ordinary
// event handling once the proxy has connected or bound.
#include "socks/session.h"

#include <korvex/kx_socket.h>

#include "platform/net.h"
#include "platform/text.h"
#include "platform/winsock_codes.h"
#include "runtime/address_helpers.h"
#include "runtime/handle_registry.h"
#include "runtime/library.h"
#include "runtime/owner_thread.h"
#include "socket/socket_internal.h"

namespace KorvexLib {
namespace {

// The tag of the proxy's own name look-up; destination look-ups carry their port.
constexpr int32_t kProxyLookupTag = -1;

}  // namespace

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

void kxSocket::UseSOCKS(VariantBool value) {
  KORVEX_OWNER_THREAD_ONLY();
  if (SocketHandle_ != -1 || SocksStep_ != 0) return;
  UseSOCKS_ = value;
}

void kxSocket::SOCKSHost(const std::u16string& value) {
  KORVEX_OWNER_THREAD_ONLY();
  if (SocksStep_ != 0 || value == SOCKSHost_) return;
  SOCKSHost_ = value;
  // A name is looked up at the next wsOpen; an address needs no look-up.
  SOCKSHostIP_ = IsHostName(value) ? u"" : value;
}

void kxSocket::SOCKSPort(int32_t value) {
  KORVEX_OWNER_THREAD_ONLY();
  if (SocksStep_ != 0) return;
  SOCKSPort_ = ClampPort(value, 1);
}

void kxSocket::SOCKSProtocol(int32_t value) {
  KORVEX_OWNER_THREAD_ONLY();
  if (SocksStep_ == 0) SOCKSProtocol_ = value;
}

void kxSocket::SOCKSMethod(int32_t value) {
  KORVEX_OWNER_THREAD_ONLY();
  if (SocksStep_ == 0) SOCKSMethod_ = value;
}

void kxSocket::SOCKSUserName(const std::u16string& value) {
  KORVEX_OWNER_THREAD_ONLY();
  if (SocksStep_ != 0) return;
  if (value != SOCKSUserName_) SOCKSUserName_ = value;
  SOCKSAuthenticate_ = !SOCKSUserName_.empty() && !SOCKSPassWord_.empty() ? kTrue : kFalse;
}

void kxSocket::SOCKSPassWord(const std::u16string& value) {
  KORVEX_OWNER_THREAD_ONLY();
  if (SocksStep_ != 0) return;
  if (value != SOCKSPassWord_) SOCKSPassWord_ = value;
  SOCKSAuthenticate_ = !SOCKSUserName_.empty() && !SOCKSPassWord_.empty() ? kTrue : kFalse;
}

void kxSocket::SOCKSRemoteDNS(VariantBool value) {
  KORVEX_OWNER_THREAD_ONLY();
  if (SocksStep_ == 0) SOCKSRemoteDNS_ = value;
}

bool kxSocket::ProxyTakesNames() const {
  return UseSOCKS_ != kFalse && SOCKSRemoteDNS_ != kFalse && ProxyConfigured();
}

bool kxSocket::ProxyConfigured() const {
  // The proxy carries TCP only, and needs both a host and a port.
  return Protocol_ == sck_TCP && !SOCKSHost_.empty() && SOCKSPort_ >= 1;
}

bool kxSocket::DivertToProxy(std::u16string& host, int32_t& port) {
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
  SocksStep_ = 1;
  socks_unsent_.clear();
  socks_reply_ = std::vector<std::byte>();
  host = SOCKSHostIP_;
  port = SOCKSPort_;
  if (AsyncSelect(handle, WindowHandle(), WM_SOCKSEVENT, kAllNetworkEvents) != 0) {
    FailAndClose(0);
    return false;
  }
  UnregisterHandle(handle, "SCK");
  RegisterHandle(handle, *this, "SOCKS");
  return true;
}

void kxSocket::HandleSocksEvent(int32_t handle, int32_t lParam) {
  const int32_t event = SelectEventCode(lParam);
  const int32_t posted = SelectErrorCode(lParam);
  // The tick posts its time-outs; one that arrives after the wait it ends is over is
  // not a failure of this session.
  if (SocksTimeoutOutlived(posted)) return;
  int32_t error = posted;
  if (error == kWsaETimedOut) error = kProxyTimedOut;
  if (error == kWsaEConnRefused) error = kProxyRefused;
  if (error != 0) {
    FailAndClose(error, {kFalse, error});
    return;
  }
  const bool socks4 = SOCKSProtocol_ == SOCKS_V4;
  switch (event) {
    case static_cast<int32_t>(FD_CONNECT): {
      // Every re-selection of a connected socket reports FD_CONNECT again; only the
      // first one, for the connection to the proxy, starts the exchange.
      if (SocksStep_ != 1) return;
      const Step step = TakeStep();
      ChangeState(SOCKS_Connected);
      if (step.Interrupted() || State_ != SOCKS_Connected) return;
      if (socks4) {
        SendSOCKS4Request(handle);
      } else {
        SendSOCKS5MethodRequest(handle);
      }
      break;
    }
    case static_cast<int32_t>(FD_READ):
      if (socks4) {
        ReadSOCKS4Reply(handle);
      } else {
        ReadSOCKS5Reply(handle);
      }
      break;
    case static_cast<int32_t>(FD_WRITE): {
      if (socks_unsent_.empty()) return;
      std::string message = std::move(socks_unsent_);
      socks_unsent_.clear();
      SendSocksMessage(handle, std::move(message), socks_unsent_code_);
      break;
    }
    case static_cast<int32_t>(FD_CLOSE):
      // Each reports what the close cut short and closes, unless a handler took over.
      if (socks4) {
        SOCKS4Closed();
      } else {
        SOCKS5Closed();
      }
      break;
    default:
      break;
  }
}

void kxSocket::SendSocksMessage(int32_t handle, std::string message, int32_t short_send_code) {
  const int32_t length = static_cast<int32_t>(message.size());
  const int32_t sent = Send(handle, message.data(), length, 0);
  if (sent == kSocketError) {
    const int32_t code = LastFailure();
    if (code == 0) {
      // Would-block: FD_WRITE comes when there is room, and sends it then.
      socks_unsent_ = std::move(message);
      socks_unsent_code_ = short_send_code;
      return;
    }
    FailAndClose(code);
    return;
  }
  if (sent < length) FailAndClose(short_send_code);
}

void kxSocket::ReturnToSocketEvents() {
  const int32_t handle = SocketHandle_;
  RegisterHandle(handle, *this, "SCK");
  UnregisterHandle(handle, "SOCKS");
  // Selecting FD_CONNECT on the connected socket reports it at once; that notification,
  // handled as any connection's, raises Opened.
  if (AsyncSelect(handle, WindowHandle(), WM_SOCKETEVENT, kAllNetworkEvents) != 0) {
    FailAndClose(0);
  }
}

void kxSocket::ReportProxyBind(const std::u16string& address, int32_t port, int32_t next_step) {
  SOCKSBindedIP_ = address;
  SOCKSBindedPort_ = port;
  SetSocksStep(next_step);
  const Step step = TakeStep();
  ChangeState(SOCKS_Listening);
  // The client closed, reopened or already saw the second reply from inside the event.
  if (step.Interrupted() || State_ != SOCKS_Listening) return;
  RemoteIP_ = TargetHost_;
  RemotePort_ = TargetPort_;
  if (EventSink_.pointer) Deliver([&](_kxSocketEvent& sink) { sink.Binded(port, kTrue); });
}

}  // namespace KorvexLib
