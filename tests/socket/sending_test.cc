// wsSend and wsSendEx against real loopback peers that record what arrives: the bytes of
// every data form, the refusals and their codes, the flags, partial and blocked sends,
// failures that close the connection, and large transfers under back-pressure.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <korvex/korvex.h>
#include <korvex/memory_block.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/fault_injection.h"
#include "platform/memory.h"
#include "platform/net.h"
#include "runtime/winsock_error_text.h"
#include "support/send_peer.h"
#include "support/socket_fixture.h"

namespace KorvexLib {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;

// The two ends of the 32-bit range serve as array lower bounds, record lengths and block handles,
// the places where a signed 32-bit sum or difference could overflow.
constexpr int32_t kInt32Max = std::numeric_limits<int32_t>::max();
constexpr int32_t kInt32Min = std::numeric_limits<int32_t>::min();

enum class Transport { kTcp, kUdp };

std::string TransportName(Transport transport) {
  return transport == Transport::kTcp ? "Tcp" : "Udp";
}

// Each int is cut to its low eight bits, so the tables can mix hex, decimal and character literals
// without a cast. Values outside 0 to 255 would wrap silently.
PeerBytes Bytes(std::initializer_list<int> values) {
  PeerBytes bytes;
  for (int v : values) bytes.push_back(static_cast<uint8_t>(v));
  return bytes;
}

// A view made from a C string ends at its first NUL, so expectations that contain zero bytes are
// written with Bytes instead.
PeerBytes Ascii(std::string_view text) { return PeerBytes(text.begin(), text.end()); }

// Bytes that show any loss, duplication or reordering: no run of them repeats.
PeerBytes Pattern(std::size_t count) {
  PeerBytes bytes(count);
  // The xorshift state must start nonzero, because zero maps to itself and would give nothing but
  // zeros. The seed is fixed, so each run sends the same data and a shorter pattern is a prefix of
  // a longer one.
  uint32_t x = 2463534242u;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return bytes;
}

// This is a view, not a copy: the vector must outlive it. A temporary as in
// CreateMemoryBlock(AsBytes(Ascii("abc"))) is fine, since it lives until the full expression ends,
// but storing the span would leave it dangling.
std::span<const std::byte> AsBytes(const PeerBytes& bytes) {
  return std::as_bytes(std::span<const uint8_t>(bytes));
}

// The VarType tag is not derived from T, so the caller has to pair them: int16_t with VT_I2,
// int32_t with VT_I4, VariantBool with VT_BOOL. A lower bound only shifts the indexes and must not
// show up in the bytes sent.
template <typename T>
Variant ArrayOf(VarType element_type, std::vector<T> elements, int32_t lower_bound = 0) {
  return Variant(
      SafeArray::FromElements<T>(element_type, std::span<const T>(elements), lower_bound));
}

// SafeArray::FromBytes takes std::byte while the expectations use uint8_t, so the data is copied
// into a vector of the right type and moved in. The argument is left untouched and can be compared
// with what the peer received.
Variant ByteArray(const PeerBytes& bytes, int32_t lower_bound = 0) {
  std::vector<std::byte> copy(bytes.size());
  std::memcpy(copy.data(), bytes.data(), bytes.size());
  return Variant(SafeArray::FromBytes(std::move(copy), lower_bound));
}

// Builds the line the event log holds for an Error event, for example "Error 10354 Can not use
// data type". The text is spelled out by the test, so a changed message in the library makes the
// comparison fail.
std::string SocketErrorLine(int32_t code, const char* text) {
  return "Error " + std::to_string(code) + " " + text;
}

// Takes the message from the library's own Winsock table instead of a literal. Tests using it
// check that the code and the matching table entry were reported together, but not how the entry
// is worded.
std::string WinsockErrorLine(int32_t code) {
  return "Error " + std::to_string(code) + " " + ToUtf8(WinsockErrorText(code));
}

// A page that no one may read: a send that reads from it crashes, one that does not
// proves it read nothing.
class UnreadablePage {
 public:
  UnreadablePage() {
    address_ = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  }
  ~UnreadablePage() {
    if (address_ != MAP_FAILED) munmap(address_, 4096);
  }
  // Null stands for a failed mapping. A test has to check for it where it matters, because wsSend
  // treats a null record address as no record at all and the check for unwanted reads would pass
  // without testing anything.
  const void* get() const { return address_ != MAP_FAILED ? address_ : nullptr; }

 private:
  void* address_;
};

// One socket under test, connected (TCP) or opened (UDP) to a recording peer. The log
// comes first so that it outlives the socket, whose last release delivers its close.
class SendingTest : public testing::Test {
 protected:
  // Pending faults are removed before the socket is released, so that a switch left armed by a
  // failed test cannot disturb the close or reach the next test. Releasing the socket here also
  // closes it while the log and the recording peers still exist.
  void TearDown() override {
    ResetFaultsForTesting();
    socket_.Reset();
    FailNextMemLockForTesting(0);
  }

  // Must return void, because the ASSERT macros leave the function with a plain return. The
  // connection completes through events, so the helper pumps until the socket is both connected
  // and writeable. Clearing the log afterwards means a test sees just the events of its own sends.
  void ConnectTcp(int peer_receive_buffer = 0) {
    tcp_ = std::make_unique<TcpRecordingPeer>(peer_receive_buffer);
    ASSERT_NE(tcp_->port(), 0);
    socket_ = kxSocket::Create();
    log_.Attach(*socket_);
    ASSERT_EQ(socket_->wsOpen(u"127.0.0.1", tcp_->port()), 1);
    ASSERT_TRUE(PumpUntil(
        [&] { return socket_->State() == Sck_Connected && socket_->IsWriteable() == kTrue; }));
    log_.Clear();
  }

  void OpenUdp() {
    udp_ = std::make_unique<UdpRecordingPeer>();
    ASSERT_NE(udp_->port(), 0);
    socket_ = kxSocket::Create();
    // The protocol has to be chosen before wsOpen. Unlike TCP there is no handshake to wait for:
    // the state is already Sck_Open when wsOpen returns, which is why nothing is pumped here.
    socket_->Protocol(sck_UDP);
    log_.Attach(*socket_);
    ASSERT_EQ(socket_->wsOpen(u"127.0.0.1", udp_->port()), 1);
    ASSERT_EQ(socket_->State(), Sck_Open);
    log_.Clear();
  }

  void Open(Transport transport) {
    if (transport == Transport::kTcp) {
      ConnectTcp();
    } else {
      OpenUdp();
    }
  }

  // Checks that everything the peer received so far is exactly `expected` (a TCP
  // stream, or one UDP datagram; nothing at all when empty). A marker sent behind it
  // shows where the send under test ended, so extra bytes cannot hide.
  void ExpectPeerGot(const PeerBytes& expected) {
    // All four bytes are equal, so the marker looks the same in either byte order. Sending it
    // needs a socket that still works, which makes this also a check that a refusal did no damage,
    // and it adds 4 to BytesSent, so counts have to be checked first.
    const PeerBytes marker = Bytes({0x7E, 0x7E, 0x7E, 0x7E});
    ASSERT_EQ(socket_->wsSend(Variant::FromI4(0x7E7E7E7E)), 4);
    if (tcp_) {
      // The wait covers the data and the marker, so an expected "abc" waits for 3 + 4 = 7 bytes.
      // The peer's record starts at the connection, not at the last call, so the helper is meant
      // to be called once per connection with everything sent so far.
      ASSERT_TRUE(tcp_->WaitForBytes(expected.size() + marker.size()));
      PeerBytes whole = expected;
      whole.insert(whole.end(), marker.begin(), marker.end());
      EXPECT_THAT(tcp_->Bytes(), ElementsAreArray(whole));
    } else {
      // Nothing expected means the marker is the sole datagram. Otherwise there are exactly two,
      // one for the data and one for the marker, so a test that sends several datagrams has to
      // compare them itself.
      const std::size_t datagrams = expected.empty() ? 1 : 2;
      ASSERT_TRUE(udp_->WaitForDatagrams(datagrams));
      std::vector<PeerBytes> got = udp_->Datagrams();
      if (expected.empty()) {
        EXPECT_THAT(got, ElementsAre(marker));
      } else {
        EXPECT_THAT(got, ElementsAre(expected, marker));
      }
    }
  }

  // Waits until the peer's reset has reached our end of the connection.
  bool WaitForResetArrival() {
    // Polls the descriptor directly and pumps no events, so the socket has not yet been told of
    // the reset and the next send is what discovers it. Pumping here could close the socket first,
    // and the test would then see a refused send instead of a failed one.
    const int fd = DescriptorForTesting(socket_->SocketHandle());
    pollfd p{fd, POLLIN | POLLERR | POLLHUP | POLLRDHUP, 0};
    return fd >= 0 && poll(&p, 1, 5000) == 1;
  }

