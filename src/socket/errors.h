// The socket's own error numbers, those of its proxy session included: what Error
// reports when the library, not the system, found the fault. Each number is named once
// here and given its text once, by name, in errors.cc.
#pragma once

#include <cstdint>
#include <string>

namespace KorvexLib {

// The socket's calls.
inline constexpr int32_t kNoHostPassed = 10351;
inline constexpr int32_t kNoPortPassed = 10352;
inline constexpr int32_t kSendNotConnected = 10353;
inline constexpr int32_t kSendBadType = 10354;
inline constexpr int32_t kSendEmptyString = 10355;
inline constexpr int32_t kSendInternalError = 10356;
inline constexpr int32_t kSendNeverSized = 10357;  // has no text of its own
inline constexpr int32_t kMemBlockInvalid = 10358;
inline constexpr int32_t kMemBlockEmpty = 10359;
inline constexpr int32_t kMemBlockLockFailed = 10360;
inline constexpr int32_t kNegativeListenPort = 10361;
inline constexpr int32_t kBadAcceptId = 10362;

// Reaching the proxy, and its time-outs.
inline constexpr int32_t kProxyNameUnresolved = 10364;
inline constexpr int32_t kProxyRefused = 10365;
inline constexpr int32_t kProxyTimedOut = 10366;
inline constexpr int32_t kNegotiationTimedOut = 10367;

// SOCKS4.
inline constexpr int32_t kSocks4RequestNotSent = 10368;
inline constexpr int32_t kNotSocks4 = 10369;
inline constexpr int32_t kSocks4ReplyNotRead = 10370;
inline constexpr int32_t kSocks4ClosedWithoutReply = 10371;
inline constexpr int32_t kSocks4ReplyInvalid = 10372;
inline constexpr int32_t kSocks4UnknownFailure = 10373;
inline constexpr int32_t kSocks4Rejected = 10374;
inline constexpr int32_t kSocks4NoIdentd = 10375;
inline constexpr int32_t kSocks4IdentdMismatch = 10376;
inline constexpr int32_t kSocks4InvalidPort = 10377;
inline constexpr int32_t kSocks4BindClosed = 10378;

// SOCKS5.
inline constexpr int32_t kSocks5MethodRequestNotSent = 10379;
inline constexpr int32_t kNotSocks5 = 10380;
inline constexpr int32_t kSocks5PacketNotRead = 10381;
inline constexpr int32_t kSocks5MethodReplyInvalid = 10382;
inline constexpr int32_t kSocks5NoAcceptableMethod = 10383;
inline constexpr int32_t kSocks5UnknownMethod = 10384;
inline constexpr int32_t kSocks5AuthNotSent = 10385;
inline constexpr int32_t kSocks5AuthReplySize = 10386;
inline constexpr int32_t kSocks5AuthReplyVersion = 10387;
inline constexpr int32_t kSocks5AuthFailed = 10388;
inline constexpr int32_t kSocks5RequestNotSent = 10389;
inline constexpr int32_t kSocks5ReplyLength = 10390;
inline constexpr int32_t kSocks5ReplyVersion = 10391;
// The failures a request reply's REP field names (RFC 1928 section 6), REP 1 to 8.
inline constexpr int32_t kSocks5ServerFailure = 10392;
inline constexpr int32_t kSocks5NotAllowed = 10393;
inline constexpr int32_t kSocks5NetworkUnreachable = 10394;
inline constexpr int32_t kSocks5HostUnreachable = 10395;
inline constexpr int32_t kSocks5ConnectionRefused = 10396;
inline constexpr int32_t kSocks5TtlExpired = 10397;
inline constexpr int32_t kSocks5CommandNotSupported = 10398;
inline constexpr int32_t kSocks5AddressTypeNotSupported = 10399;
inline constexpr int32_t kSocks5UnassignedFailure = 10400;  // any other REP
inline constexpr int32_t kSocks5ReplyReserved = 10401;
inline constexpr int32_t kSocks5ReplyAddressType = 10402;
// The proxy closed the connection at each step of the exchange.
inline constexpr int32_t kSocks5ClosedRequestingMethods = 10403;
inline constexpr int32_t kSocks5ClosedAfterMethod = 10404;
inline constexpr int32_t kSocks5ClosedAuthenticating = 10405;
inline constexpr int32_t kSocks5ClosedBeforeRequest = 10406;
inline constexpr int32_t kSocks5ClosedBound = 10407;

// The library's own codes run from the first to the last above; anything else is
// Winsock's, with Winsock's text.
inline constexpr int32_t kFirstOwnCode = kNoHostPassed;
inline constexpr int32_t kLastOwnCode = kSocks5ClosedBound;

// The text of one of the codes above, "No Error" for 0, "Error not defined" for others.
std::u16string SocketErrorText(int32_t code);

}  // namespace KorvexLib
