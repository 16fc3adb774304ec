/*
 * Checks the mapping from a socket error number to its text from both sides. The row tests compare
 * each listed number with its exact UTF-16 text, and a sweep over a wide range demands "Unknown
 * error" for every number that is not listed. A second parameterised group adds chosen numbers,
 * some far outside the sweep, such as the 32-bit limits. Both the row tests and the sweep read the
 * same table, so a new text needs a new row and a new count.
 */
#include "runtime/winsock_error_text.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <map>
#include <string>

namespace KorvexLib {
namespace {

struct ErrorTextRow {
  int32_t code;
  const char16_t* text;
};

// Transcribed once, number by number, from the description of the error texts.
const ErrorTextRow kRows[] = {
    {0, u"No error"},
    {8, u"Insufficient memory available"},
    {995, u"Overlapped operation aborted"},
    {996, u"Overlapped I/O object not signalled"},
    {997, u"Overlapped I/O will complete later"},
    {10004, u"Interrupted system call"},
    {10009, u"Bad file number"},
    {10013, u"Permission denied"},
    {10014, u"Bad address"},
    {10022, u"Invalid argument"},
    {10024, u"Too many open sockets"},
    {10035, u"Operation would block"},
    {10036, u"Operation now in progress"},
    {10037, u"Operation already in progress"},
    {10038, u"Socket operation on non-socket"},
    {10039, u"Destination address required"},
    {10040, u"Message too long"},
    {10041, u"Protocol wrong type for socket"},
    {10042, u"Bad protocol option"},
    {10043, u"Protocol not supported"},
    {10044, u"Socket type not supported"},
    {10045, u"Operation not supported on socket"},
    {10046, u"Protocol family not supported"},
    {10047, u"Address family not supported"},
    {10048, u"Address already in use"},
    {10049, u"Can't assign requested address"},
    {10050, u"Network is down"},
    {10051, u"Network is unreachable"},
    {10052, u"Net connection reset"},
    {10053, u"Software caused connection abort"},
    {10054, u"Connection reset by peer"},
    {10055, u"No buffer space available"},
    {10056, u"Socket is already connected"},
    {10057, u"Socket is not connected"},
    {10058, u"Can't send after socket shutdown"},
    {10059, u"Too many references can't splice"},
    {10060, u"Connection timed out"},
    {10061, u"Connection refused"},
    {10062, u"Too many levels of symbolic links"},
    {10063, u"File name too long"},
    {10064, u"Host is down"},
    {10065, u"No route to host"},
    {10066, u"Directory not empty"},
    {10067, u"Too many processes"},
    {10068, u"Too many users"},
    {10069, u"Disc quota exceeded"},
    {10070, u"Stale NFS file handle"},
    {10071, u"Too many levels of remote in path"},
    {10091, u"Network subsystem is unavailable"},
    {10092, u"Winsock version not supported"},
    {10093, u"Winsock not yet initialized"},
    {10101, u"Graceful disconnect in progress"},
    {10107, u"System call failure"},
    {11001, u"Host not found"},
    {11002, u"Non-authoritative host not found"},
    {11003, u"Non-recoverable errors"},
    {11004, u"Valid name, no data record of requested type"},
};

class WinsockErrorTextRow : public testing::TestWithParam<ErrorTextRow> {};

// The number is streamed into the failure message because two texts alone would not show which row
// broke.
TEST_P(WinsockErrorTextRow, GivesTheExactText) {
  EXPECT_EQ(WinsockErrorText(GetParam().code), GetParam().text) << GetParam().code;
}

// The number itself is the test name, which works because no code is negative: a minus sign is not
// allowed in a name. A number listed twice would give two tests the same name.
INSTANTIATE_TEST_SUITE_P(Table, WinsockErrorTextRow, testing::ValuesIn(kRows),
                         [](const auto& info) { return std::to_string(info.param.code); });

TEST(WinsockErrorText, EveryOtherNumberIsUnknown) {
  // Guards the table itself: a row lost or added by accident fails here, before the sweep relies
  // on the table.
  ASSERT_EQ(std::size(kRows), 57u);
  // emplace keeps the first row of a repeated number, so a duplicate would leave fewer than 57
  // keys and the final count would fall short.
  std::map<int32_t, std::u16string> known;
  for (const ErrorTextRow& row : kRows) known.emplace(row.code, row.text);
  // Every number from well below 0 to well past the look-up range: a text exactly for
  // the 57 rows and nowhere else.
  int listed = 0;
  for (int32_t code = -2000; code <= 20000; ++code) {
    const std::u16string text = WinsockErrorText(code);
    auto it = known.find(code);
    if (it == known.end()) {
      ASSERT_EQ(text, u"Unknown error") << code;
    } else {
      // The text of a listed number is not compared here, since the row tests do that. Counting
      // only proves that the sweep passed over every row.
      ++listed;
    }
  }
  EXPECT_EQ(listed, 57);
}

// The field why doubles as the test name, so it may hold only letters, digits and underscores.
struct UnknownCase {
  const char* why;
  int32_t code;
};

// The last entry is 75597, whose low 16 bits are 10061: a look-up that cut the number to 16 bits
// would answer "Connection refused".
const UnknownCase kUnknownCases[] = {
    {"FirstGapInTheWinsockRange", 10001},
    {"AfterTheFileErrors", 10072},
    {"AfterNotInitialised", 10094},
    {"AfterDisconnect", 10102},
    {"AfterTheLookUpErrors", 11005},
    {"ResolverOwnTimeOut", 10401},
    {"SocketOwnError", 10353},
    {"MinusOne", -1},
    {"NegativeOfAKnownNumber", -10061},
    {"Smallest", INT32_MIN},
    {"Largest", INT32_MAX},
    {"KnownNumberInTheHighWord", 10061 + 65536},
};

class WinsockErrorTextUnknown : public testing::TestWithParam<UnknownCase> {};

TEST_P(WinsockErrorTextUnknown, IsUnknownError) {
  EXPECT_EQ(WinsockErrorText(GetParam().code), u"Unknown error");
}

INSTANTIATE_TEST_SUITE_P(EdgeCases, WinsockErrorTextUnknown, testing::ValuesIn(kUnknownCases),
                         [](const auto& info) { return std::string(info.param.why); });

TEST(WinsockErrorText, ZeroIsNoErrorWithASmallE) {
  // The resolver's own table says "No Error"; this one differs in one letter.
  EXPECT_EQ(WinsockErrorText(0), u"No error");
  // Holds the comparison to exact case, so sharing one table with the resolver would fail here.
  EXPECT_NE(WinsockErrorText(0), u"No Error");
}

}  // namespace
}  // namespace KorvexLib
