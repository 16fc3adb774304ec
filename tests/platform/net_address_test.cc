#include "platform/net_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>

namespace KorvexLib {
namespace {

constexpr uint32_t kNone = 0xFFFFFFFF;

struct InetAddrCase {
  std::string text;
  uint32_t host_order;
};

const InetAddrCase kInetAddrCases[] = {
    {"127.0.0.1", 0x7f000001},
    {"1.2.3.4", 0x01020304},
    {"127.1", 0x7f000001},    // a.b: b fills the low 24 bits
    {"127.0.1", 0x7f000001},  // a.b.c: c fills the low 16 bits
    {"1.2.65535", 0x0102ffff},
    {"1.2.65536", kNone},
    {"1.16777215", 0x01ffffff},
    {"1.16777216", kNone},
    {"2130706433", 0x7f000001},  // one part: all 32 bits
    {"4294967294", 0xfffffffe},
    {"4294967296", kNone},
    {"0x7f.0.0.01", 0x7f000001},  // hex and octal parts
    {"0x7F000001", 0x7f000001},
    {"0X7f000001", 0x7f000001},
    {"017700000001", 0x7f000001},
    {"0xaB.0xCd.0xEf.0x12", 0xabcdef12},
    {"0x100000000", kNone},
    {"0x0000000000000000000001", 0x00000001},
    {"00000000000000000000001.2.3.4", 0x01020304},
    {"0", 0},
    {"00", 0},
    {"0x0", 0},
    {"0.0.0.0", 0},
    {"07", 7},
    {"08", kNone},  // not an octal digit
    {"09.1", kNone},
    {"0x", kNone},  // a prefix with no hex digit is a 0 followed by junk
    {"0x.1", kNone},
    {"0xg", kNone},
    {"0x1g", kNone},
    {"255.255.255.255", kNone},  // indistinguishable from a failure
    {"0xffffffff", kNone},
    {"256.0.0.1", kNone},  // component out of range
    {"1.256.0.1", kNone},
    {"1.2.3.256", kNone},
    {"10.0.0.256", kNone},
    {"1.2.3.4.5", kNone},
    {"1.2.3.4.", kNone},
    {"1.2.3.", kNone},
    {"1..2", kNone},
    {".1.2.3", kNone},
    {"", kNone},
    {".", kNone},
    {" 1.2.3.4", kNone},  // no leading blank
    {"+1.2.3.4", kNone},
    {"-1", kNone},
    {"1.-2.3.4", kNone},
    {"1.2.3.4 ", 0x01020304},      // whitespace ends the address ...
    {"1.2.3.4 junk", 0x01020304},  // ... and what follows it is ignored
    {"1.2.3.4\tx", 0x01020304},
    {"1.2.3.4\n", 0x01020304},
    {"1.2.3.4\v", 0x01020304},
    {"1.2.3.4\f", 0x01020304},
    {"1.2.3.4\r", 0x01020304},
    {"1 2", 0x00000001},
    {"1.2.3.4junk", kNone},
    {"1.2.3.4x", kNone},
    {"1.2.3.4\xa0", kNone},  // a Latin-1 no-break space is not ASCII whitespace
    {"1.2.3.4\x80", kNone},
    {"localhost", kNone},
};

class InetAddrTest : public testing::TestWithParam<InetAddrCase> {};

TEST_P(InetAddrTest, ParsesLikeBsd) {
  const InetAddrCase& c = GetParam();
  EXPECT_EQ(ntohl(InetAddr(c.text)), c.host_order) << '"' << c.text << '"';
}

TEST_P(InetAddrTest, AgreesWithTheSystemRoutine) {
  const InetAddrCase& c = GetParam();
  EXPECT_EQ(InetAddr(c.text), inet_addr(c.text.c_str())) << '"' << c.text << '"';
}

INSTANTIATE_TEST_SUITE_P(Forms, InetAddrTest, testing::ValuesIn(kInetAddrCases));

// The C routine cannot see past a NUL, so these have no system counterpart: a NUL that
// the text carries is an unaccepted character, not its end.
TEST(InetAddrNul, NulInsideTheTextIsNoEnd) {
  EXPECT_EQ(InetAddr(std::string("1.2.3.4\0", 8)), kNone);
  EXPECT_EQ(InetAddr(std::string("1.2.3.4\0junk", 12)), kNone);
  EXPECT_EQ(InetAddr(std::string("\0", 1)), kNone);
  // After whitespace anything is ignored, a NUL too.
  EXPECT_EQ(ntohl(InetAddr(std::string("1.2.3.4 \0", 9))), 0x01020304u);
}

TEST(InetAddrFuzz, RandomShortTextsAgreeWithTheSystemRoutine) {
  constexpr char kAlphabet[] = "0123456789.xX abcdef";
  constexpr int kRounds = 200000;
  std::mt19937 random(20240611);  // fixed, so a failure repeats
  std::uniform_int_distribution<int> length(0, 12);
  std::uniform_int_distribution<int> pick(0, sizeof kAlphabet - 2);
  int accepted = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::string text;
    for (int n = length(random); n > 0; --n) text.push_back(kAlphabet[pick(random)]);
    const uint32_t ours = InetAddr(text);
    ASSERT_EQ(ours, inet_addr(text.c_str())) << '"' << text << '"';
    if (ours != kNone) ++accepted;
  }
  // The alphabet must reach both outcomes often, or the loop proves little.
  EXPECT_GT(accepted, kRounds / 100);
  EXPECT_LT(accepted, kRounds - kRounds / 100);
}

TEST(ByteOrder, MatchesTheSystemConversions) {
  for (uint32_t value : {0u, 1u, 0x1234u, 0xffffu, 0x7f000001u, 0x80000000u, 0xfffffffeu}) {
    EXPECT_EQ(HostToNetwork32(value), htonl(value));
    EXPECT_EQ(NetworkToHost32(value), ntohl(value));
    const auto short_value = static_cast<uint16_t>(value);
    EXPECT_EQ(HostToNetwork16(short_value), htons(short_value));
    EXPECT_EQ(NetworkToHost16(short_value), ntohs(short_value));
  }
}

class LocalHost : public testing::Test {
 protected:
  void TearDown() override { SetHostNameFailureForTesting(false); }
};

TEST_F(LocalHost, NameIsWhatGethostnameWrites) {
  char expected[256] = {};
  ASSERT_EQ(gethostname(expected, sizeof expected - 1), 0);
  const std::optional<std::string> name = LocalHostNameBytes();
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(*name, expected);
}

TEST_F(LocalHost, FailureSwitchTakesTheNameAwayAndBack) {
  SetHostNameFailureForTesting(true);
  EXPECT_FALSE(LocalHostNameBytes().has_value());
  SetHostNameFailureForTesting(false);
  EXPECT_TRUE(LocalHostNameBytes().has_value());
}

struct HostCase {
  std::string name;
  std::optional<uint32_t> host_order;
};

// Only names that the hosts file or the numeric form answer: nothing here may ask a
// name server.
const HostCase kHostCases[] = {
    {"localhost", 0x7f000001},
    {"127.0.0.1", 0x7f000001},
    {"127.0.0.2", 0x7f000002},
    {"", std::nullopt},
    {std::string("localhost\0.example", 18), std::nullopt},  // the C call would cut it
};

class FirstIPv4OfHostTest : public testing::TestWithParam<HostCase> {};

TEST_P(FirstIPv4OfHostTest, FindsTheFirstAddress) {
  const std::optional<uint32_t> address = FirstIPv4OfHost(GetParam().name);
  ASSERT_EQ(address.has_value(), GetParam().host_order.has_value());
  if (address) {
    EXPECT_EQ(ntohl(*address), *GetParam().host_order);
  }
}

INSTANTIATE_TEST_SUITE_P(Hosts, FirstIPv4OfHostTest, testing::ValuesIn(kHostCases));

TEST(FirstIPv4OfHostLocal, AgreesWithTheSystemLookUpOfTheOwnName) {
  const std::optional<std::string> name = LocalHostNameBytes();
  ASSERT_TRUE(name.has_value());
  hostent* entry = gethostbyname(name->c_str());
  const std::optional<uint32_t> address = FirstIPv4OfHost(*name);
  ASSERT_EQ(address.has_value(), entry != nullptr && entry->h_addr_list[0] != nullptr);
  if (address) {
    uint32_t expected = 0;
    std::memcpy(&expected, entry->h_addr_list[0], sizeof expected);
    EXPECT_EQ(*address, expected);
  }
}

}  // namespace
}  // namespace KorvexLib
