/*
 * Turns an error number into a fixed English text by binary search in a constant table. The search
 * is only correct while the table is in ascending order without repeats, so the compiler checks
 * both, along with the entry count, and a misplaced entry stops the build. The same comparison
 * serves the order check and the search, which keeps the two in agreement. A number without an
 * entry gets a general text instead of a failure.
 */
#include "runtime/winsock_error_text.h"

#include <algorithm>
#include <array>

#include "platform/winsock_codes.h"

namespace KorvexLib {
namespace {

// One table row, also used as the search key, in which case only the code is filled in.
struct ErrorText {
  int32_t code;
  // Points at a string literal in the table rows, so nothing has to be freed; it is null in a
  // search key.
  const char16_t* text;
};

// Sorted by number, so a look-up is a binary search.
constexpr std::array kErrorTexts = {
    ErrorText{kWsaNoError, u"No error"},
    ErrorText{kWsaNotEnoughMemory, u"Insufficient memory available"},
    // The three overlapped-I/O system numbers have no named constant of their own.
    ErrorText{995, u"Overlapped operation aborted"},
    ErrorText{996, u"Overlapped I/O object not signalled"},
    ErrorText{997, u"Overlapped I/O will complete later"},
    ErrorText{kWsaEIntr, u"Interrupted system call"},
    ErrorText{kWsaEBadf, u"Bad file number"},
    ErrorText{kWsaEAcces, u"Permission denied"},
    ErrorText{kWsaEFault, u"Bad address"},
    ErrorText{kWsaEInval, u"Invalid argument"},
    ErrorText{kWsaEMfile, u"Too many open sockets"},
    ErrorText{kWsaEWouldBlock, u"Operation would block"},
    ErrorText{kWsaEInProgress, u"Operation now in progress"},
    ErrorText{kWsaEAlready, u"Operation already in progress"},
    ErrorText{kWsaENotSock, u"Socket operation on non-socket"},
    ErrorText{kWsaEDestAddrReq, u"Destination address required"},
    ErrorText{kWsaEMsgSize, u"Message too long"},
    ErrorText{kWsaEProtoType, u"Protocol wrong type for socket"},
    ErrorText{kWsaENoProtoOpt, u"Bad protocol option"},
    ErrorText{kWsaEProtoNoSupport, u"Protocol not supported"},
    ErrorText{kWsaESocktNoSupport, u"Socket type not supported"},
    ErrorText{kWsaEOpNotSupp, u"Operation not supported on socket"},
    ErrorText{kWsaEPfNoSupport, u"Protocol family not supported"},
    ErrorText{kWsaEAfNoSupport, u"Address family not supported"},
    ErrorText{kWsaEAddrInUse, u"Address already in use"},
    ErrorText{kWsaEAddrNotAvail, u"Can't assign requested address"},
    ErrorText{kWsaENetDown, u"Network is down"},
    ErrorText{kWsaENetUnreach, u"Network is unreachable"},
    ErrorText{kWsaENetReset, u"Net connection reset"},
    ErrorText{kWsaEConnAborted, u"Software caused connection abort"},
    ErrorText{kWsaEConnReset, u"Connection reset by peer"},
    ErrorText{kWsaENoBufs, u"No buffer space available"},
    ErrorText{kWsaEIsConn, u"Socket is already connected"},
    ErrorText{kWsaENotConn, u"Socket is not connected"},
    ErrorText{kWsaEShutdown, u"Can't send after socket shutdown"},
    ErrorText{kWsaETooManyRefs, u"Too many references can't splice"},
    ErrorText{kWsaETimedOut, u"Connection timed out"},
    ErrorText{kWsaEConnRefused, u"Connection refused"},
    ErrorText{kWsaELoop, u"Too many levels of symbolic links"},
    ErrorText{kWsaENameTooLong, u"File name too long"},
    ErrorText{kWsaEHostDown, u"Host is down"},
    ErrorText{kWsaEHostUnreach, u"No route to host"},
    ErrorText{kWsaENotEmpty, u"Directory not empty"},
    ErrorText{kWsaEProcLim, u"Too many processes"},
    ErrorText{kWsaEUsers, u"Too many users"},
    ErrorText{kWsaEDQuot, u"Disc quota exceeded"},
    ErrorText{kWsaEStale, u"Stale NFS file handle"},
    ErrorText{kWsaERemote, u"Too many levels of remote in path"},
    ErrorText{kWsaSysNotReady, u"Network subsystem is unavailable"},
    ErrorText{kWsaVerNotSupported, u"Winsock version not supported"},
    ErrorText{kWsaNotInitialised, u"Winsock not yet initialized"},
    ErrorText{kWsaEDiscon, u"Graceful disconnect in progress"},
    ErrorText{kWsaSysCallFailure, u"System call failure"},
    ErrorText{kWsaHostNotFound, u"Host not found"},
    ErrorText{kWsaTryAgain, u"Non-authoritative host not found"},
    ErrorText{kWsaNoRecovery, u"Non-recoverable errors"},
    ErrorText{kWsaNoData, u"Valid name, no data record of requested type"},
};

// Looks at the codes alone, so the null text of a search key is never read.
constexpr bool ByCode(const ErrorText& a, const ErrorText& b) { return a.code < b.code; }

// Adding or removing a row means changing this number too, which catches a row lost by accident.
static_assert(kErrorTexts.size() == 57);
// The rows use named constants, so a wrong order is hard to see by eye; this compares their
// values.
static_assert(std::is_sorted(kErrorTexts.begin(), kErrorTexts.end(), ByCode));
// The order check lets equal neighbours pass. In a sorted table equal codes stand side by side, so
// looking at adjacent pairs finds every duplicate.
static_assert(std::adjacent_find(kErrorTexts.begin(), kErrorTexts.end(),
                                 [](const ErrorText& a, const ErrorText& b) {
                                   return a.code == b.code;
                                 }) == kErrorTexts.end());

}  // namespace

std::u16string WinsockErrorText(int32_t code) {
  // Finds the first row whose code is not less than the one asked for: 996 stops on its own row,
  // -1 on the first row, and a number above the last code gives end().
  const auto it =
      std::lower_bound(kErrorTexts.begin(), kErrorTexts.end(), ErrorText{code, nullptr}, ByCode);
  // The end test must come first, since end() has no row to read. The second test rejects a
  // neighbour: -1 stops at the row for 0, which is not a match.
  if (it == kErrorTexts.end() || it->code != code) return u"Unknown error";
  // The literal is copied into a new string that the caller owns.
  return it->text;
}

}  // namespace KorvexLib