  SocketEventLog log_;
  std::unique_ptr<TcpRecordingPeer> tcp_;
  std::unique_ptr<UdpRecordingPeer> udp_;
  Ref<kxSocket> socket_;
};

// --- The conversion table ------------------------------------------------------------

struct ConversionCase {
  // Captureless lambdas convert to the plain function pointer, so a row's value is built when its
  // test runs and not while the table is initialised. Each call makes a new value, except for the
  // reference rows, which keep a static target.
  const char* name;
  Variant (*make)();
  PeerBytes expected;
};

// Scalars go out little-endian in their own width: 258 is 0x0102 and becomes 02 01. A scalar
// string is narrowed to one byte per character, and a character above 0xFF becomes a question
// mark, with a surrogate pair counting as one character.
const ConversionCase kConversionCases[] = {
    {"I2_258", [] { return Variant::FromI2(258); }, Bytes({0x02, 0x01})},
    {"I2_Negative", [] { return Variant::FromI2(-2); }, Bytes({0xFE, 0xFF})},
    {"I2_Lowest", [] { return Variant::FromI2(-32768); }, Bytes({0x00, 0x80})},
    {"I4_1", [] { return Variant::FromI4(1); }, Bytes({0x01, 0x00, 0x00, 0x00})},
    {"I4_Mixed", [] { return Variant::FromI4(0x12345678); }, Bytes({0x78, 0x56, 0x34, 0x12})},
    {"I4_Negative", [] { return Variant::FromI4(-2); }, Bytes({0xFE, 0xFF, 0xFF, 0xFF})},
    {"Bstr_Abc", [] { return Variant(u"abc"); }, Ascii("abc")},
    {"Bstr_Latin1", [] { return Variant(u"\u00e9\u00ff\u0080"); }, Bytes({0xE9, 0xFF, 0x80})},
    {"Bstr_AboveFFBecomesQuestionMark", [] { return Variant(u"a\u0100b\u20ac"); }, Ascii("a?b?")},
    {"Bstr_SurrogatePairIsOneCharacter", [] { return Variant(u"a\U0001F600b"); }, Ascii("a?b")},
    {"Bstr_EmbeddedNul", [] { return Variant(std::u16string(u"a\0b", 3)); },
     Bytes({0x61, 0x00, 0x62})},
    {"I2Array",
     [] {
       // Elements follow each other without padding or header: 258 gives 02 01 and -1 gives FF FF,
       // four bytes in all.
       return ArrayOf<int16_t>(VT_I2, {258, -1});
     },
     Bytes({0x02, 0x01, 0xFF, 0xFF})},
    {"I2Array_NegativeLowerBound",
     [] {
       return ArrayOf<int16_t>(VT_I2, {1, 2}, -7);
     },
     Bytes({0x01, 0x00, 0x02, 0x00})},
    {"I4Array",
     [] {
       return ArrayOf<int32_t>(VT_I4, {1, -2}, 3);
     },
     Bytes({0x01, 0x00, 0x00, 0x00, 0xFE, 0xFF, 0xFF, 0xFF})},
    {"BstrArray_Utf16Units",
     [] {
       return Variant(SafeArray::FromStrings({u"ab", u"c"}));
     },
     Bytes({0x61, 0x00, 0x62, 0x00, 0x63, 0x00})},
    {"BstrArray_NoAnsiConversion",
     [] {
       // Strings inside an array are sent as raw UTF-16 units, not narrowed as a scalar string is.
       // U+00E9 gives E9 00, U+0100 gives 00 01, and U+1F600 is the pair D83D DE00, giving 3D D8
       // 00 DE, so three elements make eight bytes.
       return Variant(SafeArray::FromStrings({u"\u00e9", u"\u0100", u"\U0001F600"}, 1));
     },
     Bytes({0xE9, 0x00, 0x00, 0x01, 0x3D, 0xD8, 0x00, 0xDE})},
    {"BstrArray_EmptyElementsAddNothing",
     [] {
       // Empty elements leave neither a length nor a terminator behind, so the receiver cannot
       // tell how many there were. An array holding nothing but empty strings is refused instead,
       // as the refusal table shows.
       return Variant(SafeArray::FromStrings({u"", u"x", u""}));
     },
     Bytes({0x78, 0x00})},
    {"BoolArray",
     [] {
       // A VariantBool is 16 bits wide and True has every bit set, so True goes out as FF FF, not
       // as a single byte or as 1.
       return ArrayOf<VariantBool>(VT_BOOL, {kTrue, kFalse, kTrue});
     },
     Bytes({0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF})},
    {"ByteArray_Bounds0To9",
     [] {
       return ByteArray(Bytes({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
     },
     Bytes({0, 1, 2, 3, 4, 5, 6, 7, 8, 9})},
    {"ByteArray_Bounds1To10",
     [] {
       return ByteArray(Bytes({10, 11, 12, 13, 14, 15, 16, 17, 18, 19}), 1);
     },
     Bytes({10, 11, 12, 13, 14, 15, 16, 17, 18, 19})},
    {"ByteArray_NegativeLowerBound",
     [] {
       return ByteArray(Bytes({0xAA, 0xBB}), -3);
     },
     Bytes({0xAA, 0xBB})},
    {"ByteArray_LowestLowerBound",
     [] {
       return ByteArray(Bytes({1, 2, 3}), kInt32Min);
     },
     Bytes({1, 2, 3})},
    // The upper bound of this one is past the 32-bit range.
    {"ByteArray_HighestLowerBound",
     [] {
       // With two elements the upper bound would be 2147483647 + 2 - 1 = 2147483648, which an
       // int32_t cannot hold. The length therefore has to come from the element count and not from
       // 32-bit bound arithmetic.
       return ByteArray(Bytes({0x42, 0x43}), kInt32Max);
     },
     Bytes({0x42, 0x43})},
    {"I4Array_HighestLowerBound",
     [] {
       return ArrayOf<int32_t>(VT_I4, {7, 8}, kInt32Max);
     },
     Bytes({0x07, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00})},
    {"I2Array_LowestLowerBound", [] { return ArrayOf<int16_t>(VT_I2, {-32768}, kInt32Min); },
     Bytes({0x00, 0x80})},
    {"BoolArray_LowestLowerBound",
     [] {
       return ArrayOf<VariantBool>(VT_BOOL, {kFalse, kTrue}, kInt32Min);
     },
     Bytes({0x00, 0x00, 0xFF, 0xFF})},
    {"BstrArray_HighestLowerBound",
     [] {
       return Variant(SafeArray::FromStrings({u"a", u"b"}, kInt32Max));
     },
     Bytes({0x61, 0x00, 0x62, 0x00})},
    {"ByRefI4",
     [] {
       // The reference is built from the target's address, and the send happens after this lambda
       // has returned. The target is static so that it still exists when wsSend follows the
       // reference.
       static Variant target = Variant::FromI4(5);
       return Variant::ByRef(&target);
     },
     Bytes({0x05, 0x00, 0x00, 0x00})},
    {"ByRefByteArray",
     [] {
       static Variant target = ByteArray(Bytes({1, 2, 3}), 4);
       return Variant::ByRef(&target);
     },
     Bytes({1, 2, 3})},
};

// Combine pairs each row with both transports, so a new table row gives two tests without further
// code.
class SendConversionTest
    : public SendingTest,
      public testing::WithParamInterface<std::tuple<ConversionCase, Transport>> {};

TEST_P(SendConversionTest, PeerReceivesExactlyTheConvertedBytes) {
  const auto& [c, transport] = GetParam();
  Open(transport);
  // IgnoreError is passed as False because the default of wsSend would hide a refusal. Only then
  // does the empty log below show that the value was accepted without complaint.
  const int32_t sent = socket_->wsSend(c.make(), SendNormal, nullptr, 0, kFalse);
  EXPECT_EQ(sent, static_cast<int32_t>(c.expected.size()));
  EXPECT_THAT(log_.lines, IsEmpty());
  ExpectPeerGot(c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, SendConversionTest,
                         testing::Combine(testing::ValuesIn(kConversionCases),
                                          testing::Values(Transport::kTcp, Transport::kUdp)),
                         [](const auto& info) {
                           // The suffix keeps names unique when the same row runs on both
                           // transports, for example I4_1_Tcp and I4_1_Udp. Row names must stick
                           // to letters, digits and underscores, which is all that GoogleTest
                           // accepts here.
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  TransportName(std::get<1>(info.param));
                         });

// --- Values that are refused ---------------------------------------------------------

struct RefusalCase {
  const char* name;
  Variant (*make)();
  int32_t code;
  const char* text;
  // True for codes 10356 and 10357, which are reported even when IgnoreError is True. The plain
  // checks on type and empty string, 10354 and 10355, can be silenced.
  bool reported_despite_ignore_error;
};

constexpr const char* kBadTypeText = "Can not use data type";

// The array gets two elements, so it is neither unsized nor empty, and the element type is the one
// thing left to refuse. With no elements the row could meet a different error, such as 10356, and
// would say nothing about the type.
Variant OddArray(VarType element_type) { return Variant::Array(element_type, -1, 2); }

// The rows also fix the order of the checks. A sized R8 array is refused for its type with 10354,
// but one that was never sized gives 10357, so the missing size has to be noticed before the
// element type is judged.
const RefusalCase kRefusalCases[] = {
    {"Empty", [] { return Variant(); }, 10354, kBadTypeText, false},
    {"Null", [] { return Variant::Null(); }, 10354, kBadTypeText, false},
    {"R4", [] { return Variant::FromR4(1.5f); }, 10354, kBadTypeText, false},
    {"R8", [] { return Variant::FromR8(2.25); }, 10354, kBadTypeText, false},
    {"Cy", [] { return Variant::FromCy(10000); }, 10354, kBadTypeText, false},
    {"Date", [] { return Variant::FromDate(45000.5); }, 10354, kBadTypeText, false},
    {"ScalarBool", [] { return Variant::FromBool(kTrue); }, 10354, kBadTypeText, false},
    {"ScalarByte", [] { return Variant::FromUI1(7); }, 10354, kBadTypeText, false},
    {"Error", [] { return Variant::FromError(-2147352572); }, 10354, kBadTypeText, false},
    {"NullDispatch", [] { return Variant::FromDispatch(nullptr); }, 10354, kBadTypeText, false},
    {"Dispatch", [] { return Variant::FromDispatch(Ref<RefCounted>(kxSocketEvent::Create())); },
     10354, kBadTypeText, false},
    {"ByRefR8",
     [] {
       static Variant target = Variant::FromR8(1.0);
       return Variant::ByRef(&target);
     },
     10354, kBadTypeText, false},
    // A reference is followed once; a reference to a reference is no sendable value.
    {"ByRefToByRef",
     [] {
       static Variant target = Variant::FromI4(1);
       static Variant inner = Variant::ByRef(&target);
       return Variant::ByRef(&inner);
     },
     10354, kBadTypeText, false},
    {"ByRefEmptyString",
     [] {
       static Variant target = Variant(u"");
       return Variant::ByRef(&target);
     },
     10355, "Can not send an empty string", false},
    {"I1Array", [] { return OddArray(VT_I1); }, 10354, kBadTypeText, false},
    {"UI2Array", [] { return OddArray(VT_UI2); }, 10354, kBadTypeText, false},
    {"UI4Array", [] { return OddArray(VT_UI4); }, 10354, kBadTypeText, false},
    {"IntArray", [] { return OddArray(VT_INT); }, 10354, kBadTypeText, false},
    {"UIntArray", [] { return OddArray(VT_UINT); }, 10354, kBadTypeText, false},
    {"I8Array", [] { return OddArray(VT_I8); }, 10354, kBadTypeText, false},
    {"UI8Array", [] { return OddArray(VT_UI8); }, 10354, kBadTypeText, false},
    {"R4Array", [] { return OddArray(VT_R4); }, 10354, kBadTypeText, false},
    {"R8Array", [] { return OddArray(VT_R8); }, 10354, kBadTypeText, false},
    {"CyArray", [] { return OddArray(VT_CY); }, 10354, kBadTypeText, false},
    {"DateArray", [] { return OddArray(VT_DATE); }, 10354, kBadTypeText, false},
    {"ErrorArray", [] { return OddArray(VT_ERROR); }, 10354, kBadTypeText, false},
    {"DecimalArray", [] { return OddArray(VT_DECIMAL); }, 10354, kBadTypeText, false},
    {"VariantArray", [] { return OddArray(VT_VARIANT); }, 10354, kBadTypeText, false},
    {"DispatchArray", [] { return OddArray(VT_DISPATCH); }, 10354, kBadTypeText, false},
    {"UnknownArray", [] { return OddArray(VT_UNKNOWN); }, 10354, kBadTypeText, false},
    {"EmptyString", [] { return Variant(u""); }, 10355, "Can not send an empty string", false},
    // Declared but never sized: reported whatever IgnoreError says, with the text of a
    // code the socket's table does not know.
    {"NeverSizedBytes", [] { return Variant::Array(VT_UI1); }, 10357, "Error not defined", true},
    {"NeverSizedI2", [] { return Variant::Array(VT_I2); }, 10357, "Error not defined", true},
    {"NeverSizedStrings", [] { return Variant::Array(VT_BSTR); }, 10357, "Error not defined", true},
    {"NeverSizedR8", [] { return Variant::Array(VT_R8); }, 10357, "Error not defined", true},
    {"NeverSizedByRef",
     [] {
       // The reference must be followed before the size check, so that an unsized array behind a
       // reference gives the same 10357 as one passed directly.
       static Variant target = Variant::Array(VT_I4);
       return Variant::ByRef(&target);
     },
     10357, "Error not defined", true},
    // Sized, but holding nothing to send: an internal error, always reported.
    {"ZeroLengthBytes", [] { return Variant::Array(VT_UI1, 0, 0); }, 10356,
     "There was an internal error and data could not be sent", true},
    {"ZeroLengthI4", [] { return Variant::Array(VT_I4, 5, 0); }, 10356,
     "There was an internal error and data could not be sent", true},
    {"ZeroLengthStrings", [] { return Variant::Array(VT_BSTR, 1, 0); }, 10356,
     "There was an internal error and data could not be sent", true},
    {"OnlyEmptyStrings",
     [] {
       // The element count is two, so a test for a zero count would let this through. What matters
       // is the total of bytes to send, which is zero.
       return Variant(SafeArray::FromStrings({u"", u""}));
     },
     10356, "There was an internal error and data could not be sent", true},
};

class SendRefusalTest : public SendingTest,
                        public testing::WithParamInterface<std::tuple<RefusalCase, Transport>> {};

TEST_P(SendRefusalTest, ReportsUnlessIgnoredAndSendsNothing) {
  const auto& [c, transport] = GetParam();
  Open(transport);
  // The first call passes False so that the error must show, and the second below leaves the
  // argument at its default. Clearing the log in between keeps the two apart, and each call gets
  // its own value from make.
  EXPECT_EQ(socket_->wsSend(c.make(), SendNormal, nullptr, 0, kFalse), 0);
  EXPECT_THAT(log_.lines, ElementsAre(SocketErrorLine(c.code, c.text)));
  log_.Clear();

  // IgnoreError defaults to True for wsSend.
  EXPECT_EQ(socket_->wsSend(c.make()), 0);
  if (c.reported_despite_ignore_error) {
    EXPECT_THAT(log_.lines, ElementsAre(SocketErrorLine(c.code, c.text)));
  } else {
    EXPECT_THAT(log_.lines, IsEmpty());
  }
  // A refusal is decided before any socket call, so it must not close or change the connection.
  // The marker sent by the check below then proves that the socket can still send.
  EXPECT_EQ(socket_->State(), transport == Transport::kTcp ? Sck_Connected : Sck_Open);
  ExpectPeerGot({});
}

INSTANTIATE_TEST_SUITE_P(Table, SendRefusalTest,
                         testing::Combine(testing::ValuesIn(kRefusalCases),
                                          testing::Values(Transport::kTcp, Transport::kUdp)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  TransportName(std::get<1>(info.param));
                         });

// --- IgnoreError ------------------------------------------------------------------------

// Only exactly True silences the library's own checks; any other value reports them, and
// an unsendable value is refused either way.
class SendIgnoreErrorTest : public SendingTest, public testing::WithParamInterface<VariantBool> {};

TEST_P(SendIgnoreErrorTest, OnlyExactlyTrueSilencesTheChecks) {
  const VariantBool ignore = GetParam();
  // Compares with kTrue instead of testing for nonzero. The values 1, 2, -2 and 0x7FFF all count
  // as true in C++, yet each of them must leave the reports switched on.
  const bool silenced = ignore == kTrue;
  const std::string not_open =
      SocketErrorLine(10353, "Can not send data, socket was not open or connected");
  // A socket that was never opened tests the state check alone. The zero handle passed to wsSendEx
  // gives 10353 here and 10358 once connected, which shows that the state is checked before the
  // argument.
  socket_ = kxSocket::Create();
  log_.Attach(*socket_);
  EXPECT_EQ(socket_->wsSend(Variant(u"x"), SendNormal, nullptr, 0, ignore), 0);
  EXPECT_EQ(socket_->wsSendEx(0, SendNormal, ignore), 0);
  if (silenced) {
    EXPECT_THAT(log_.lines, IsEmpty());
  } else {
    EXPECT_THAT(log_.lines, ElementsAre(not_open, not_open));
  }
  // The unopened socket is released before ConnectTcp puts a new one in its place, and the log is
  // then emptied so that the second half starts from nothing.
  socket_.Reset();
  log_.Clear();

  ConnectTcp();
  // This handle is valid but its block holds no bytes, which gives 10359. A handle of zero is a
  // different refusal, 10358, and both are tried below.
  const uint32_t empty_block = CreateMemoryBlock(0);
  EXPECT_EQ(socket_->wsSend(Variant::FromR8(1.0), SendNormal, nullptr, 0, ignore), 0);
  EXPECT_EQ(socket_->wsSend(Variant(u""), SendNormal, nullptr, 0, ignore), 0);
  EXPECT_EQ(socket_->wsSendEx(0, SendNormal, ignore), 0);
  EXPECT_EQ(socket_->wsSendEx(static_cast<int32_t>(empty_block), SendNormal, ignore), 0);
  if (silenced) {
    EXPECT_THAT(log_.lines, IsEmpty());
  } else {
    EXPECT_THAT(
        log_.lines,
        ElementsAre(SocketErrorLine(10354, kBadTypeText),
                    SocketErrorLine(10355, "Can not send an empty string"),
                    SocketErrorLine(10358, "Memory block pointer passed was null or invalid"),
                    SocketErrorLine(10359, "Memory block contained no data or was invalid")));
  }
  // Freeing succeeds only if the refused send left the block with its owner.
  EXPECT_TRUE(FreeMemoryBlock(empty_block));
  ExpectPeerGot({});
}

INSTANTIATE_TEST_SUITE_P(Values, SendIgnoreErrorTest,
                         testing::Values(kTrue, kFalse, VariantBool{1}, VariantBool{2},
                                         VariantBool{-2}, VariantBool{0x7FFF}),
                         [](const auto& info) {
                           // A minus sign is not allowed in a test name, so -2 becomes Minus2. The
                           // sign is dropped after promotion to int, so negating the value cannot
                           // overflow its 16 bits.
                           return info.param < 0 ? "Minus" + std::to_string(-info.param)
                                                 : std::to_string(info.param);
                         });

// --- The record form -----------------------------------------------------------------

class SendRecordTest : public SendingTest, public testing::WithParamInterface<Transport> {};

TEST_P(SendRecordTest, SendsTheRecordAndIgnoresTheValue) {
  Open(GetParam());
  // The zero byte in the middle shows that the length decides where the record ends, not a
  // terminator. The bytes FF and 80 show that nothing is converted on the way.
  const PeerBytes record = Bytes({'h', 'i', 0x00, 0xFF, 0x80});
  // Values that would be refused on their own: they are not looked at.
  EXPECT_EQ(socket_->wsSend(Variant::FromR8(1.0), SendNormal, record.data(), 5, kFalse), 5);
  // Passed as a value, this unsized array would be reported whatever IgnoreError says. The empty
  // log therefore shows that it was never examined.
  EXPECT_EQ(socket_->wsSend(Variant::Array(VT_UI1), SendNormal, record.data(), 2, kFalse), 2);
  EXPECT_THAT(log_.lines, IsEmpty());
  if (GetParam() == Transport::kTcp) {
    // TCP keeps no boundary between sends, so the 5 and 2 bytes are expected as one run of 7. The
    // UDP branch expects two separate datagrams instead and compares them directly.
    ExpectPeerGot(Bytes({'h', 'i', 0x00, 0xFF, 0x80, 'h', 'i'}));
  } else {
    ASSERT_TRUE(udp_->WaitForDatagrams(2));
    EXPECT_THAT(udp_->Datagrams(), ElementsAre(record, Bytes({'h', 'i'})));
  }
}

TEST_P(SendRecordTest, ReadsNothingWhenTheLengthIsNotPositive) {
  Open(GetParam());
  UnreadablePage page;
  // A null page would take the no-address path, and the loop would pass without having tested the
  // lengths at all.
  ASSERT_NE(page.get(), nullptr);
  // Each falls back to the value, so a read of the record would crash here.
  for (int32_t length : {0, -1, -4096, kInt32Min}) {
    // The result 2 is the size of the I2 value, not any form of the length passed, so it shows
    // which of the two sources was used.
    EXPECT_EQ(socket_->wsSend(Variant::FromI2(258), SendNormal, page.get(), length, kFalse), 2)
        << length;
  }
  // No address: the length is not used either.
  EXPECT_EQ(socket_->wsSend(Variant::FromI2(258), SendNormal, nullptr, 64, kFalse), 2);
  EXPECT_THAT(log_.lines, IsEmpty());
  if (GetParam() == Transport::kTcp) {
    // Four lengths and the call without an address make five sends of the bytes 02 01, ten bytes
    // in the stream or five datagrams.
    ExpectPeerGot(Bytes({2, 1, 2, 1, 2, 1, 2, 1, 2, 1}));
  } else {
    ASSERT_TRUE(udp_->WaitForDatagrams(5));
    EXPECT_THAT(udp_->Datagrams(), testing::Each(Bytes({2, 1})));
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, SendRecordTest,
                         testing::Values(Transport::kTcp, Transport::kUdp),
                         [](const auto& info) { return TransportName(info.param); });

// A record of the largest length: TCP takes what fits and says how much.
TEST_F(SendingTest, HugeRecordOverTcpSendsWhatFitsAndCountsIt) {
  ConnectTcp();
  const std::size_t size = static_cast<std::size_t>(kInt32Max);
  // An anonymous private mapping reads as zeros, and with MAP_NORESERVE and read-only access it
  // sets aside no real memory for its 2 GiB. That is why the peer is expected to receive nothing
  // but zero bytes.
  void* region = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(region, MAP_FAILED);
  const int32_t sent = socket_->wsSend(Variant(), SendNormal, region, kInt32Max, kFalse);
  munmap(region, size);
  ASSERT_GT(sent, 0);
  // The count must fall short of the length, since the buffers cannot take 2 GiB at once. It also
  // has to be positive, because -1 would mean that the send blocked or failed.
  EXPECT_LT(sent, kInt32Max);
  EXPECT_THAT(log_.lines, IsEmpty());
  ASSERT_TRUE(tcp_->WaitForBytes(static_cast<std::size_t>(sent), 20000));
  PeerBytes got = tcp_->Bytes();
  EXPECT_EQ(got.size(), static_cast<std::size_t>(sent));
  EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](uint8_t b) { return b == 0; }));
}

// Converting a value needs memory: when the process cannot have it, the send is an
// internal error, reported whatever IgnoreError says, and nothing is sent. The address
// space is held just above what is in use while the call runs, so the conversion's
// allocation fails; sanitizers reserve address space of their own and cannot run so.
TEST_F(SendingTest, AConversionWithoutMemoryIsAnInternalError) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer cannot run under a tight address-space limit";
#else
  ConnectTcp();
  // 192 MiB of UTF-16 that would become 96 MiB of ANSI bytes.
  const Variant value(std::u16string(std::size_t{96} << 20, u'a'));
  // The first number in statm is the size of the address space in pages. It is read after the
  // large string has been built, so the string is already included in what the limit allows.
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  statm >> pages;
  ASSERT_GT(pages, 0u);
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &before), 0);
  // Only the soft limit is lowered. The hard limit stays as it was, which lets the process raise
  // the soft one again without privileges.
  rlimit tight = before;
  // The limit leaves 32 MiB above current use: too little for the 96 MiB the conversion needs, but
  // enough for small allocations such as the text of the report.
  tight.rlim_cur = pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) + (32u << 20);
  ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
  const int32_t result = socket_->wsSend(value);
  // The old limit is restored before any expectation runs, so that the test framework and the peer
  // can allocate freely. The result is kept in a variable for that reason.
  setrlimit(RLIMIT_AS, &before);
  EXPECT_EQ(result, 0);
  EXPECT_THAT(log_.lines, ElementsAre(SocketErrorLine(
                              10356, "There was an internal error and data could not be sent")));
  EXPECT_EQ(socket_->State(), Sck_Connected);
  ExpectPeerGot({});
