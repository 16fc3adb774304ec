#include "platform/net_errors.h"

#include <cerrno>

#include "platform/winsock_codes.h"

namespace KorvexLib {
namespace {

struct ErrnoRow {
  int errno_value;
  int winsock_error;
};

// The meaning every call shares; the contexts below override a few rows.
constexpr ErrnoRow kErrnoTable[] = {
    {EBADF, kWsaENotSock},
    {ENOTSOCK, kWsaENotSock},
    {EACCES, kWsaEAcces},
    {EPERM, kWsaEAcces},
    {EFAULT, kWsaEFault},
    {EINVAL, kWsaEInval},
    {EMFILE, kWsaEMfile},
    {ENFILE, kWsaEMfile},
    {EAGAIN, kWsaEWouldBlock},
    {EINPROGRESS, kWsaEInProgress},
    {EALREADY, kWsaEAlready},
    {EDESTADDRREQ, kWsaEDestAddrReq},
    {EMSGSIZE, kWsaEMsgSize},
    {EPROTOTYPE, kWsaEProtoType},
    {ENOPROTOOPT, kWsaENoProtoOpt},
    {EPROTONOSUPPORT, kWsaEProtoNoSupport},
    {ESOCKTNOSUPPORT, kWsaESocktNoSupport},
    {EOPNOTSUPP, kWsaEOpNotSupp},
    {EPFNOSUPPORT, kWsaEPfNoSupport},
    {EAFNOSUPPORT, kWsaEAfNoSupport},
    {EADDRINUSE, kWsaEAddrInUse},
    {EADDRNOTAVAIL, kWsaEAddrNotAvail},
    {ENETDOWN, kWsaENetDown},
    {ENETUNREACH, kWsaENetUnreach},
    {ENETRESET, kWsaENetReset},
    {ECONNABORTED, kWsaEConnAborted},
    {ECONNRESET, kWsaEConnReset},
    {ENOBUFS, kWsaENoBufs},
    {ENOMEM, kWsaENoBufs},
    {EISCONN, kWsaEIsConn},
    {ENOTCONN, kWsaENotConn},
    {ESHUTDOWN, kWsaEShutdown},
    // A send to a peer that went away: the connection was reset as far as we know.
    {EPIPE, kWsaEConnReset},
    {ETOOMANYREFS, kWsaETooManyRefs},
    {ETIMEDOUT, kWsaETimedOut},
    {ECONNREFUSED, kWsaEConnRefused},
    {ELOOP, kWsaELoop},
    {ENAMETOOLONG, kWsaENameTooLong},
    {EHOSTDOWN, kWsaEHostDown},
    {EHOSTUNREACH, kWsaEHostUnreach},
    {ENOTEMPTY, kWsaENotEmpty},
    {EUSERS, kWsaEUsers},
    {EDQUOT, kWsaEDQuot},
    {ESTALE, kWsaEStale},
    {EREMOTE, kWsaERemote},
};

// Linux reports these from accept when the connection at the head of the queue failed
// before it could be taken; the listener itself is fine.
constexpr int kAcceptAbortedConnection[] = {
    ECONNABORTED, EPROTO,       ENETDOWN,   ENOPROTOOPT, EHOSTDOWN,
    ENONET,       EHOSTUNREACH, EOPNOTSUPP, ENETUNREACH,
};

}  // namespace

int WinsockErrorFromErrno(int errno_value, ErrnoContext context) {
  if (context == ErrnoContext::kConnect) {
    if (errno_value == EAGAIN) return kWsaENoBufs;
    if (errno_value == EINPROGRESS) return kWsaEWouldBlock;
  }
  if (context == ErrnoContext::kAccept) {
    for (int aborted : kAcceptAbortedConnection) {
      if (errno_value == aborted) return kWsaEConnAborted;
    }
  }
  for (const ErrnoRow& row : kErrnoTable) {
    if (row.errno_value == errno_value) return row.winsock_error;
  }
  return kWsaSysCallFailure;
}

}  // namespace KorvexLib
