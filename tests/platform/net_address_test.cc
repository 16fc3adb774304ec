#include "platform/net_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netdb.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <string_view>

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

// --- IPv6 text ------------------------------------------------------------------------

struct IPv6TextCase {
  std::string text;
  std::string written;  // empty: not an IPv6 literal
};

const IPv6TextCase kIPv6TextCases[] = {
    {"::1", "::1"},
    {"2001:db8::5", "2001:db8::5"},
    {"2001:DB8:0:0:0:0:0:5", "2001:db8::5"},
    {"0001:0db8::", "1:db8::"},
    {"::", "::"},
    {"1::", "1::"},
    {"[::1]", "::1"},
    {"[2001:db8::5]", "2001:db8::5"},
    {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},       // the longest run of zeros
    {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},     // the first of equal runs
    {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},  // a single zero group stays
    {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},  // "::" for one group reads; written plain
    {"::ffff:127.0.0.1", "127.0.0.1"},       // v4-mapped: dotted IPv4, nothing else
    {"::FFFF:7f00:1", "127.0.0.1"},
    {"[::ffff:10.1.2.3]", "10.1.2.3"},
    {"::1.2.3.4", "::102:304"},  // only the mapped prefix is written dotted
    {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
    // Not IPv6 literals.
    {"", ""},
    {"127.0.0.1", ""},
    {"localhost", ""},
    {"::1 ", ""},
    {" ::1", ""},
    {":::", ""},
    {"1::2::3", ""},
    {":1::", ""},
    {"1:", ""},
    {"::1:", ""},
    {"12345::", ""},
    {"g::1", ""},
    {"1:2:3:4:5:6:7", ""},
    {"1:2:3:4:5:6:7:8:9", ""},
    {"1:2:3:4:5:6:7:8::", ""},
    {"::1:2:3:4:5:6:7:8", ""},
    {"::1.2.3.04", ""},  // the dotted tail as inet_pton reads it: no leading zeros
    {"::1.2.3", ""},
    {"::1.2.3.4.", ""},
    {"::1.2.3.4:1", ""},
    {"1:2:3:4:5:6:7:1.2.3.4", ""},
    {"[::1", ""},
    {"::1]", ""},
    {"[]", ""},
    {"[[::1]]", ""},
    {"[::1]:80", ""},
    {"fe80::1%", ""},
    {"fe80::1%no-such-interface", ""},
    {"fe80::1%4294967296", ""},
    {"fe80::1%" + std::string(IF_NAMESIZE, 'l'), ""},  // longer than an interface name
};
class IPv6TextTest : public testing::TestWithParam<IPv6TextCase> {};

TEST_P(IPv6TextTest, ReadsAndWritesTheCanonicalForm) {
  const IPv6TextCase& c = GetParam();
  const std::optional<Endpoint> parsed = ParseIPv6Text(c.text);
  ASSERT_EQ(parsed.has_value(), !c.written.empty()) << '"' << c.text << '"';
  if (!parsed) return;
  EXPECT_EQ(parsed->family, NetFamily::kIPv6);
  EXPECT_EQ(parsed->port_be, 0);
  EXPECT_EQ(parsed->scope_id, 0u);
  EXPECT_EQ(EndpointAddressText(*parsed), c.written);
  // The bytes are the C library's reading of the same text.
  std::string bare = c.text;
  if (bare.front() == '[') bare = bare.substr(1, bare.size() - 2);
  in6_addr raw;
  ASSERT_EQ(inet_pton(AF_INET6, bare.c_str(), &raw), 1);
  EXPECT_EQ(std::memcmp(parsed->address.data(), &raw, 16), 0);
}
INSTANTIATE_TEST_SUITE_P(Forms, IPv6TextTest, testing::ValuesIn(kIPv6TextCases));

TEST(IPv6Text, ZoneByNameOrIndexIsKeptAsTheInterfaceName) {
  const unsigned lo = if_nametoindex("lo");
  ASSERT_NE(lo, 0u);
  for (const std::string& text :
       {std::string("fe80::1%lo"), "fe80::1%" + std::to_string(lo), std::string("[fe80::1%lo]")}) {
    const std::optional<Endpoint> parsed = ParseIPv6Text(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(parsed->scope_id, lo) << text;
    EXPECT_EQ(EndpointAddressText(*parsed), "fe80::1%lo") << text;
  }
  // An index no interface has is still a zone, written as the number.
  Endpoint unnamed = *ParseIPv6Text("fe80::2%4000000");
  EXPECT_EQ(unnamed.scope_id, 4000000u);
  EXPECT_EQ(EndpointAddressText(unnamed), "fe80::2%4000000");
}

TEST(IPv6Text, NulInsideTheTextIsNoEnd) {
  EXPECT_FALSE(ParseIPv6Text(std::string("::1\0", 4)));
  EXPECT_FALSE(ParseIPv6Text(std::string("fe80::1%lo\0", 11)));
}

TEST(IPv6Text, IPv4EndpointsAreWrittenDotted) {
  EXPECT_EQ(EndpointAddressText(Endpoint::IPv4(htonl(0x7f000001), htons(80))), "127.0.0.1");
  EXPECT_EQ(EndpointAddressText(Endpoint::IPv4(0, 0)), "0.0.0.0");
  EXPECT_EQ(EndpointAddressText(Endpoint::IPv4(0xFFFFFFFF, 0)), "255.255.255.255");
}

// Random addresses with many zero groups, so that every shape of run comes up.
TEST(IPv6Text, RandomAddressesAgreeWithTheSystemRoutines) {
  std::mt19937 random(20261231);  // fixed, so a failure repeats
  std::uniform_int_distribution<int> zero(0, 2);
  std::uniform_int_distribution<int> group(0, 0xFFFF);
  int compared = 0;
  for (int round = 0; round < 20000; ++round) {
    in6_addr raw{};
    for (int g = 0; g < 8; ++g) {
      const int value = zero(random) == 0 ? group(random) : 0;
      raw.s6_addr[2 * g] = static_cast<uint8_t>(value >> 8);
      raw.s6_addr[2 * g + 1] = static_cast<uint8_t>(value);
    }
    std::array<uint8_t, 16> bytes;
    std::memcpy(bytes.data(), &raw, 16);
    const Endpoint endpoint = Endpoint::IPv6(bytes, 0);
    const std::string ours = EndpointAddressText(endpoint);
    char theirs[INET6_ADDRSTRLEN];
    ASSERT_NE(inet_ntop(AF_INET6, &raw, theirs, sizeof theirs), nullptr);
    if (endpoint.IsV4Mapped()) continue;
    // inet_ntop writes a few other prefixes with a dotted tail; those are written in hex.
    if (std::string_view(theirs).find('.') == std::string_view::npos) {
      ASSERT_EQ(ours, theirs);
      ++compared;
    }
    const std::optional<Endpoint> back = ParseIPv6Text(ours);
    ASSERT_TRUE(back.has_value()) << ours;
    ASSERT_EQ(back->address, bytes) << ours;
    const std::optional<Endpoint> from_theirs = ParseIPv6Text(theirs);
    ASSERT_TRUE(from_theirs.has_value()) << theirs;
    ASSERT_EQ(from_theirs->address, bytes) << theirs;
  }
  EXPECT_GT(compared, 19000);
}

TEST(Endpoint, MappedAndUnspecifiedForms) {
  const Endpoint mapped = *ParseIPv6Text("::ffff:127.0.0.1");
  EXPECT_TRUE(mapped.IsV4Mapped());
  EXPECT_EQ(mapped.IPv4Address(), htonl(0x7f000001));
  EXPECT_EQ(mapped.Unmapped(), Endpoint::IPv4(htonl(0x7f000001), 0));
  EXPECT_FALSE(ParseIPv6Text("::1")->IPv4Address().has_value());
  EXPECT_EQ(ParseIPv6Text("::1")->Unmapped(), *ParseIPv6Text("::1"));
  for (const char* text : {"::", "::ffff:0.0.0.0"}) {
    EXPECT_TRUE(ParseIPv6Text(text)->IsUnspecified()) << text;
  }
  EXPECT_TRUE(Endpoint::IPv4(0, htons(1)).IsUnspecified());
  EXPECT_FALSE(ParseIPv6Text("::1")->IsUnspecified());
  EXPECT_FALSE(Endpoint::IPv4(htonl(1), 0).IsUnspecified());
}

}  // namespace
}  // namespace KorvexLib
