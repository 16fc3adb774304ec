// SOCKS version 5 (RFC 1928) with user name/password authentication (RFC 1929): method
// selection, the sub-negotiation when the proxy asks for it, the request, then one
// reply for CONNECT or two for BIND. The destination goes as an IPv4 or IPv6 address, or
// as a name for a proxy that looks names up itself; only for a name or an IPv6 address
// may a reply name its bound address by a name or an IPv6 address, otherwise only IPv4
// is accepted back.
#include <korvex/kx_socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <vector>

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

constexpr uint8_t kVersion = 5;
constexpr uint8_t kMethodNone = 0;
constexpr uint8_t kMethodUserPass = 2;
constexpr uint8_t kMethodNoneAcceptable = 0xFF;
constexpr uint8_t kAuthVersion = 1;  // RFC 1929 section 2
constexpr uint8_t kCommandConnect = 1;
constexpr uint8_t kCommandBind = 2;
constexpr uint8_t kAddressIPv4 = 1;
constexpr uint8_t kAddressName = 3;  // one length byte, then the name (RFC 1928 section 5)
constexpr uint8_t kAddressIPv6 = 4;
constexpr std::size_t kMaxCredentialBytes = 255;  // ULEN and PLEN are single bytes

// What each step expects: the method and authentication replies are 2 bytes, a request
// reply with an IPv4 address 10 (RFC 1928 section 6).
constexpr std::size_t kShortReplySize = 2;
constexpr std::size_t kRequestReplySize = 10;
// A request reply of any address type: VER, REP, RSV, ATYP, the address, the port. The
// first five bytes tell its length; no reply is shorter (a one-byte name makes 8).
constexpr std::size_t kReplyHeadSize = 5;
constexpr std::size_t kReplyFixedSize = 6;  // all but the address
constexpr std::size_t kIPv6ReplySize = kReplyFixedSize + 16;

// What a close by the proxy cut short, by the step it came at.
int32_t ClosedCode(Socks5Step step) {
  switch (step) {
    case Socks5Step::kConnecting:
      return kSocks5ClosedRequestingMethods;
    case Socks5Step::kMethodsSent:
      return kSocks5ClosedAfterMethod;
    case Socks5Step::kAuthenticating:
      return kSocks5ClosedAuthenticating;
    case Socks5Step::kRequestSent:
      return kSocks5ClosedBeforeRequest;
    case Socks5Step::kAwaitingRemote:
      return kSocks5ClosedBound;
  }
  return kSocks5ClosedRequestingMethods;
}

// A request reply's REP 1 to 8 (RFC 1928 section 6); any other failure is unassigned.
int32_t ReplyFailureCode(uint8_t rep) {
  static constexpr int32_t kByRep[] = {
      kSocks5ServerFailure,       kSocks5NotAllowed,
      kSocks5NetworkUnreachable,  kSocks5HostUnreachable,
      kSocks5ConnectionRefused,   kSocks5TtlExpired,
      kSocks5CommandNotSupported, kSocks5AddressTypeNotSupported,
  };
  return rep >= 1 && rep <= std::size(kByRep) ? kByRep[rep - 1] : kSocks5UnassignedFailure;
}

// The whole length of the request reply that starts with `reply` (at least its first
// kReplyHeadSize bytes), or 0 when no length can be told: an unknown address type, or a
// name of no bytes.
std::size_t AddressReplySize(const ReplyReader& reply) {
  switch (reply.Byte(3)) {
    case kAddressIPv4:
      return kRequestReplySize;
    case kAddressName:
      return reply.Byte(4) == 0 ? 0 : kReplyFixedSize + 1 + reply.Byte(4);
    case kAddressIPv6:
      return kIPv6ReplySize;
    default:
      return 0;
  }
}

// The bound address of a whole request reply as the result properties show it.
std::u16string BoundAddressText(const ReplyReader& reply) {
  switch (reply.Byte(3)) {
    case kAddressName: {
      std::span<const std::byte> name = reply.Bytes(5, reply.Byte(4));
      return FromAnsi(std::string_view(reinterpret_cast<const char*>(name.data()), name.size()));
    }
    case kAddressIPv6: {
      std::span<const std::byte> address = reply.Bytes(4, 16);
      if (address.size() != 16) return {};
      std::array<uint8_t, 16> bytes{};
      std::memcpy(bytes.data(), address.data(), bytes.size());
      // Canonical, as every address the socket reports: an IPv4-mapped one as dotted
      // IPv4. All zeros stay "::", what the proxy said.
      return FromAnsi(EndpointAddressText(Endpoint::IPv6(bytes, 0)));
    }
    default:
      return reply.Address(4);
  }
}

}  // namespace