#endif
}

// --- wsSendEx ------------------------------------------------------------------------

class SendExTest : public SendingTest, public testing::WithParamInterface<Transport> {};

TEST_P(SendExTest, SendsTheWholeBlockInPlaceAndLeavesItToTheCaller) {
  Open(GetParam());
  const PeerBytes content = Pattern(1000);
  const uint32_t block = CreateMemoryBlock(AsBytes(content));
  ASSERT_NE(block, 0u);
  // CreateMemoryBlock returns an unsigned handle while wsSendEx takes an int32_t, hence the cast.
  // The 1000 bytes fit in one datagram, so the same expectation holds for both transports.
  EXPECT_EQ(socket_->wsSendEx(static_cast<int32_t>(block)), 1000);
  EXPECT_THAT(log_.lines, IsEmpty());
  ExpectPeerGot(content);
  // The block stays the caller's: alive, unlocked, unchanged.
  PeerBytes after(1000);
  ASSERT_TRUE(ReadMemoryBlock(block, 0, std::as_writable_bytes(std::span<uint8_t>(after))));
  EXPECT_EQ(after, content);
  EXPECT_TRUE(FreeMemoryBlock(block));
}

TEST_P(SendExTest, SendsTheSizeTheBlockHasNow) {
  Open(GetParam());
  const uint32_t block = CreateMemoryBlock(AsBytes(Ascii("0123456789")));
  // Growing the block from 10 to 13 bytes must add zeros and keep the old content. The send takes
  // its length from the block at the time of the call, so the three new bytes go out too.
  ASSERT_TRUE(ResizeMemoryBlock(block, 13));
  EXPECT_EQ(socket_->wsSendEx(static_cast<int32_t>(block)), 13);
  ExpectPeerGot(Bytes({'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 0, 0, 0}));
  EXPECT_TRUE(FreeMemoryBlock(block));
}

INSTANTIATE_TEST_SUITE_P(Transports, SendExTest, testing::Values(Transport::kTcp, Transport::kUdp),
                         [](const auto& info) { return TransportName(info.param); });

struct BlockRefusalCase {
  const char* name;
  // Makes the handle to pass; may arrange a failure of the next lock.
  int32_t (*make)();
  int32_t code;
  const char* text;
};

// The sign of the handle separates two refusals. Zero and negative values are rejected as pointers
// with 10358, while a positive number is looked up and gives 10359 when it names no block or an
// empty one.
const BlockRefusalCase kBlockRefusalCases[] = {
    {"Zero", [] { return 0; }, 10358, "Memory block pointer passed was null or invalid"},
    {"Negative", [] { return -1; }, 10358, "Memory block pointer passed was null or invalid"},
    {"Lowest", [] { return kInt32Min; }, 10358, "Memory block pointer passed was null or invalid"},
    // A handle that names no block reads as size 0: nothing to send, or invalid.
    {"NeverIssued", [] { return 0x7FFFFFF0; }, 10359,
     "Memory block contained no data or was invalid"},
    {"Largest", [] { return kInt32Max; }, 10359, "Memory block contained no data or was invalid"},
    {"Freed",
     [] {
       uint32_t block = CreateMemoryBlock(16);
       (void)FreeMemoryBlock(block);
       return static_cast<int32_t>(block);
     },
     10359, "Memory block contained no data or was invalid"},
    {"FreedAfterBeingFilled",
     [] {
       // The block is large and filled before it is freed, so a send that still used the old size
       // or memory would deliver data to the peer instead of being refused.
       uint32_t block = CreateMemoryBlock(AsBytes(Pattern(4096)));
       (void)FreeMemoryBlock(block);
       return static_cast<int32_t>(block);
     },
     10359, "Memory block contained no data or was invalid"},
    {"SizeZero", [] { return static_cast<int32_t>(CreateMemoryBlock(0)); }, 10359,
     "Memory block contained no data or was invalid"},
    {"LockFails",
     [] {
       uint32_t block = CreateMemoryBlock(16);
       // The block exists and has 16 bytes, so it passes the handle and size checks and the lock
       // is the step that fails. The switch is set inside make, so it is armed again for each of
       // the two sends in the test.
       FailNextMemLockForTesting(1);
       return static_cast<int32_t>(block);
     },
     10360, "Could not obtain pointer from memory object (lock failed)"},
};

class SendExRefusalTest
    : public SendingTest,
      public testing::WithParamInterface<std::tuple<BlockRefusalCase, Transport>> {};

TEST_P(SendExRefusalTest, ReportsUnlessIgnoredAndSendsNothing) {
  const auto& [c, transport] = GetParam();
  Open(transport);
  const std::size_t blocks_before = MemLiveBlockCountForTesting();
  // IgnoreError defaults to False for wsSendEx.
  EXPECT_EQ(socket_->wsSendEx(c.make()), 0);
  EXPECT_THAT(log_.lines, ElementsAre(SocketErrorLine(c.code, c.text)));
  log_.Clear();
  EXPECT_EQ(socket_->wsSendEx(c.make(), SendNormal, kTrue), 0);
  EXPECT_THAT(log_.lines, IsEmpty());
  // Clears the switch in case a send returned before reaching the lock, so that no later lock
  // meets a leftover failure.
  FailNextMemLockForTesting(0);
  EXPECT_EQ(socket_->State(), transport == Transport::kTcp ? Sck_Connected : Sck_Open);
  ExpectPeerGot({});
  // wsSendEx frees nothing: the blocks the cases made are all still there.
  EXPECT_GE(MemLiveBlockCountForTesting(), blocks_before);
}

INSTANTIATE_TEST_SUITE_P(Table, SendExRefusalTest,
                         testing::Combine(testing::ValuesIn(kBlockRefusalCases),
                                          testing::Values(Transport::kTcp, Transport::kUdp)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  TransportName(std::get<1>(info.param));
                         });

// --- Sending needs an open or connected socket -----------------------------------------

struct StateCase {
  const char* name;
  // Brings the socket into the state; returns the state expected.
  kxSocketState (*arrange)(kxSocket& socket, uint16_t tcp_port);
};

const StateCase kUnsendableStates[] = {
    {"NewTcp", [](kxSocket&, uint16_t) { return Sck_Closed; }},
    {"NewUdp",
     [](kxSocket& s, uint16_t) {
       // The protocol alone does not open anything: until wsOpen or wsBindListen is called, a UDP
       // socket is as closed as a new TCP one and must be refused in the same way.
       s.Protocol(sck_UDP);
       return Sck_Closed;
     }},
    {"TcpListening",
     [](kxSocket& s, uint16_t) {
       s.wsBindListen(0);
       return Sck_Listening;
     }},
    {"UdpListening",
     [](kxSocket& s, uint16_t) {
       s.Protocol(sck_UDP);
       s.wsBindListen(0);
       return Sck_Listening;
     }},
    {"Connecting",
     [](kxSocket& s, uint16_t port) {
       s.wsOpen(u"127.0.0.1", port);
       // No events are pumped after wsOpen, so the socket stays in this state even if loopback has
       // already completed the handshake. The row below uses a host name instead of an address to
       // stop one step earlier.
       return Sck_Connecting;
     }},
    {"ResolvingHost",
     [](kxSocket& s, uint16_t port) {
       s.wsOpen(u"localhost", port);
       return Sck_ResolvingHost;
     }},
    {"ClosedAfterConnection",
     [](kxSocket& s, uint16_t port) {
       s.wsOpen(u"127.0.0.1", port);
       // The connection has to be made before it is closed, otherwise the row would test the same
       // thing as NewTcp.
       PumpUntil([&] { return s.State() == Sck_Connected; });
       s.wsClose();
       return Sck_Closed;
     }},
};

class SendStateTest : public SendingTest, public testing::WithParamInterface<StateCase> {};

TEST_P(SendStateTest, RefusesWith10353AndReadsNothing) {
  TcpRecordingPeer peer;
  socket_ = kxSocket::Create();
  const kxSocketState expected = GetParam().arrange(*socket_, peer.port());
  ASSERT_EQ(socket_->State(), expected);
  // Attached after the arrangement, so that the events of opening, listening or closing do not mix
  // with the refusals under test.
  log_.Attach(*socket_);
  UnreadablePage page;
  const uint32_t block = CreateMemoryBlock(8);
  const std::string refused =
      SocketErrorLine(10353, "Can not send data, socket was not open or connected");

  // The defaults: wsSend ignores the error, wsSendEx reports it.
  EXPECT_EQ(socket_->wsSend(Variant(u"x")), 0);
  EXPECT_EQ(socket_->wsSendEx(static_cast<int32_t>(block)), 0);
  EXPECT_THAT(log_.lines, ElementsAre(refused));
  log_.Clear();
  // The other way round; the record is not read.
  EXPECT_EQ(socket_->wsSend(Variant(), SendNormal, page.get(), 16, kFalse), 0);
  EXPECT_EQ(socket_->wsSendEx(static_cast<int32_t>(block), SendNormal, kTrue), 0);
  EXPECT_THAT(log_.lines, ElementsAre(refused));
  EXPECT_EQ(peer.ByteCount(), 0u);
  EXPECT_TRUE(FreeMemoryBlock(block));
  // The peer is a local and goes away when this body ends, before TearDown runs. Closing here ends
  // the connection while the peer still exists.
  socket_->wsClose();
}

INSTANTIATE_TEST_SUITE_P(States, SendStateTest, testing::ValuesIn(kUnsendableStates),
                         [](const auto& info) { return std::string(info.param.name); });

// --- SendFlags -------------------------------------------------------------------------

struct FlagsCase {
  const char* name;
  int32_t flags;
  const char* stream;  // what the peer reads as ordinary data
  const char* urgent;  // what it reads as urgent data
};

// Two bits have a meaning and the rest must be dropped, not handed on to the system call, where
// they could mean something else. The last row is the complement of the two, a negative number, so
// the sign bit is covered as well.
const FlagsCase kFlagsCases[] = {
    {"Normal", SendNormal, "abc", ""},
    {"OOB", SendOOB, "ab", "c"},  // TCP's urgent pointer marks the last byte
    {"NoRoute", SendNoRoute, "abc", ""},
    {"OOBAndNoRoute", SendOOB | SendNoRoute, "ab", "c"},
    {"OtherBitsIgnored", 4 | 8 | 0x100 | 0x40000000, "abc", ""},
    {"AllBitsButTheTwo", ~(SendOOB | SendNoRoute), "abc", ""},
};

class SendFlagsTest : public SendingTest, public testing::WithParamInterface<FlagsCase> {};

TEST_P(SendFlagsTest, WsSendMapsFlagsForThePeer) {
  const FlagsCase& c = GetParam();
  ConnectTcp();
  // The count is 3 even with the out-of-band flag, where the peer reads just "ab" as ordinary
  // data: the urgent byte was accepted too.
  EXPECT_EQ(socket_->wsSend(Variant(u"abc"), c.flags, nullptr, 0, kFalse), 3);
  // The urgent byte is recorded apart from the stream, so waiting for ordinary bytes would not
  // guarantee that it has been seen. For "ab" and "c" the stream check then expects 2 bytes and
  // the 4 of the marker.
  if (*c.urgent) {
    ASSERT_TRUE(tcp_->WaitForUrgent(1));
  }
  ExpectPeerGot(Ascii(c.stream));
  // This also runs for the rows with an empty urgent text, where it shows that no byte was marked
  // urgent by mistake.
  EXPECT_EQ(tcp_->Urgent(), Ascii(c.urgent));
  EXPECT_THAT(log_.lines, IsEmpty());
}

TEST_P(SendFlagsTest, WsSendExMapsFlagsForThePeer) {
  const FlagsCase& c = GetParam();
  ConnectTcp();
  const uint32_t block = CreateMemoryBlock(AsBytes(Ascii("abc")));
  EXPECT_EQ(socket_->wsSendEx(static_cast<int32_t>(block), c.flags), 3);
  if (*c.urgent) {
    ASSERT_TRUE(tcp_->WaitForUrgent(1));
  }
  ExpectPeerGot(Ascii(c.stream));
  EXPECT_EQ(tcp_->Urgent(), Ascii(c.urgent));
  EXPECT_THAT(log_.lines, IsEmpty());
  EXPECT_TRUE(FreeMemoryBlock(block));
}

INSTANTIATE_TEST_SUITE_P(Flags, SendFlagsTest, testing::ValuesIn(kFlagsCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SendingTest, UdpSendsWithNoRoute) {
  OpenUdp();
  EXPECT_EQ(socket_->wsSend(Variant(u"abc"), SendNoRoute, nullptr, 0, kFalse), 3);
  ExpectPeerGot(Ascii("abc"));
}

// --- Partial, blocked and failed sends -------------------------------------------------

TEST_F(SendingTest, FullBuffersGiveAPartialCountThenAWouldBlock) {
  ConnectTcp(4096);
  // The peer stops reading and both buffers are asked to be small, while the block holds 8 MiB.
  // That leaves the first send no way to deliver everything, so it must return a partial count.
  tcp_->PauseReading(true);
  socket_->SendBufferLength(4096);
  const PeerBytes content = Pattern(8 << 20);
  const uint32_t block = CreateMemoryBlock(AsBytes(content));
  ASSERT_NE(block, 0u);

  const int32_t first = socket_->wsSendEx(static_cast<int32_t>(block));
  ASSERT_GT(first, 0);
  ASSERT_LT(first, 8 << 20);
  EXPECT_EQ(socket_->IsWriteable(), kTrue);  // only a blocked send clears it
  // Loopback moves bytes on into the peer's receive buffer for a moment after each
  // send; the rest is offered until nothing fits any more.
  std::size_t accepted = static_cast<std::size_t>(first);
  int32_t n = 0;
  // Up to 200 rounds with short pauses, ended by the first -1. Each round offers the data from the
  // accepted offset on, so if 50000 bytes have been taken, the next send starts at byte 50000.
  for (int round = 0; round < 200 && n != -1; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    n = socket_->wsSend(Variant(), SendNormal, content.data() + accepted,
                        static_cast<int32_t>(content.size() - accepted));
    if (n > 0) accepted += static_cast<std::size_t>(n);
  }
  ASSERT_EQ(n, -1);
  EXPECT_LT(accepted, content.size());

  // Nothing fits: -1, not writeable, no event, still connected.
  EXPECT_EQ(socket_->IsWriteable(), kFalse);
  EXPECT_EQ(socket_->wsSendEx(static_cast<int32_t>(block)), -1);
  EXPECT_EQ(socket_->wsSend(Variant(u"more")), -1);
  // Pumping gives a wrong event time to appear. The peer is still not reading, so IsWriteable has
  // to stay False and the log empty.
  PumpFor(50);
  EXPECT_THAT(log_.lines, IsEmpty());
  EXPECT_EQ(socket_->State(), Sck_Connected);
  EXPECT_NE(socket_->SocketHandle(), -1);
  EXPECT_EQ(socket_->IsWriteable(), kFalse);

  // Once the peer reads, room comes back and FD_WRITE says so.
  tcp_->PauseReading(false);
  ASSERT_TRUE(PumpUntil([&] { return socket_->IsWriteable() == kTrue; }));
  ASSERT_TRUE(tcp_->WaitForBytes(accepted));
  // WaitForBytes is satisfied once enough bytes are there. The short pause lets any surplus
  // arrive, so that the exact size check below can catch bytes from the sends that returned -1.
  PumpFor(20);
  PeerBytes got = tcp_->Bytes();
  ASSERT_EQ(got.size(), accepted);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), content.begin()))
      << "the peer got other bytes than the sends accepted";
  EXPECT_THAT(log_.lines, IsEmpty());
  EXPECT_TRUE(FreeMemoryBlock(block));
}

enum class SendForm { kSendEx, kByteArray, kRecord };

class BackPressureTest : public SendingTest, public testing::WithParamInterface<SendForm> {};

// The peer reads slowly and the client's buffer is small, so sends keep coming back
// partial or blocked; resending the rest whenever IsWriteable is True again must give
// the peer every byte exactly once, in order.
TEST_P(BackPressureTest, LosesAndDuplicatesNothing) {
  constexpr std::size_t kTotal = 8 << 20;
  // A chunk of 256 KiB is far larger than the 16 KiB asked for as send buffer, which makes partial
  // counts likely. The expectations after the loop insist that both partial and blocked sends
  // really happened.
  constexpr std::size_t kChunk = 256 << 10;
  ConnectTcp(16384);
  tcp_->ReadSlowly(8192, 50);
  socket_->SendBufferLength(16384);
  socket_->UseByteCount(kTrue);
  const PeerBytes content = Pattern(kTotal);
  const uint32_t block = CreateMemoryBlock(kChunk);
  ASSERT_NE(block, 0u);

  std::size_t offset = 0, partial = 0, blocked = 0;
  int64_t counted = 0;
  // The deadline turns a missing write notification into a "timed out" failure instead of an
  // endless loop.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (offset < kTotal && std::chrono::steady_clock::now() < end) {
    // The write event that makes the socket writeable again is delivered by pumping, so waiting
    // without PumpOnce would never make progress.
    if (socket_->IsWriteable() != kTrue) {
      PumpOnce(5);
      continue;
    }
    const std::size_t chunk = std::min(kChunk, kTotal - offset);
    const uint8_t* first = content.data() + offset;
    // No send returns -2, so if a new form were added without a case in the switch, the check that
    // n is not negative would stop the test.
    int32_t n = -2;
    switch (GetParam()) {
      case SendForm::kSendEx:
        // wsSendEx sends the whole block, so the block is resized to the chunk. This matters at
        // the end: partial counts move the offset by odd amounts, and the last chunk can be
        // smaller than 256 KiB. The content is rewritten each time because it has to begin at the
        // current offset.
        ASSERT_TRUE(ResizeMemoryBlock(block, chunk));
        ASSERT_TRUE(WriteMemoryBlock(block, 0, AsBytes(content).subspan(offset, chunk)));
        n = socket_->wsSendEx(static_cast<int32_t>(block));
        break;
      case SendForm::kByteArray:
        n = socket_->wsSend(ByteArray(PeerBytes(first, first + chunk)));
        break;
      case SendForm::kRecord:
        n = socket_->wsSend(Variant(), SendNormal, first, static_cast<int32_t>(chunk));
        break;
    }
    // A blocked send took nothing, so the offset stays and the same bytes are offered again.
    // Adding n here would move the offset back by one and send a byte twice.
    if (n == -1) {
      ++blocked;
      ASSERT_EQ(socket_->IsWriteable(), kFalse);
      continue;
    }
    ASSERT_GE(n, 0);
    ASSERT_LE(static_cast<std::size_t>(n), chunk);
    if (static_cast<std::size_t>(n) < chunk) ++partial;
    // Only the accepted count moves the offset. If 40000 of 262144 bytes were taken, the next
    // chunk starts 40000 bytes further on, not at the next chunk boundary.
    offset += static_cast<std::size_t>(n);
    counted += n;
  }
  ASSERT_EQ(offset, kTotal) << "timed out";
  EXPECT_GT(blocked, 0u);
  EXPECT_GT(partial, 0u);
  EXPECT_EQ(socket_->BytesSent(), counted);
  ASSERT_TRUE(tcp_->WaitForBytes(kTotal, 30000));
  // The socket is closed and the end of the stream awaited before comparing, so the size check
  // covers everything the peer will ever get and not just the first 8 MiB.
  socket_->wsClose();
  ASSERT_TRUE(tcp_->WaitForEnd());
  PeerBytes got = tcp_->Bytes();
  ASSERT_EQ(got.size(), kTotal);
  EXPECT_TRUE(got == content) << "bytes were lost, duplicated or reordered";
  EXPECT_THAT(log_.With("Error"), IsEmpty());
  EXPECT_TRUE(FreeMemoryBlock(block));
}

