// The one translation of Linux errno values into the Winsock error numbers the library
// reports. Every socket routine of the platform layer goes through it, so a code means
// the same thing wherever it appears.
#pragma once

namespace KorvexLib {

// Some errno values mean something else depending on the call that failed.
enum class ErrnoContext {
  kGeneral,
  // EAGAIN from connect means no local port was free (10055), and EINPROGRESS is the
  // expected would-block of a non-blocking connect (10035).
  kConnect,
  // Errors that concern only the one pending connection (it was aborted or its network
  // went away) all become 10053, so that the listener keeps listening.
  kAccept,
};

// Never 0: every errno, known or not, becomes an error number (10107 when unknown).
// EINTR is retried by the callers and never reaches this table.
int WinsockErrorFromErrno(int errno_value, ErrnoContext context = ErrnoContext::kGeneral);

}  // namespace KorvexLib
