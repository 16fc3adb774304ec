/*
 * Checks the translation of Linux errno values into Winsock error numbers, which depends on the
 * kind of call that failed. A table of rows pins the exact number for an errno and a context, and
 * two sweeps over a range of errno values then guard properties of the whole mapping: a failure
 * never turns into success, and would-block comes from the intended rows alone.
 */
#include "platform/net_errors.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/winsock_codes.h"

namespace KorvexLib {
namespace {

// The context belongs to the key, because one errno can mean different things: EAGAIN gives 10035
// in general but 10055 for connect.
struct ErrnoCase {
  int errno_value;
  ErrnoContext context;
  int expected;
};

constexpr ErrnoContext kGen = ErrnoContext::kGeneral;
constexpr ErrnoContext kConn = ErrnoContext::kConnect;
constexpr ErrnoContext kAcc = ErrnoContext::kAccept;

// The expected values are literal numbers rather than the kWsa constants, so a wrong constant
// cannot confirm itself. A new special case for connect or accept needs its own row beside the
// general one.
const ErrnoCase kErrnoCases[] = {
    {EBADF, kGen, 10038},
    {ENOTSOCK, kGen, 10038},
    {EACCES, kGen, 10013},
    {EPERM, kGen, 10013},
    {EFAULT, kGen, 10014},
    {EINVAL, kGen, 10022},
    {EMFILE, kGen, 10024},
    {ENFILE, kGen, 10024},
    {EAGAIN, kGen, 10035},
    {EWOULDBLOCK, kGen, 10035},
    {EAGAIN, kConn, 10055},  // connect: no local port left
    {EINPROGRESS, kGen, 10036},
    {EINPROGRESS, kConn, 10035},  // the expected would-block of a non-blocking connect
    {EINPROGRESS, kAcc, 10036},
    {EALREADY, kGen, 10037},
    {EDESTADDRREQ, kGen, 10039},
    {EMSGSIZE, kGen, 10040},
    {EPROTOTYPE, kGen, 10041},
    {ENOPROTOOPT, kGen, 10042},
    {EPROTONOSUPPORT, kGen, 10043},
    {ESOCKTNOSUPPORT, kGen, 10044},
    {EOPNOTSUPP, kGen, 10045},
    {EPFNOSUPPORT, kGen, 10046},
    {EAFNOSUPPORT, kGen, 10047},
    {EADDRINUSE, kGen, 10048},
    {EADDRNOTAVAIL, kGen, 10049},
    {ENETDOWN, kGen, 10050},
    {ENETUNREACH, kGen, 10051},
    {ENETRESET, kGen, 10052},
    {ECONNABORTED, kGen, 10053},
    {ECONNRESET, kGen, 10054},
    {ENOBUFS, kGen, 10055},
    {ENOMEM, kGen, 10055},
    {EISCONN, kGen, 10056},
    {ENOTCONN, kGen, 10057},
    {ESHUTDOWN, kGen, 10058},
    {EPIPE, kGen, 10054},  // the peer went away
    {ETOOMANYREFS, kGen, 10059},
    {ETIMEDOUT, kGen, 10060},
    {ECONNREFUSED, kGen, 10061},
    {ECONNREFUSED, kConn, 10061},
    {ELOOP, kGen, 10062},
    {ENAMETOOLONG, kGen, 10063},
    {EHOSTDOWN, kGen, 10064},
    {EHOSTUNREACH, kGen, 10065},
    {ENOTEMPTY, kGen, 10066},
    {EUSERS, kGen, 10068},
    {EDQUOT, kGen, 10069},
    {ESTALE, kGen, 10070},
    {EREMOTE, kGen, 10071},
    {EIO, kGen, 10107},  // anything else
    {ENOENT, kGen, 10107},
    {EPROTO, kGen, 10107},
    // accept: a failure of the pending connection, not of the listener
    {ECONNABORTED, kAcc, 10053},
    {EPROTO, kAcc, 10053},
    {ENETDOWN, kAcc, 10053},
    {ENOPROTOOPT, kAcc, 10053},
    {EHOSTDOWN, kAcc, 10053},
    {ENONET, kAcc, 10053},
    {EHOSTUNREACH, kAcc, 10053},
    {EOPNOTSUPP, kAcc, 10053},
    {ENETUNREACH, kAcc, 10053},
    {EMFILE, kAcc, 10024},
    {ENFILE, kAcc, 10024},
    {EAGAIN, kAcc, 10035},
    {ENOBUFS, kAcc, 10055},
};

class ErrnoTableTest : public testing::TestWithParam<ErrnoCase> {};

TEST_P(ErrnoTableTest, TranslatesToTheWinsockNumber) {
  const ErrnoCase& c = GetParam();
  EXPECT_EQ(WinsockErrorFromErrno(c.errno_value, c.context), c.expected)
      << "errno " << c.errno_value << " context " << static_cast<int>(c.context);
}

INSTANTIATE_TEST_SUITE_P(Rows, ErrnoTableTest, testing::ValuesIn(kErrnoCases));

TEST(ErrnoTable, NothingMapsToSuccess) {
  for (ErrnoContext context : {kGen, kConn, kAcc}) {
    // The sweep includes 0 and numbers without an errno name, so the fallback is exercised too:
    // even errno 0 must give a code of at least 10000, since callers would take 0 for success.
    for (int e = 0; e < 200; ++e) {
      int code = WinsockErrorFromErrno(e, context);
      EXPECT_NE(code, kWsaNoError) << "errno " << e;
      EXPECT_GE(code, 10000) << "errno " << e;
    }
  }
}

TEST(ErrnoTable, WouldBlockComesOnlyFromTheRowsThatMeanIt) {
  // 10035 drives the library's "wait for the notification" paths, so no other errno
  // may turn into it by accident.
  for (int e = 0; e < 200; ++e) {
    // On Linux EWOULDBLOCK has the same value as EAGAIN, so this one skip covers both names. It
    // also leaves out the connect context, where the table row expects 10055.
    if (e == EAGAIN) continue;
    EXPECT_NE(WinsockErrorFromErrno(e, kGen), kWsaEWouldBlock) << "errno " << e;
    // EINPROGRESS may become would-block for connect alone; the general check above still rejects
    // it.
    if (e != EINPROGRESS) {
      EXPECT_NE(WinsockErrorFromErrno(e, kConn), kWsaEWouldBlock) << "errno " << e;
    }
  }
}

}  // namespace
}  // namespace KorvexLib
