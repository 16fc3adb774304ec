// SOCKS version 4: one request, then one reply for CONNECT or two for BIND, each reply 8
// bytes. The destination is a numeric IPv4 address, or, for a proxy that looks names up
// itself, a host name in the SOCKS4a form.
#include <korvex/kx_socket.h>

#include <array>

#include "platform/net.h"
#include "platform/net_address.h"
#include "platform/text.h"
#include "runtime/address_helpers.h"
#include "runtime/handle_registry.h"
#include "runtime/library.h"
#include "socket/socket_internal.h"
#include "socket/socks_session.h"
#include "socks/session.h"

namespace KorvexLib {
namespace {

constexpr uint8_t kVersion = 4;
constexpr uint8_t kCommandConnect = 1;
constexpr uint8_t kCommandBind = 2;
constexpr std::size_t kReplySize = 8;
constexpr uint8_t kReplyVersion = 0;
constexpr uint8_t kGranted = 90;
constexpr uint8_t kRejected = 91;
constexpr uint8_t kNoIdentd = 92;
constexpr uint8_t kIdentdMismatch = 93;
// SOCKS4a: an address 0.0.0.x with x not 0 says that the name follows the user id.
constexpr uint32_t kNameFollowsAddress = HostToNetwork32(0x00000001);  // 0.0.0.1

int32_t RefusalCode(uint8_t cd) {
  switch (cd) {
    case kRejected:
      return kSocks4Rejected;
    case kNoIdentd:
      return kSocks4NoIdentd;
    case kIdentdMismatch:
      return kSocks4IdentdMismatch;
    default:
      return kSocks4UnknownFailure;
  }
}

}  // namespace

void SocksSession::SendSOCKS4Request(int32_t handle) {
  kxSocket::Impl& s = socket_;
  // Both marks are set from here on, so the tick ends the time-outs: a SOCKS4 exchange
  // is not timed once the proxy has taken the connection.
  s.SetTimeoutMark(kxSocket::Impl::TimeoutMark::kNegotiationOver, 1);
  if (socks4_step_ == Socks4Step::kAwaitingRemote) return;
  // A user id the proxy would receive cut short or altered is not sent at all.
  std::optional<std::string> user_id = CredentialBytes(s.SOCKSUserName_);
  // A destination name goes as the proxy will look it up, or not at all. An IPv6 address
  // is no name, and SOCKS4 has no room for one.
  const bool ipv6 = IPv6Literal(s.TargetHost_).has_value();
  const bool by_name = !ipv6 && IsHostName(s.TargetHost_) != kFalse;
  std::optional<std::string> name;
  if (by_name) name = DestinationNameBytes(s.TargetHost_);
  if (!user_id || ipv6 || (by_name && !name)) {
    s.FailAndClose(kSocks4RequestNotSent);
    return;
  }
  std::string request;
  request.reserve(9 + user_id->size() + (name ? name->size() + 1 : 0));
  request.push_back(static_cast<char>(kVersion));
  request.push_back(
      static_cast<char>(s.SOCKSMethod_ == SOCKSConnect ? kCommandConnect : kCommandBind));
  AppendPort(request, s.TargetPort_);
  AppendAddress(request, by_name ? kNameFollowsAddress : InetAddr(ToAnsi(s.TargetHost_)));
  request += *user_id;
  request.push_back('\0');
  if (name) {
    *name += '\0';
    request += *name;
  }
  socks4_step_ = Socks4Step::kRequestSent;
  SendMessage(handle, std::move(request), kSocks4RequestNotSent);
}

void SocksSession::ReadSOCKS4Reply(int32_t handle) {
  kxSocket::Impl& s = socket_;
  uint32_t count = 0;
  (void)IoctlFionread(handle, &count);
  if (count == 0) return;
  if (socks4_step_ == Socks4Step::kConnecting) {
    s.FailAndClose(kNotSocks4);
    return;
  }
  s.SetTimeoutMark(kxSocket::Impl::TimeoutMark::kNegotiationOver, 1);
  // No second FD_READ may be handled while this reply is: the events below let the
  // client and other pending messages run.
  (void)AsyncSelect(handle, WindowHandle(), WM_SOCKSEVENT, kAllNetworkEvents & ~FD_READ);
  // A reply arriving in pieces is refused; one followed at once by the destination's
  // first bytes is not: exactly the reply is read and the rest stays for DataRead.
  if (count < kReplySize) {
    s.FailAndClose(kNotSocks4);
    return;
  }
  std::array<std::byte, kReplySize> bytes{};
  int32_t received = Recv(handle, bytes.data(), static_cast<int32_t>(bytes.size()), 0);
  if (received == kSocketError) {
    if (const int32_t code = LastFailure(); code != 0) {
      s.FailAndClose(code);
      return;
    }
    received = 0;  // would-block counts as a short read
  }
  if (received < static_cast<int32_t>(kReplySize)) {
    s.FailAndClose(kSocks4ReplyNotRead);
    return;
  }
  ReplyReader reply(std::span<const std::byte>(bytes.data(), bytes.size()));
  if (reply.Byte(0) != kReplyVersion) {
    s.FailAndClose(kSocks4ReplyInvalid);
    return;
  }
  if (reply.Byte(1) != kGranted) {
    s.FailAndClose(RefusalCode(reply.Byte(1)));
    return;
  }
  const int32_t port = reply.Port(2);
  const bool first_reply = socks4_step_ == Socks4Step::kRequestSent;
  const bool connect_reply = first_reply && s.SOCKSMethod_ == SOCKSConnect;
  // The port and address of a CONNECT reply carry no meaning, and common servers send
  // 0; a BIND reply names a real port.
  if (port == 0 && !connect_reply) {
    s.FailAndClose(kSocks4InvalidPort);
    return;
  }
  const std::u16string address = reply.Address(4);
  if (connect_reply) {
    s.SOCKSSeenIP_ = address;
    s.SOCKSSeenPort_ = port;
    ReturnToSocketEvents();
  } else if (first_reply) {
    (void)AsyncSelect(handle, WindowHandle(), WM_SOCKSEVENT, kAllNetworkEvents);
    ReportProxyBind(address, port);
  } else {
    s.SOCKSIndirectHost_ = address;
    s.SOCKSIndirectPort_ = port;
    ReturnToSocketEvents();
  }
}

void SocksSession::SOCKS4Closed() {
  switch (socks4_step_) {
    case Socks4Step::kConnecting:
      socket_.CloseConnection(kTrue, 0);
      break;
    case Socks4Step::kRequestSent:
      socket_.FailAndClose(kSocks4ClosedWithoutReply, {kTrue, 0});
      break;
    case Socks4Step::kAwaitingRemote:
      socket_.FailAndClose(kSocks4BindClosed, {kTrue, 0});
      break;
  }
}

}  // namespace KorvexLib