INSTANTIATE_TEST_SUITE_P(Forms, BackPressureTest,
                         testing::Values(SendForm::kSendEx, SendForm::kByteArray,
                                         SendForm::kRecord),
                         [](const auto& info) {
                           switch (info.param) {
                             case SendForm::kSendEx:
                               return std::string("WsSendEx");
                             case SendForm::kByteArray:
                               return std::string("WsSendByteArray");
                             case SendForm::kRecord:
                               return std::string("WsSendRecord");
                           }
                           return std::string();
                         });

TEST_F(SendingTest, SendToAResetPeerReportsThenClosesWithoutGrace) {
  ConnectTcp();
  ASSERT_TRUE(tcp_->Reset());
  ASSERT_TRUE(WaitForResetArrival());
  // The same -1 is returned for a blocked send. What tells a failure apart is the Error event and
  // the closed socket with its handle at -1. IgnoreError is at its default of True here, so it
  // does not silence errors from the connection itself.
  EXPECT_EQ(socket_->wsSend(Variant(u"late")), -1);
  EXPECT_THAT(log_.lines, ElementsAre(WinsockErrorLine(10054), "State 8", "State 0",
                                      "Closed remote=0 grace=0 kept=0"));
  EXPECT_EQ(socket_->State(), Sck_Closed);
  EXPECT_EQ(socket_->SocketHandle(), -1);
  EXPECT_EQ(socket_->IsWriteable(), kFalse);
}

