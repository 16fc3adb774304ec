/*
 * Checks the helpers that split and pack message words, write and read IPv4 addresses, tell host
 * names from addresses, test arrays for emptiness and turn a routine into a number. Most groups
 * pair a table of inputs and expected results with one parameterized test, so a new case is a new
 * row. Two tests sweep many values instead and check that one helper undoes another. The local
 * host tests depend on the machine they run on, so they compare helpers with each other rather
 * than with fixed text.
 */
#include "runtime/address_helpers.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <random>
#include <string>

#include "platform/net_address.h"
#include "platform/text.h"

namespace KorvexLib {
namespace {

struct SplitCase {
  // Kept unsigned so that a row can set the top bit; the test casts it to the int32_t the helpers
  // take. The low 16 bits are the event and the high 16 the error: 0x274C0020 splits into 0x0020 =
  // 32 and 0x274C = 10060.
  uint32_t lparam;
  int32_t event;
  int32_t error;
};

const SplitCase kSplitCases[] = {
    {0x00000000, 0, 0},         {0x274C0020, 32, 10060},    {0x00000023, 0x23, 0},
    {0xFFFF0001, 1, 65535},  // top bit set: still a positive error word
    {0x8000FFFF, 65535, 32768}, {0x7FFFFFFF, 65535, 32767}, {0xFFFFFFFF, 65535, 65535},
};

class SelectCodesTest : public testing::TestWithParam<SplitCase> {};

TEST_P(SelectCodesTest, SplitsTheWordsUnsigned) {
  const int32_t lparam = static_cast<int32_t>(GetParam().lparam);
  EXPECT_EQ(SelectEventCode(lparam), GetParam().event);
  EXPECT_EQ(SelectErrorCode(lparam), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(AddressHelpers, SelectCodesTest, testing::ValuesIn(kSplitCases));

struct PackCase {
  int32_t event;
  int32_t error;
  int32_t packed;
};

// The packed value is error * 65536 plus the low 16 bits of the event, so {5, -1} gives -65536 + 5
// = -65531. An error outside -32768..32767 gives 0 whatever the event is, which a caller cannot
// tell from packing two zeros.
const PackCase kPackCases[] = {
    {32, 10060, 10060 * 65536 + 32},
    {0, 40000, 0},  // does not fit: 0
    {0, 32767, 0x7FFF0000},
    {65535, 32767, INT32_MAX},
    {0, 32768, 0},
    {0, -1, -65536},
    {5, -1, -65531},  // negative, and the low word is still the event
    {0, -32768, INT32_MIN},
    {65535, -32768, INT32_MIN + 65535},
    {0, -32769, 0},
    {0x7FFF0020, 2, 2 * 65536 + 0x20},  // the event is masked, the error is not
    {-1, 0, 65535},
    {INT32_MIN, INT32_MIN, 0},
    {0, INT32_MAX, 0},
};

class MakeSelectParamTest : public testing::TestWithParam<PackCase> {};

TEST_P(MakeSelectParamTest, PacksOrGivesZero) {
  EXPECT_EQ(MakeSelectParam(GetParam().event, GetParam().error), GetParam().packed);
}

INSTANTIATE_TEST_SUITE_P(AddressHelpers, MakeSelectParamTest, testing::ValuesIn(kPackCases));

TEST(SelectParam, SplittingUndoesPacking) {
  // The sweep stays inside the errors that can be packed. Its step is odd, so the low bits of the
  // error vary from one pass to the next.
  for (int32_t error = -32768; error <= 32767; error += 97) {
    for (int32_t event : {0, 1, 2, 8, 16, 32, 63, 0x8000, 0xFFFF}) {
      const int32_t packed = MakeSelectParam(event, error);
      EXPECT_EQ(SelectEventCode(packed), event) << event << ' ' << error;
      // A negative error comes back as its unsigned 16-bit word.
      EXPECT_EQ(SelectErrorCode(packed), error & 0xFFFF) << event << ' ' << error;
    }
  }
}

struct DottedCase {
  uint32_t host_order;
  std::u16string text;
};

// Only the address that is zero as a whole has empty text; 0x00000001 still gives all four parts.
const DottedCase kDottedCases[] = {
    {0x7F000001, u"127.0.0.1"},       {0x00000000, u""},
    {0xFFFFFFFF, u"255.255.255.255"}, {0x0A000001, u"10.0.0.1"},
    {0x01020304, u"1.2.3.4"},         {0x00000001, u"0.0.0.1"},
    {0x01000000, u"1.0.0.0"},         {0xC0A864C8, u"192.168.100.200"},
};

class IPToStringTest : public testing::TestWithParam<DottedCase> {};

TEST_P(IPToStringTest, WritesTheBytesInMemoryOrder) {
  // The table is in host order and IPToString takes network order, so the conversion puts the high
  // byte first in memory: 0x7F000001 starts with 127 on any machine.
  EXPECT_EQ(IPToString(HostToNetwork32(GetParam().host_order)), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(AddressHelpers, IPToStringTest, testing::ValuesIn(kDottedCases));

TEST(IPToString, InetAddrReadsItBack) {
  // A fixed seed gives the same addresses on every run, so a failure can be repeated.
  std::mt19937 random(7);
  for (int i = 0; i < 10000; ++i) {
    const uint32_t address = random();
    // Zero has no text to read back, and kInaddrNone is also what inet_addr returns on failure, so
    // a match there would prove nothing.
    if (address == 0 || address == kInaddrNone) continue;
    ASSERT_EQ(InetAddr(ToAnsi(IPToString(address))), address);
  }
}

struct HostNameCase {
  std::u16string text;
  VariantBool is_name;
};

const HostNameCase kHostNameCases[] = {
    {u"10.0.0.1", kFalse},
    {u"255.255.255.255", kFalse},  // an address although inet_addr fails on it
    {u"localhost", kTrue},
    {u"10.0.0.256", kTrue},
    {u"127.1", kFalse},  // every form inet_addr takes is an address
    {u"0x7f.1", kFalse},
    {u"2130706433", kFalse},
    {u"0", kFalse},
    {u"10.0.0.1 ", kFalse},        // inet_addr ends at whitespace
    {u" 255.255.255.255", kTrue},  // no trimming before the exact comparison
    {u"255.255.255.255 ", kTrue},
    {u"0xffffffff", kTrue},  // all bits set, but not the exact text
    {u"4294967295", kTrue},
    {u"", kTrue},  // inet_addr refuses the empty text
    {u"ex\u00e4mple.org", kTrue},
    {u"1.2.3.4\u0100", kTrue},  // '?' after conversion: not an address
    {u"\uff11.2.3.4", kTrue},   // a full-width digit is no digit
    {std::u16string(u"1.2.3.4\0", 8), kTrue},
    {std::u16string(u"1.2.3.4 \0", 9), kTrue},  // never an address with a NUL in it
    {std::u16string(u"\0", 1), kTrue},
};

class IsHostNameTest : public testing::TestWithParam<HostNameCase> {};

TEST_P(IsHostNameTest, DecidesWhetherToLookUp) {
  EXPECT_EQ(IsHostName(GetParam().text), GetParam().is_name) << ToUtf8(GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(AddressHelpers, IsHostNameTest, testing::ValuesIn(kHostNameCases));

// The by-reference rows point at these three, so they must outlive the Variants made from them; a
// local inside the lambda would be gone before the test looked at it.
Variant g_never_sized = Variant::Array(VT_UI1);
Variant g_one_byte = Variant::Array(VT_UI1, 0, 1);
Variant g_number = Variant::FromI4(5);

struct ArrayEmptyCase {
  const char* name;
  // A factory, so that the Variant is built while the test runs and not while the static table is
  // initialized.
  std::function<Variant()> make;
  VariantBool empty;
};

// Empty here means never sized, not without elements: an array sized to hold nothing gives kFalse.
// A value that is no array counts as empty, and a reference gives the answer of the variant it
// points to.
const ArrayEmptyCase kArrayEmptyCases[] = {
    {"NeverSizedByteArray", [] { return Variant::Array(VT_UI1); }, kTrue},
    {"NeverSizedStringArray", [] { return Variant::Array(VT_BSTR); }, kTrue},
    {"OneElement", [] { return Variant::Array(VT_UI1, 0, 1); }, kFalse},
    {"SizedWithNoElements", [] { return Variant::Array(VT_UI1, 0, 0); }, kFalse},
    {"LowerBoundOne", [] { return Variant::Array(VT_BSTR, 1, 2); }, kFalse},
    {"FromBytes", [] { return Variant(SafeArray::FromBytes({std::byte{1}})); }, kFalse},
    {"Number", [] { return Variant::FromI4(5); }, kTrue},
    {"Text", [] { return Variant(u"abc"); }, kTrue},
    {"Empty", [] { return Variant(); }, kTrue},
    {"Null", [] { return Variant::Null(); }, kTrue},
    {"RefToNeverSized", [] { return Variant::ByRef(&g_never_sized); }, kTrue},
    {"RefToOneByte", [] { return Variant::ByRef(&g_one_byte); }, kFalse},
    {"RefToNumber", [] { return Variant::ByRef(&g_number); }, kTrue},
};

class IsArrayEmptyTest : public testing::TestWithParam<ArrayEmptyCase> {};

TEST_P(IsArrayEmptyTest, AsksForTheFirstDimension) {
  EXPECT_EQ(IsArrayEmpty(GetParam().make()), GetParam().empty);
}

// The row's name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(AddressHelpers, IsArrayEmptyTest, testing::ValuesIn(kArrayEmptyCases),
                         [](const auto& info) { return std::string(info.param.name); });

class LocalHostTest : public testing::Test {
 protected:
  // Runs after a failed assertion too, so a forced failure cannot leak into the next test.
  void TearDown() override { SetHostNameFailureForTesting(false); }
};

TEST_F(LocalHostTest, NameIsTheMachinesName) {
  const std::optional<std::string> bytes = LocalHostNameBytes();
  ASSERT_TRUE(bytes.has_value());
  EXPECT_FALSE(LocalHostName().empty());
  EXPECT_EQ(ToAnsi(LocalHostName()), *bytes);
}

TEST_F(LocalHostTest, AddressIsDottedAndBelongsToTheName) {
  const std::u16string ip = LocalHostIP();
  const std::optional<uint32_t> expected = FirstIPv4OfHost(ToAnsi(LocalHostName()));
  if (!expected) {
    EXPECT_EQ(ip, u"");
    return;
  }
  // Often a loopback address (127.0.1.1 on Debian); only the form is assumed.
  EXPECT_EQ(IsHostName(ip), kFalse) << ToUtf8(ip);
  EXPECT_EQ(InetAddr(ToAnsi(ip)), *expected);
  EXPECT_EQ(IPToString(InetAddr(ToAnsi(ip))), ip);
}

TEST_F(LocalHostTest, NoNetworkNameGivesEmptyNameAndAddress) {
  SetHostNameFailureForTesting(true);
  EXPECT_EQ(LocalHostName(), u"");
  EXPECT_EQ(LocalHostIP(), u"");
}

int32_t Twice(int32_t value) { return 2 * value; }

TEST(ProcAddress, TheNumberStillNamesTheRoutine) {
  const uintptr_t address = ProcAddress(&Twice);
  EXPECT_NE(address, 0u);
  // The cast must name the exact signature of Twice, because a call through any other function
  // type is undefined.
  auto* routine = reinterpret_cast<int32_t (*)(int32_t)>(address);
  EXPECT_EQ(routine(21), 42);
}

}  // namespace
}  // namespace KorvexLib
