// SOCKS version 5 (RFC 1928) with user name/password authentication (RFC 1929): method
// selection, the sub-negotiation when the proxy asks for it, the request, then one
// reply for CONNECT or two for BIND. The destination goes as an IPv4 address, or as a
// name for a proxy that looks names up itself; only then may a reply name its bound
// address by a name or an IPv6 address, otherwise only IPv4 is accepted back.
#include <korvex/kx_socket.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "platform/net.h"
#include "platform/net_address.h"
#include "platform/text.h"
#include "runtime/address_helpers.h"
#include "runtime/handle_registry.h"
#include "runtime/library.h"
#include "socket/socket_internal.h"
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

constexpr int32_t kMethodRequestNotSent = 10379;
constexpr int32_t kNotSocks5 = 10380;
constexpr int32_t kPacketNotRead = 10381;
constexpr int32_t kMethodReplyInvalid = 10382;
constexpr int32_t kNoAcceptableMethod = 10383;
constexpr int32_t kUnknownMethod = 10384;
constexpr int32_t kAuthNotSent = 10385;
constexpr int32_t kAuthReplySize = 10386;
constexpr int32_t kAuthReplyVersion = 10387;
constexpr int32_t kAuthFailed = 10388;
constexpr int32_t kRequestNotSent = 10389;
constexpr int32_t kReplyLength = 10390;
constexpr int32_t kReplyVersion = 10391;
constexpr int32_t kServerFailure = 10392;  // REP 1; REP n gives 10391 + n up to REP 8
constexpr int32_t kUnassignedFailure = 10400;
constexpr int32_t kReplyReserved = 10401;
constexpr int32_t kReplyAddressType = 10402;
constexpr int32_t kClosedRequestingMethods = 10403;  // step n gives 10402 + n

int32_t ReplyFailureCode(uint8_t rep) {
  return rep <= 8 ? kServerFailure + rep - 1 : kUnassignedFailure;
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
      std::string text = Ipv6AddressText(address.first<16>());
      return std::u16string(text.begin(), text.end());
    }
    default:
      return reply.Address(4);
  }
}

}  // namespace

void kxSocket::SendSOCKS5MethodRequest(int32_t handle) {
  if (SocksStep_ >= 2) return;
  // A destination name that cannot go whole is refused before anything is sent.
  if (IsHostName(TargetHost_) != kFalse && !DestinationNameBytes(TargetHost_)) {
    FailAndClose(kRequestNotSent);
    return;
  }
  SetSocksStep(2);
  std::string request{static_cast<char>(kVersion)};
  if (SOCKSAuthenticate_ != kFalse) {
    request += {2, static_cast<char>(kMethodNone), static_cast<char>(kMethodUserPass)};
  } else {
    request += {1, static_cast<char>(kMethodNone)};
  }
  SendSocksMessage(handle, std::move(request), kMethodRequestNotSent);
}

void kxSocket::ReadSOCKS5Reply(int32_t handle) {
  if (SocksStep_ < 2) return;
  if (SocksStep_ >= 4 && SOCKSRemoteDNS_ != kFalse) {
    ReadSOCKS5AddressReply(handle);
    return;
  }
  uint32_t count = 0;
  (void)IoctlFionread(handle, &count);
  if (count == 0) return;
  const int32_t at_step = SocksStep_;
  std::size_t needed = kRequestReplySize;
  int32_t too_few_code = kReplyLength;
  if (at_step == 2) {
    needed = kShortReplySize;
    too_few_code = kNotSocks5;
  } else if (at_step == 3) {
    needed = kShortReplySize;
    too_few_code = kAuthReplySize;
  }
  if (count < needed) {
    FailAndClose(too_few_code);
    return;
  }
  // Exactly this step's reply is taken; bytes after it (the second BIND reply, or the
  // destination's first data) stay in the socket for the next step or for DataRead.
  std::array<std::byte, kRequestReplySize> bytes{};
  int32_t received = Recv(handle, bytes.data(), static_cast<int32_t>(needed), 0);
  if (received == kSocketError) {
    if (const int32_t code = LastFailure(); code != 0) FailAndClose(code);
    return;
  }
  if (received < static_cast<int32_t>(needed)) {
    // The exchange goes on: the proxy may still send a whole reply, and the negotiation
    // time-out ends the wait otherwise.
    ReportSocketError(kPacketNotRead);
    return;
  }
  ReplyReader reply(std::span<const std::byte>(bytes.data(), needed));

  if (at_step == 2) {
    if (reply.Byte(0) != kVersion) {
      FailAndClose(kMethodReplyInvalid);
    } else if (reply.Byte(1) == kMethodNone) {
      SetSocksStep(4);
      SendSOCKS5Request(handle);
    } else if (reply.Byte(1) == kMethodUserPass) {
      SendSOCKS5Authentication(handle);
    } else if (reply.Byte(1) == kMethodNoneAcceptable) {
      FailAndClose(kNoAcceptableMethod);
    } else {
      FailAndClose(kUnknownMethod);
    }
    return;
  }
  if (at_step == 3) {
    if (reply.Byte(0) != kAuthVersion) {
      FailAndClose(kAuthReplyVersion);
    } else if (reply.Byte(1) == 0) {
      SetSocksStep(4);
      SendSOCKS5Request(handle);
    } else {
      FailAndClose(kAuthFailed);
    }
    return;
  }
  // The checks go in this order, so an address type other than IPv4 is reported as such
  // even when REP also reports a failure.
  if (reply.Byte(0) != kVersion) {
    FailAndClose(kReplyVersion);
    return;
  }
  if (reply.Byte(2) != 0) {
    FailAndClose(kReplyReserved);
    return;
  }
  if (reply.Byte(3) != kAddressIPv4) {
    FailAndClose(kReplyAddressType);
    return;
  }
  if (reply.Byte(1) != 0) {
    FailAndClose(ReplyFailureCode(reply.Byte(1)));
    return;
  }
  TakeSOCKS5Reply(at_step, reply.Address(4), reply.Port(8));
}