TEST_F(SendingTest, SendExToAResetPeerReportsThenClosesWithoutGrace) {
  ConnectTcp();
  ASSERT_TRUE(tcp_->Reset());
  ASSERT_TRUE(WaitForResetArrival());
  const uint32_t block = CreateMemoryBlock(AsBytes(Ascii("late")));
  EXPECT_EQ(socket_->wsSendEx(static_cast<int32_t>(block)), -1);
  EXPECT_THAT(log_.lines, ElementsAre(WinsockErrorLine(10054), "State 8", "State 0",
                                      "Closed remote=0 grace=0 kept=0"));
  EXPECT_EQ(socket_->State(), Sck_Closed);
  // The caller's block survives the close.
  EXPECT_EQ(MemoryBlockSize(block), 4u);
  EXPECT_TRUE(FreeMemoryBlock(block));
}

// A client that opens a new connection from inside the Error of a failed send keeps it:
// the close that follows the report is for the connection that failed, not for the new one.
TEST_F(SendingTest, OpenFromInsideTheErrorOfAFailedSendStands) {
  ConnectTcp();
  TcpRecordingPeer next;
  ASSERT_NE(next.port(), 0);
  // The logging handler is copied first and called from the new one, so the Error line is still
  // recorded. The lambda holds its own copy of it, because the Error member it came from is being
  // replaced.
  auto logged = socket_->Events().Error;
  socket_->Events().Error = [&, logged](int32_t code, const std::u16string& text) {
    logged(code, text);
    // This runs while wsSend is still on the stack. When the handler returns, the failed send must
    // notice that the socket now belongs to another connection and leave it alone, though it still
    // returns -1 for the data it could not send.
    EXPECT_EQ(socket_->wsOpen(u"127.0.0.1", next.port()), 1);
  };
  ASSERT_TRUE(tcp_->Reset());
  ASSERT_TRUE(WaitForResetArrival());
  EXPECT_EQ(socket_->wsSend(Variant(u"late")), -1);
  // The only close is the one wsOpen makes of the old connection before the new one.
  EXPECT_THAT(log_.With("Closed"), ElementsAre("Closed remote=0 grace=1 kept=0"));
  ASSERT_TRUE(PumpUntil([&] { return socket_->State() == Sck_Connected; }));
  // Checks the remote port as well as the state, because a connected state alone would not show
  // which of the two connections survived.
  EXPECT_EQ(socket_->RemotePort(), next.port());
  ASSERT_EQ(socket_->wsSend(Variant(u"next")), 4);
  ASSERT_TRUE(next.WaitForBytes(4));
  EXPECT_THAT(next.Bytes(), ElementsAreArray(Ascii("next")));
}