void SocksSession::SendSOCKS5MethodRequest(int32_t handle) {
  if (socks5_step_ != Socks5Step::kConnecting) return;
  // A destination name that cannot go whole is refused before anything is sent.
  if (!IPv6Literal(socket_.TargetHost_) && IsHostName(socket_.TargetHost_) != kFalse &&
      !DestinationNameBytes(socket_.TargetHost_)) {
    socket_.FailAndClose(kSocks5RequestNotSent);
    return;
  }
  socks5_step_ = Socks5Step::kMethodsSent;
  std::string request{static_cast<char>(kVersion)};
  if (socket_.SOCKSAuthenticate_) {
    request += {2, static_cast<char>(kMethodNone), static_cast<char>(kMethodUserPass)};
  } else {
    request += {1, static_cast<char>(kMethodNone)};
  }
  SendMessage(handle, std::move(request), kSocks5MethodRequestNotSent);
}

void SocksSession::ReadSOCKS5Reply(int32_t handle) {
  const Socks5Step at_step = socks5_step_;
  if (at_step == Socks5Step::kConnecting) return;
  const bool request_reply =
      at_step == Socks5Step::kRequestSent || at_step == Socks5Step::kAwaitingRemote;
  // A reply to an IPv6 destination may well name an IPv6 address, 22 bytes long.
  if (request_reply &&
      (socket_.SOCKSRemoteDNS_ != kFalse || IPv6Literal(socket_.TargetHost_))) {
    ReadSOCKS5AddressReply(handle);
    return;
  }
  uint32_t count = 0;
  (void)IoctlFionread(handle, &count);
  if (count == 0) return;
  std::size_t needed = kRequestReplySize;
  int32_t too_few_code = kSocks5ReplyLength;
  if (at_step == Socks5Step::kMethodsSent) {
    needed = kShortReplySize;
    too_few_code = kNotSocks5;
  } else if (at_step == Socks5Step::kAuthenticating) {
    needed = kShortReplySize;
    too_few_code = kSocks5AuthReplySize;
  }
  if (count < needed) {
    socket_.FailAndClose(too_few_code);
    return;
  }
  // Exactly this step's reply is taken; bytes after it (the second BIND reply, or the
  // destination's first data) stay in the socket for the next step or for DataRead.
  std::array<std::byte, kRequestReplySize> bytes{};
  int32_t received = Recv(handle, bytes.data(), static_cast<int32_t>(needed), 0);
  if (received == kSocketError) {
    if (const int32_t code = LastFailure(); code != 0) socket_.FailAndClose(code);
    return;
  }
  if (received < static_cast<int32_t>(needed)) {
    // The exchange goes on: the proxy may still send a whole reply, and the negotiation
    // time-out ends the wait otherwise.
    socket_.ReportSocketError(kSocks5PacketNotRead);
    return;
  }
  ReplyReader reply(std::span<const std::byte>(bytes.data(), needed));

  if (at_step == Socks5Step::kMethodsSent) {
    if (reply.Byte(0) != kVersion) {
      socket_.FailAndClose(kSocks5MethodReplyInvalid);
    } else if (reply.Byte(1) == kMethodNone) {
      socks5_step_ = Socks5Step::kRequestSent;
      SendSOCKS5Request(handle);
    } else if (reply.Byte(1) == kMethodUserPass) {
      SendSOCKS5Authentication(handle);
    } else if (reply.Byte(1) == kMethodNoneAcceptable) {
      socket_.FailAndClose(kSocks5NoAcceptableMethod);
    } else {
      socket_.FailAndClose(kSocks5UnknownMethod);
    }
    return;
  }
  if (at_step == Socks5Step::kAuthenticating) {
    if (reply.Byte(0) != kAuthVersion) {
      socket_.FailAndClose(kSocks5AuthReplyVersion);
    } else if (reply.Byte(1) == 0) {
      socks5_step_ = Socks5Step::kRequestSent;
      SendSOCKS5Request(handle);
    } else {
      socket_.FailAndClose(kSocks5AuthFailed);
    }
    return;
  }
  // The checks go in this order, so an address type other than IPv4 is reported as such
  // even when REP also reports a failure.
  if (reply.Byte(0) != kVersion) {
    socket_.FailAndClose(kSocks5ReplyVersion);
    return;
  }
  if (reply.Byte(2) != 0) {
    socket_.FailAndClose(kSocks5ReplyReserved);
    return;
  }
  if (reply.Byte(3) != kAddressIPv4) {
    socket_.FailAndClose(kSocks5ReplyAddressType);
    return;
  }
  if (reply.Byte(1) != 0) {
    socket_.FailAndClose(ReplyFailureCode(reply.Byte(1)));
    return;
  }
  TakeSOCKS5Reply(at_step, reply.Address(4), reply.Port(8));
}