void kxSocket::ReadSOCKS5AddressReply(int32_t handle) {
  uint32_t count = 0;
  (void)IoctlFionread(handle, &count);
  if (count == 0) return;
  const int32_t at_step = SocksStep_;
  // The head first, then the rest its address type asks for: never a byte past the
  // reply, so what follows stays for the next step or for DataRead. A reply that arrives
  // in pieces is gathered until whole.
  bool whole_now = false;
  for (int round = 0; round < 3 && !whole_now; ++round) {
    ReplyReader gathered{std::span<const std::byte>(socks_reply_)};
    std::size_t whole = kReplyHeadSize;
    if (gathered.size() >= kReplyHeadSize) {
      // The checks go in the usual order; the head alone decides all but REP.
      if (gathered.Byte(0) != kVersion) return FailAndClose(kReplyVersion);
      if (gathered.Byte(2) != 0) return FailAndClose(kReplyReserved);
      const uint8_t type = gathered.Byte(3);
      if (type != kAddressIPv4 && type != kAddressName && type != kAddressIPv6) {
        return FailAndClose(kReplyAddressType);
      }
      whole = AddressReplySize(gathered);
      if (whole == 0) return FailAndClose(kReplyLength);
      whole_now = gathered.size() == whole;
      if (whole_now) break;
    }
    if (count == 0) return;  // the rest comes with a later FD_READ
    const std::size_t had = socks_reply_.size();
    const std::size_t wanted = std::min<std::size_t>(count, whole - had);
    socks_reply_.reserve(kLongestSocksReply);
    socks_reply_.resize(had + wanted);
    const int32_t received =
        Recv(handle, socks_reply_.data() + had, static_cast<int32_t>(wanted), 0);
    socks_reply_.resize(had + static_cast<std::size_t>(std::max<int32_t>(received, 0)));
    if (received == kSocketError) {
      if (const int32_t code = LastFailure(); code != 0) FailAndClose(code);
      return;
    }
    if (received <= 0) return;  // the peer's close comes as FD_CLOSE
    count -= std::min<uint32_t>(count, static_cast<uint32_t>(received));
  }
  if (!whole_now) return;
  // Taken out before anything is reported, so the next reply starts afresh whatever the
  // client does from inside the events below.
  const std::vector<std::byte> copy = std::exchange(socks_reply_, std::vector<std::byte>());
  ReplyReader reply{std::span<const std::byte>(copy)};
  if (reply.Byte(1) != 0) return FailAndClose(ReplyFailureCode(reply.Byte(1)));
  TakeSOCKS5Reply(at_step, BoundAddressText(reply), reply.Port(reply.size() - 2));
}

void kxSocket::TakeSOCKS5Reply(int32_t at_step, const std::u16string& address, int32_t port) {
  if (at_step == 4 && SOCKSMethod_ == SOCKSConnect) {
    SOCKSSeenIP_ = address;
    SOCKSSeenPort_ = port;
    ReturnToSocketEvents();
  } else if (at_step == 4) {
    ReportProxyBind(address, port, 5);
  } else if (at_step == 5) {
    SOCKSIndirectHost_ = address;
    SOCKSIndirectPort_ = port;
    ReturnToSocketEvents();
  }
}

void kxSocket::SendSOCKS5Authentication(int32_t handle) {
  if (SocksStep_ != 2) return;
  // ULEN and PLEN are one byte each: a longer credential is refused rather than sent
  // with a wrapped length, and one that would arrive altered is not sent at all.
  std::optional<std::string> user = CredentialBytes(SOCKSUserName_);
  std::optional<std::string> password = CredentialBytes(SOCKSPassWord_);
  if (!user || !password || user->size() > kMaxCredentialBytes ||
      password->size() > kMaxCredentialBytes) {
    FailAndClose(kAuthNotSent);
    return;
  }
  std::string request{static_cast<char>(kAuthVersion), static_cast<char>(user->size())};
  request += *user;
  request.push_back(static_cast<char>(password->size()));
  request += *password;
  SetSocksStep(3);
  SendSocksMessage(handle, std::move(request), kAuthNotSent);
}

void kxSocket::SendSOCKS5Request(int32_t handle) {
  if (SocksStep_ != 4) return;
  // Checked before the method request went out; a name that could not go never gets here.
  std::optional<std::string> name;
  if (IsHostName(TargetHost_) != kFalse) name = DestinationNameBytes(TargetHost_);
  std::string request{
      static_cast<char>(kVersion),
      static_cast<char>(SOCKSMethod_ == SOCKSConnect ? kCommandConnect : kCommandBind), 0,
      static_cast<char>(name ? kAddressName : kAddressIPv4)};
  if (name) {
    request.push_back(static_cast<char>(name->size()));
    request += *name;
  } else {
    AppendAddress(request, InetAddr(ToAnsi(TargetHost_)));
  }
  AppendPort(request, TargetPort_);
  SendSocksMessage(handle, std::move(request), kRequestNotSent);
}

void kxSocket::SOCKS5Closed() {
  if (SocksStep_ >= 1 && SocksStep_ <= 5) {
    FailAndClose(kClosedRequestingMethods + SocksStep_ - 1, {kTrue, 0});
  } else {
    CloseConnection(kTrue, 0);
  }
}

}  // namespace KorvexLib