// A peer that closed its end answers the next segment with a reset, and the send after
// that fails with a broken pipe. It is reported and closes the socket; it never becomes
// the signal whose default action ends the process.
TEST_F(SendingTest, SendAfterThePeerClosedReportsWithoutASignal) {
  // A plain listener is used instead of the recording peer, so that the test decides when the
  // other end closes.
  PeerListener listener;
  socket_ = kxSocket::Create();
  log_.Attach(*socket_);
  ASSERT_EQ(socket_->wsOpen(u"127.0.0.1", listener.port()), 1);
  ASSERT_TRUE(PumpUntil([&] { return socket_->State() == Sck_Connected; }));
  PeerConnection peer = listener.Accept(5000, false);
  ASSERT_TRUE(peer.valid());
  peer.Close();
  const int fd = DescriptorForTesting(socket_->SocketHandle());
  // POLLRDHUP reports that the peer has closed its sending side. Without this wait the first send
  // might run before the close had arrived, and the order of events would be left to chance.
  pollfd closed{fd, POLLRDHUP, 0};
  ASSERT_EQ(poll(&closed, 1, 5000), 1) << "the peer's close did not arrive";
  log_.Clear();
  // With the default action in place a raised SIGPIPE would end the test process, so reaching the
  // lines below is itself part of the proof. The previous handler is put back after the second
  // send.
  void (*previous)(int) = signal(SIGPIPE, SIG_DFL);
  EXPECT_EQ(socket_->wsSend(Variant(u"a")), 1);  // accepted; the peer answers with a reset
  // Asks for POLLERR alone. The peer's close is still pending on this descriptor, so including
  // POLLRDHUP would make poll return at once, before the reset had arrived.
  pollfd reset{fd, POLLERR, 0};
  EXPECT_EQ(poll(&reset, 1, 5000), 1) << "the reset did not arrive";
  EXPECT_EQ(socket_->wsSend(Variant(u"b")), -1);
  signal(SIGPIPE, previous);
  EXPECT_THAT(log_.lines, ElementsAre(WinsockErrorLine(10054), "State 8", "State 0",
                                      "Closed remote=0 grace=0 kept=0"));
  EXPECT_EQ(socket_->State(), Sck_Closed);
}