void SocksSession::ReadSOCKS5AddressReply(int32_t handle) {
  uint32_t count = 0;
  (void)IoctlFionread(handle, &count);
  if (count == 0) return;
  const Socks5Step at_step = socks5_step_;
  // The head first, then the rest its address type asks for: never a byte past the
  // reply, so what follows stays for the next step or for DataRead. A reply that arrives
  // in pieces is gathered until whole.
  bool whole_now = false;
  for (int round = 0; round < 3 && !whole_now; ++round) {
    ReplyReader gathered{std::span<const std::byte>(reply_)};
    std::size_t whole = kReplyHeadSize;
    if (gathered.size() >= kReplyHeadSize) {
      // The checks go in the usual order; the head alone decides all but REP.
      if (gathered.Byte(0) != kVersion) return socket_.FailAndClose(kSocks5ReplyVersion);
      if (gathered.Byte(2) != 0) return socket_.FailAndClose(kSocks5ReplyReserved);
      const uint8_t type = gathered.Byte(3);
      if (type != kAddressIPv4 && type != kAddressName && type != kAddressIPv6) {
        return socket_.FailAndClose(kSocks5ReplyAddressType);
      }
      whole = AddressReplySize(gathered);
      if (whole == 0) return socket_.FailAndClose(kSocks5ReplyLength);
      whole_now = gathered.size() == whole;
      if (whole_now) break;
    }
    if (count == 0) return;  // the rest comes with a later FD_READ
    const std::size_t had = reply_.size();
    const std::size_t wanted = std::min<std::size_t>(count, whole - had);
    reply_.reserve(kLongestReply);
    reply_.resize(had + wanted);
    const int32_t received =
        Recv(handle, reply_.data() + had, static_cast<int32_t>(wanted), 0);
    reply_.resize(had + static_cast<std::size_t>(std::max<int32_t>(received, 0)));
    if (received == kSocketError) {
      if (const int32_t code = LastFailure(); code != 0) socket_.FailAndClose(code);
      return;
    }
    if (received <= 0) return;  // the peer's close comes as FD_CLOSE
    count -= std::min<uint32_t>(count, static_cast<uint32_t>(received));
  }
  if (!whole_now) return;
  // Taken out before anything is reported, so the next reply starts afresh whatever the
  // client does from inside the events below.
  const std::vector<std::byte> copy = std::exchange(reply_, std::vector<std::byte>());
  ReplyReader reply{std::span<const std::byte>(copy)};
  if (reply.Byte(1) != 0) return socket_.FailAndClose(ReplyFailureCode(reply.Byte(1)));
  TakeSOCKS5Reply(at_step, BoundAddressText(reply), reply.Port(reply.size() - 2));
}

void SocksSession::TakeSOCKS5Reply(Socks5Step at_step, const std::u16string& address,
                                   int32_t port) {
  if (at_step == Socks5Step::kRequestSent && socket_.SOCKSMethod_ == SOCKSConnect) {
    socket_.SOCKSSeenIP_ = address;
    socket_.SOCKSSeenPort_ = port;
    ReturnToSocketEvents();
  } else if (at_step == Socks5Step::kRequestSent) {
    ReportProxyBind(address, port);
  } else if (at_step == Socks5Step::kAwaitingRemote) {
    socket_.SOCKSIndirectHost_ = address;
    socket_.SOCKSIndirectPort_ = port;
    ReturnToSocketEvents();
  }
}

void SocksSession::SendSOCKS5Authentication(int32_t handle) {
  if (socks5_step_ != Socks5Step::kMethodsSent) return;
  // ULEN and PLEN are one byte each: a longer credential is refused rather than sent
  // with a wrapped length, and one that would arrive altered is not sent at all.
  std::optional<std::string> user = CredentialBytes(socket_.SOCKSUserName_);
  std::optional<std::string> password = CredentialBytes(socket_.SOCKSPassWord_);
  if (!user || !password || user->size() > kMaxCredentialBytes ||
      password->size() > kMaxCredentialBytes) {
    socket_.FailAndClose(kSocks5AuthNotSent);
    return;
  }
  std::string request{static_cast<char>(kAuthVersion), static_cast<char>(user->size())};
  request += *user;
  request.push_back(static_cast<char>(password->size()));
  request += *password;
  socks5_step_ = Socks5Step::kAuthenticating;
  SendMessage(handle, std::move(request), kSocks5AuthNotSent);
}

void SocksSession::SendSOCKS5Request(int32_t handle) {
  if (socks5_step_ != Socks5Step::kRequestSent) return;
  // Checked before the method request went out; a name that could not go never gets here.
  const std::optional<Endpoint> ipv6 = IPv6Literal(socket_.TargetHost_);
  std::optional<std::string> name;
  if (!ipv6 && IsHostName(socket_.TargetHost_) != kFalse) {
    name = DestinationNameBytes(socket_.TargetHost_);
  }
  std::string request{
      static_cast<char>(kVersion),
      static_cast<char>(socket_.SOCKSMethod_ == SOCKSConnect ? kCommandConnect : kCommandBind), 0,
      static_cast<char>(ipv6 ? kAddressIPv6 : name ? kAddressName : kAddressIPv4)};
  if (ipv6) {
    // The zone stays here: it names an interface of this machine, not the proxy's.
    request.append(reinterpret_cast<const char*>(ipv6->address.data()), ipv6->address.size());
  } else if (name) {
    request.push_back(static_cast<char>(name->size()));
    request += *name;
  } else {
    AppendAddress(request, InetAddr(ToAnsi(socket_.TargetHost_)));
  }
  AppendPort(request, socket_.TargetPort_);
  SendMessage(handle, std::move(request), kSocks5RequestNotSent);
}

void SocksSession::SOCKS5Closed() {
  socket_.FailAndClose(ClosedCode(socks5_step_), {kTrue, 0});
}

}  // namespace KorvexLib
