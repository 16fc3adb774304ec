// The texts of the socket's own error numbers, exactly as Error reports them.
#include "socket/errors.h"

#include <utility>

namespace KorvexLib {

std::u16string SocketErrorText(int32_t code) {
  static const std::pair<int32_t, const char16_t*> kTexts[] = {
      {0, u"No Error"},
      {kNoHostPassed, u"No host was passed"},
      {kNoPortPassed, u"No port was passed"},
      {kSendNotConnected, u"Can not send data, socket was not open or connected"},
      {kSendBadType, u"Can not use data type"},
      {kSendEmptyString, u"Can not send an empty string"},
      {kSendInternalError, u"There was an internal error and data could not be sent"},
      {kMemBlockInvalid, u"Memory block pointer passed was null or invalid"},
      {kMemBlockEmpty, u"Memory block contained no data or was invalid"},
      {kMemBlockLockFailed, u"Could not obtain pointer from memory object (lock failed)"},
      {kNegativeListenPort, u"Can not use passed port number, less than zero"},
      {kBadAcceptId, u"Socket ID passed to wsAccept was not valid or could not be used"},
      {kProxyNameUnresolved, u"Unable to resolve proxy hostname"},
      {kProxyRefused, u"Unable to connect to proxy host"},
      {kProxyTimedOut, u"Connection to proxy host timed out"},
      {kNegotiationTimedOut, u"Allowed time for sub-negotiation/connection has been reached"},
      {kSocks4RequestNotSent, u"Could not send SOCKS4 connection/bind packet"},
      {kNotSocks4, u"Remote server did not support SOCKS4 protocol"},
      {kSocks4ReplyNotRead, u"Could not read sent packet from SOCKS4 server"},
      {kSocks4ClosedWithoutReply,
       u"SOCKS4 closed the connection without sending error information"},
      {kSocks4ReplyInvalid, u"Reply packet was invalid"},
      {kSocks4UnknownFailure, u"SOCKS4 replied with unknown failure"},
      {kSocks4Rejected, u"SOCKS4 rejected request/reported failure"},
      {kSocks4NoIdentd, u"SOCKS4 could not connect to IDENTD"},
      {kSocks4IdentdMismatch, u"IdentD username and given username did not match"},
      {kSocks4InvalidPort, u"SOCKS4 returned an invalid port"},
      {kSocks4BindClosed, u"SOCKS4 closed the binded port and connection"},
      {kSocks5MethodRequestNotSent, u"Could not send SOCKS5 method request"},
      {kNotSocks5, u"Remote server did not support SOCKS5 protocol"},
      {kSocks5PacketNotRead, u"Could not read SOCKS5 packet from server"},
      {kSocks5MethodReplyInvalid, u"SOCKS5 method packet was invalid"},
      {kSocks5NoAcceptableMethod, u"SOCKS5 did not support any requested methods"},
      {kSocks5UnknownMethod, u"SOCKS replied with an unknown method"},
      {kSocks5AuthNotSent, u"Could not send username/password authentication packet"},
      {kSocks5AuthReplySize, u"Username/password packet reply size was invalid"},
      {kSocks5AuthReplyVersion,
       u"Username/Password authentication reply packet version was invalid"},
      {kSocks5AuthFailed, u"Authentication of username/password failed"},
      {kSocks5RequestNotSent, u"Could not send SOCKS5 request packet"},
      {kSocks5ReplyLength, u"SOCKS5 reply packet was of an incorrect length"},
      {kSocks5ReplyVersion, u"SOCKS5 reply packet did not contain correct version"},
      {kSocks5ServerFailure, u"SOCKS5 server failed"},
      {kSocks5NotAllowed, u"SOCKS5 reported connection was not allowed by ruleset"},
      {kSocks5NetworkUnreachable, u"SOCKS5 reported network was unreachable"},
      {kSocks5HostUnreachable, u"SOCKS5 reported host was unreachable"},
      {kSocks5ConnectionRefused, u"SOCKS5 reported connection was refused"},
      {kSocks5TtlExpired, u"SOCKS5 reported time to live expired"},
      {kSocks5CommandNotSupported, u"SOCKS5 reported command was not supported"},
      {kSocks5AddressTypeNotSupported, u"SOCKS5 reported address type was not supported"},
      {kSocks5UnassignedFailure,
       u"SOCKS5 reported an error, but this error has not been assigned a reason"},
      {kSocks5ReplyReserved, u"SOCKS5 replied with an invalid reply packet"},
      {kSocks5ReplyAddressType, u"SOCKS5 replied with hostname address this is not supported"},
      {kSocks5ClosedRequestingMethods,
       u"SOCKS5 closed the connection whilst requesting supported methods"},
      {kSocks5ClosedAfterMethod, u"SOCKS5 closed the connection after sending supported method"},
      {kSocks5ClosedAuthenticating,
       u"SOCKS5 closed the connection before username/password authentication could complete"},
      {kSocks5ClosedBeforeRequest,
       u"SOCKS5 closed the connection before a SOCKS request could be made correctly"},
      {kSocks5ClosedBound, u"SOCKS5 closed the connection remote binded socket has been closed"},
  };
  for (const auto& [number, text] : kTexts) {
    if (number == code) return text;
  }
  return u"Error not defined";
}

}  // namespace KorvexLib