// The outcome of the one send call, made exact by the platform's switches: a partial
// count goes back to the caller as it is and the rest is not sent; would-block is -1
// with IsWriteable False and no event; any other failure is reported with its code and
// closes the connection without grace. Each send form meets each outcome.
enum class Outcome { kShort, kWouldBlock, kFailure };

struct InjectedCase {
  const char* name;
  Transport transport;
  Outcome outcome;
  int error;     // errno for a failure
  int32_t code;  // the Winsock code reported for it
};

// A short count is tried for TCP only, since a datagram is sent whole or not at all. Rows without
// a failure report nothing, so their code is 0 and unused. ECONNRESET and EPIPE are both expected
// as 10054.
const InjectedCase kInjectedCases[] = {
    {"TcpShort", Transport::kTcp, Outcome::kShort, 0, 0},
    {"TcpWouldBlock", Transport::kTcp, Outcome::kWouldBlock, EAGAIN, 0},
    {"UdpWouldBlock", Transport::kUdp, Outcome::kWouldBlock, EAGAIN, 0},
    {"TcpReset", Transport::kTcp, Outcome::kFailure, ECONNRESET, 10054},
    {"TcpBrokenPipe", Transport::kTcp, Outcome::kFailure, EPIPE, 10054},
    {"TcpNoBuffers", Transport::kTcp, Outcome::kFailure, ENOBUFS, 10055},
    {"TcpTimedOut", Transport::kTcp, Outcome::kFailure, ETIMEDOUT, 10060},
    {"UdpNoBuffers", Transport::kUdp, Outcome::kFailure, ENOBUFS, 10055},
    {"UdpNetworkUnreachable", Transport::kUdp, Outcome::kFailure, ENETUNREACH, 10051},
    {"UdpRefused", Transport::kUdp, Outcome::kFailure, ECONNREFUSED, 10061},
};

std::string SendFormName(SendForm form) {
  switch (form) {
    case SendForm::kSendEx:
      return "WsSendEx";
    case SendForm::kByteArray:
      return "WsSendByteArray";
    case SendForm::kRecord:
      return "WsSendRecord";
  }
  return "";
}

class InjectedSendTest : public SendingTest,
                         public testing::WithParamInterface<std::tuple<InjectedCase, SendForm>> {};

TEST_P(InjectedSendTest, ReturnsWhatTheCallDidAndActsOnIt) {
  const auto& [c, form] = GetParam();
  Open(c.transport);
  socket_->UseByteCount(kTrue);
  const PeerBytes content = Ascii("0123456789");
  const uint32_t block = CreateMemoryBlock(AsBytes(content));
  ASSERT_NE(block, 0u);
  // The two transports go through different system calls, so the fault has to be placed on the one
  // this socket will use.
  const FaultPoint point = c.transport == Transport::kTcp ? FaultPoint::kSend : FaultPoint::kSendTo;
  if (c.outcome == Outcome::kShort) {
    ShortenCallForTesting(point, 1, 4);
  } else {
    FailCallForTesting(point, 1, c.error);
  }
  int32_t result = 0;
  switch (form) {
    case SendForm::kSendEx:
      result = socket_->wsSendEx(static_cast<int32_t>(block));
      break;
    case SendForm::kByteArray:
      result = socket_->wsSend(ByteArray(content));
      break;
    case SendForm::kRecord:
      result = socket_->wsSend(Variant(), SendNormal, content.data(), 10);
      break;
  }
  // Without this check a send that never reached the fault point could go unnoticed, and the
  // outcome would not come from the injected fault.
  ASSERT_TRUE(FaultFiredForTesting(point));
  switch (c.outcome) {
    case Outcome::kShort:
      EXPECT_EQ(result, 4);
      // The counter is read before ExpectPeerGot, whose marker would raise it from 4 to 8.
      EXPECT_EQ(socket_->BytesSent(), 4);
      EXPECT_EQ(socket_->IsWriteable(), kTrue);
      EXPECT_THAT(log_.lines, IsEmpty());
      ExpectPeerGot(Ascii("0123"));  // the rest was not sent
      break;
    case Outcome::kWouldBlock:
      EXPECT_EQ(result, -1);
      EXPECT_EQ(socket_->BytesSent(), 0);
      EXPECT_EQ(socket_->IsWriteable(), kFalse);
      PumpFor(20);
      EXPECT_THAT(log_.lines, IsEmpty());
      EXPECT_EQ(socket_->State(), c.transport == Transport::kTcp ? Sck_Connected : Sck_Open);
      // IsWriteable is still False at this point, yet the marker must go out: the flag informs the
      // caller and does not stop a send from being tried.
      ExpectPeerGot({});  // the socket still sends
      break;
    case Outcome::kFailure:
      EXPECT_EQ(result, -1);
      EXPECT_THAT(log_.lines, ElementsAre(WinsockErrorLine(c.code), "State 8", "State 0",
                                          "Closed remote=0 grace=0 kept=0"));
      EXPECT_EQ(socket_->State(), Sck_Closed);
      EXPECT_EQ(socket_->SocketHandle(), -1);
      break;
  }
  EXPECT_EQ(MemoryBlockSize(block), 10u) << "the caller's block is left as it was";
  EXPECT_TRUE(FreeMemoryBlock(block));
}

INSTANTIATE_TEST_SUITE_P(Outcomes, InjectedSendTest,
                         testing::Combine(testing::ValuesIn(kInjectedCases),
                                          testing::Values(SendForm::kSendEx, SendForm::kByteArray,
                                                          SendForm::kRecord)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  SendFormName(std::get<1>(info.param));
                         });

struct UdpFailureCase {
  const char* name;
  int32_t (*send)(kxSocket& socket);
  int32_t code;
};

// Each row uses the default IgnoreError or cannot pass one at all, and the error is still
// expected. The first row is one byte over the limit: an IPv4 datagram of 65535 bytes less 20 for
// the IP header and 8 for the UDP header leaves 65507.
const UdpFailureCase kUdpFailures[] = {
    {"OversizedDatagram", [](kxSocket& s) { return s.wsSend(ByteArray(PeerBytes(65508, 0x55))); },
     10040},
    {"OversizedBlock",
     [](kxSocket& s) {
       const uint32_t block = CreateMemoryBlock(70000);
       // The result is kept so that the block can be freed before returning. The caller frees it
       // even after a failed send, because wsSendEx does not take it over.
       const int32_t result = s.wsSendEx(static_cast<int32_t>(block));
       (void)FreeMemoryBlock(block);
       return result;
     },
     10040},
    {"HugeRecord",
     [](kxSocket& s) {
       const std::size_t size = static_cast<std::size_t>(kInt32Max);
       void* region =
           mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
       const int32_t result = s.wsSend(Variant(), SendNormal, region, kInt32Max);
       munmap(region, size);
       return result;
     },
     10040},
    // Urgent data exists only on streams.
    {"OutOfBand", [](kxSocket& s) { return s.wsSend(Variant(u"x"), SendOOB); }, 10045},
};

class UdpSendFailureTest : public SendingTest,
                           public testing::WithParamInterface<UdpFailureCase> {};

TEST_P(UdpSendFailureTest, ReportsThenClosesWithoutGrace) {
  OpenUdp();
  EXPECT_EQ(GetParam().send(*socket_), -1);
  // Here the errors come from the real system call and not from a switch, and the same sequence of
  // report, state changes and close is required.
  EXPECT_THAT(log_.lines, ElementsAre(WinsockErrorLine(GetParam().code), "State 8", "State 0",
                                      "Closed remote=0 grace=0 kept=0"));
  EXPECT_EQ(socket_->State(), Sck_Closed);
  EXPECT_EQ(socket_->SocketHandle(), -1);
  EXPECT_TRUE(udp_->Datagrams().empty());
}

INSTANTIATE_TEST_SUITE_P(Failures, UdpSendFailureTest, testing::ValuesIn(kUdpFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SendingTest, UdpToTheAnyAddressIsRefused) {
  socket_ = kxSocket::Create();
  socket_->Protocol(sck_UDP);
  // Opening towards the any address succeeds, so the refusal shows up only when something is sent.
  // The log is attached afterwards and holds just what the send caused.
  ASSERT_EQ(socket_->wsOpen(u"0.0.0.0", 9), 1);
  log_.Attach(*socket_);
  EXPECT_EQ(socket_->wsSend(Variant(u"x")), -1);
  EXPECT_THAT(log_.lines, ElementsAre(WinsockErrorLine(10049), "State 8", "State 0",
                                      "Closed remote=0 grace=0 kept=0"));
}

// --- Byte counts -----------------------------------------------------------------------

TEST_F(SendingTest, BytesSentCountsAcceptedBytesOnlyWhileUseByteCountIsTrue) {
  ConnectTcp();
  socket_->UseByteCount(kTrue);
  EXPECT_EQ(socket_->wsSend(Variant(u"abcd")), 4);
  const uint32_t block = CreateMemoryBlock(10);
  EXPECT_EQ(socket_->wsSendEx(static_cast<int32_t>(block)), 10);
  EXPECT_EQ(socket_->wsSend(Variant(u"")), 0);  // refused: nothing counted
  // 4 from the string and 10 from the block make 14; the refused empty string adds nothing.
  EXPECT_EQ(socket_->BytesSent(), 14);
  // Only exactly True counts.
  socket_->UseByteCount(1);
  EXPECT_EQ(socket_->wsSend(Variant(u"xyz")), 3);
  // The three bytes of "xyz" were sent but not counted, and the earlier total was kept, not
  // cleared. After counting is switched on again, the two bytes of the I2 value bring it to 16.
  EXPECT_EQ(socket_->BytesSent(), 14);
  socket_->UseByteCount(kTrue);
  EXPECT_EQ(socket_->wsSend(Variant::FromI2(1)), 2);
  EXPECT_EQ(socket_->BytesSent(), 16);
  EXPECT_EQ(socket_->BytesReceived(), 0);
  EXPECT_TRUE(FreeMemoryBlock(block));
  socket_->wsClose();
  // Closing resets the counter, so a caller who needs the total has to read it before wsClose.
  EXPECT_EQ(socket_->BytesSent(), 0);
}

}  // namespace
}  // namespace KorvexLib
