// Receiving on a kxSocket over real loopback sockets: direct and buffered delivery, the
// receive buffer and everything that reads, saves or empties it, the UDP peer taken
// from the first datagram, and the promise that no received byte is lost.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <korvex/korvex.h>

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "platform/fault_injection.h"
#include "platform/memory.h"
#include "support/socket_fixture.h"

namespace KorvexLib {
namespace {

using ::testing::ElementsAre;

std::string Port(int port) { return std::to_string(port); }

std::string Pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return bytes;
}

// The bytes behind a string from wsGet: one character per byte.
std::string Latin1(const std::u16string& text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (char16_t c : text) bytes.push_back(static_cast<char>(c));
  return bytes;
}

std::string BytesOf(const Variant& v) {
  std::span<const std::byte> b = v.array().bytes();
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// A TCP connection from a kxSocket client to a plain peer.
class Receiving : public SocketTest {
 protected:
  void Connect(bool buffered) {
    socket_ = kxSocket::Create();
    events_.Attach(*socket_);
    socket_->UseBuffer(buffered ? kTrue : kFalse);
    peer_ = OpenTo(*socket_, events_, listener_);
    ASSERT_TRUE(peer_.valid());
    events_.Clear();
  }
  // Sends `bytes` and waits for the DataRead events that bring them all.
  void Arrive(std::string_view bytes) {
    std::size_t before = events_.received.size();
    ASSERT_TRUE(peer_.SendAll(bytes));
    ASSERT_TRUE(PumpUntil([&] { return events_.received.size() >= before + bytes.size(); }));
  }
  void TearDown() override {
    socket_.Reset();
    peer_.Close();
    SocketTest::TearDown();
  }

  PeerListener listener_;
  EventRecorder events_;
  PeerConnection peer_;
  Ref<kxSocket> socket_;
};

TEST_F(Receiving, DirectReadHandsOverThisReadOnly) {
  Connect(false);
  Arrive("0123456789");
  EXPECT_THAT(events_.lines, ElementsAre("DataRead 10 2 False"));
  EXPECT_EQ(events_.received, "0123456789");
  EXPECT_EQ(events_.last_array_size, 10u);
  EXPECT_EQ(events_.last_array_lower_bound, 0);
  EXPECT_TRUE(events_.data_ptr_ok);
  EXPECT_EQ(socket_->BufferExists(), 0);
}

TEST_F(Receiving, BufferedReadsAccumulateInArrivalOrder) {
  Connect(true);
  Arrive("abcde");
  Arrive("fghijkl");
  EXPECT_THAT(events_.lines, ElementsAre("DataRead 5 1 False", "DataRead 7 1 False"));
  EXPECT_EQ(socket_->BufferExists(), 12);
  Variant got;
  EXPECT_EQ(socket_->wsGet(got), kTrue);
  EXPECT_EQ(got.vt(), VT_BSTR);
  EXPECT_EQ(got.bstr(), u"abcdefghijkl");
  EXPECT_EQ(socket_->BufferExists(), 0);
}

TEST_F(Receiving, ByteCountCountsReceivedBytesUntilTheClose) {
  Connect(false);
  socket_->UseByteCount(kTrue);
  Arrive("12345");
  Arrive("678");
  EXPECT_EQ(socket_->BytesReceived(), 8);
  socket_->wsClose();
  EXPECT_EQ(socket_->BytesReceived(), 0);
}

// Urgent (out-of-band) data: each urgent byte comes in a DataRead of its own with IsOOB
// True, also when no ordinary data waits beside it (then Linux counts nothing to read),
// and the ordinary bytes around it arrive whole and in order. With OOBInLine the urgent
// byte is ordinary data. Nothing here closes the connection or reports an error.
struct UrgentStep {
  const char* bytes;
  bool urgent;  // sent with MSG_OOB: its last byte is the urgent one
  bool settle;  // the loop runs until what was sent so far has been read
};

struct UrgentCase {
  const char* name;
  bool inline_urgent;
  std::vector<UrgentStep> steps;
  const char* ordinary;  // the ordinary bytes, in order
  const char* urgent;    // the bytes that came with IsOOB True, in order
};

class UrgentData : public Receiving,
                   public testing::WithParamInterface<std::tuple<UrgentCase, bool>> {};

TEST_P(UrgentData, ComesApartFromTheOrdinaryBytesAndNothingIsLost) {
  const auto& [c, buffered] = GetParam();
  Connect(buffered);
  if (c.inline_urgent) socket_->OOBInLine(kTrue);
  std::string ordinary, urgent, wrong;
  std::size_t expected_reads = 0;
  socket_->Events().DataRead = [&](int32_t n, kxSocketReadDataEnum, intptr_t, SafeArray& data,
                                   VariantBool oob) {
    if (n <= 0 || static_cast<std::size_t>(n) > data.bytes().size()) wrong = "bad length";
    (oob == kTrue ? urgent : ordinary).append(reinterpret_cast<const char*>(data.bytes().data()),
                                              static_cast<std::size_t>(n));
  };
  socket_->Events().Error = [&](int32_t code, const std::u16string&) {
    wrong = "Error " + std::to_string(code);
  };
  for (const UrgentStep& step : c.steps) {
    const std::size_t length = std::strlen(step.bytes);
    ASSERT_EQ(send(peer_.fd(), step.bytes, length, step.urgent ? MSG_OOB : 0),
              static_cast<ssize_t>(length));
    expected_reads += length;
    if (step.settle) {
      ASSERT_TRUE(PumpUntil([&] { return ordinary.size() + urgent.size() >= expected_reads; }))
          << "read so far: '" << ordinary << "' and urgent '" << urgent << "'";
    }
  }
  PumpFor(50);  // nothing more comes
  EXPECT_EQ(ordinary, c.ordinary);
  EXPECT_EQ(urgent, c.urgent);
  EXPECT_EQ(wrong, "");
  EXPECT_EQ(socket_->State(), Sck_Connected);
  if (buffered) {
    EXPECT_EQ(socket_->BufferExists(), static_cast<int32_t>(expected_reads));
  }
  // The connection goes on: later data still arrives.
  ASSERT_TRUE(peer_.SendAll("end"));
  EXPECT_TRUE(PumpUntil([&] { return ordinary.size() == std::strlen(c.ordinary) + 3; }));
}

const UrgentCase kUrgentCases[] = {
    {"AloneWithNothingElseWaiting", false, {{"!", true, true}}, "", "!"},
    {"BetweenOrdinaryBytesSentTogether",
     false,
     {{"ab", false, false}, {"!", true, false}, {"cd", false, true}},
     "abcd",
     "!"},
    {"BeforeOrdinaryBytesThatComeLater", false, {{"!", true, true}, {"cd", false, true}}, "cd",
     "!"},
    {"BeforeOrdinaryBytesSentWithIt", false, {{"!", true, false}, {"cd", false, true}}, "cd", "!"},
    {"OneAfterAnother",
     false,
     {{"ab", false, true}, {"!", true, true}, {"?", true, true}, {"cd", false, true}},
     "abcd",
     "!?"},
    {"LastOfAnUrgentSend", false, {{"xy!", true, true}}, "xy", "!"},
    {"InLine",
     true,
     {{"ab", false, false}, {"!", true, false}, {"cd", false, true}, {"?", true, true}},
     "ab!cd?",
     ""},
};
INSTANTIATE_TEST_SUITE_P(
    Cases, UrgentData, testing::Combine(testing::ValuesIn(kUrgentCases), testing::Bool()),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) ? "Buffered" : "Direct");
    });

// How much wsGet takes: all unless 0 < WantDataLen <= held; a peek takes nothing.
struct GetCase {
  int32_t want;
  VariantBool peek;
  const char* first;
  int32_t left;
};
class GetAmount : public Receiving, public testing::WithParamInterface<GetCase> {};

TEST_P(GetAmount, TakesWhatWasAskedFor) {
  const GetCase& c = GetParam();
  Connect(true);
  Arrive("0123456789AB");
  Variant got;
  EXPECT_EQ(socket_->wsGet(got, c.want, c.peek), kTrue);
  EXPECT_EQ(ToUtf8(got.bstr()), c.first);
  EXPECT_EQ(socket_->BufferExists(), c.left);
  Variant rest;
  EXPECT_EQ(socket_->wsGet(rest), c.left > 0 ? kTrue : kFalse);
  if (c.left > 0) {
    EXPECT_EQ(ToUtf8(rest.bstr()), std::string("0123456789AB").substr(12 - c.left));
  }
}
INSTANTIATE_TEST_SUITE_P(Amounts, GetAmount,
                         testing::Values(GetCase{0, kFalse, "0123456789AB", 0},
                                         GetCase{-3, kFalse, "0123456789AB", 0},
                                         GetCase{100, kFalse, "0123456789AB", 0},
                                         GetCase{12, kFalse, "0123456789AB", 0},
                                         GetCase{4, kFalse, "0123", 8},
                                         GetCase{4, kTrue, "0123", 12},
                                         GetCase{0, kTrue, "0123456789AB", 12}));

// What `this` holds on entry decides the form of the result; a type that cannot take
// the bytes leaves them in the buffer.
struct TypeCase {
  const char* name;
  Variant given;
  VariantBool result;
  VarType result_type;
};
class GetInto : public Receiving, public testing::WithParamInterface<TypeCase> {};

TEST_P(GetInto, DeliversInTheFormAskedOrKeepsTheBytes) {
  const TypeCase& c = GetParam();
  Connect(true);
  Arrive(std::string("a\xE9\0z", 4));
  Variant got = c.given;
  EXPECT_EQ(socket_->wsGet(got, 0, kFalse), c.result);
  EXPECT_EQ(got.vt(), c.result_type);
  if (c.result == kFalse) {
    EXPECT_EQ(got, c.given) << "untouched";
    EXPECT_EQ(socket_->BufferExists(), 4) << "the bytes stay";
    return;
  }
  EXPECT_EQ(socket_->BufferExists(), 0);
  if (c.result_type == VT_BSTR) {
    EXPECT_EQ(got.bstr(), std::u16string(u"a\u00E9\0z", 4)) << "one character per byte";
  } else {
    EXPECT_EQ(got.array().LowerBound(), 0);
    EXPECT_EQ(BytesOf(got), std::string("a\xE9\0z", 4));
  }
}
INSTANTIATE_TEST_SUITE_P(
    Types, GetInto,
    testing::Values(TypeCase{"Empty", Variant(), kTrue, VT_BSTR},
                    TypeCase{"String", Variant(u"old"), kTrue, VT_BSTR},
                    TypeCase{"Bytes", Variant(SafeArray(VT_UI1)), kTrue, VT_ARRAY | VT_UI1},
                    TypeCase{"Number", Variant::FromI4(7), kFalse, VT_I4},
                    TypeCase{"Double", Variant::FromR8(1.5), kFalse, VT_R8},
                    TypeCase{"Strings", Variant(SafeArray(VT_BSTR)), kFalse, VT_ARRAY | VT_BSTR}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Receiving, GetOnAnEmptyBufferChangesNothing) {
  Connect(true);
  Variant got(u"kept");
  EXPECT_EQ(socket_->wsGet(got), kFalse);
  EXPECT_EQ(got.bstr(), u"kept");
}

TEST_F(Receiving, FlushEmptiesTheBufferAndFreesItsBlock) {
  Connect(true);
  const std::size_t blocks = MemLiveBlockCountForTesting();
  socket_->FlushBuffer();  // nothing held: nothing happens
  EXPECT_EQ(socket_->BufferExists(), 0);
  Arrive("abc");
  EXPECT_EQ(MemLiveBlockCountForTesting(), blocks + 1);
  socket_->FlushBuffer();
  EXPECT_EQ(socket_->BufferExists(), 0);
  EXPECT_EQ(MemLiveBlockCountForTesting(), blocks);
  Arrive("de");
  Variant got;
  EXPECT_EQ(socket_->wsGet(got), kTrue);
  EXPECT_EQ(got.bstr(), u"de") << "nothing of before the flush";
}

// A failed allocation or lock while appending stores nothing of that read; the event
// still comes and the buffer keeps what it held.
enum class AppendFault { kAlloc, kLock };
class AppendFailure : public Receiving, public testing::WithParamInterface<AppendFault> {};

TEST_P(AppendFailure, DropsThatReadOnly) {
  Connect(true);
  Arrive("first");
  if (GetParam() == AppendFault::kAlloc) {
    FailNextMemAllocForTesting(1);
  } else {
    FailNextMemLockForTesting(1);
  }
  Arrive("second");
  FailNextMemAllocForTesting(0);
  FailNextMemLockForTesting(0);
  Arrive("third");
  EXPECT_THAT(events_.lines,
              ElementsAre("DataRead 5 1 False", "DataRead 6 1 False", "DataRead 5 1 False"));
  Variant got;
  EXPECT_EQ(socket_->wsGet(got), kTrue);
  EXPECT_EQ(got.bstr(), u"firstthird");
}
INSTANTIATE_TEST_SUITE_P(Faults, AppendFailure,
                         testing::Values(AppendFault::kAlloc, AppendFault::kLock));

TEST_F(Receiving, GetWhoseLockFailsChangesNothing) {
  Connect(true);
  Arrive("abc");
  FailNextMemLockForTesting(1);
  Variant got;
  EXPECT_EQ(socket_->wsGet(got), kFalse);
  EXPECT_EQ(got.vt(), VT_EMPTY);
  EXPECT_EQ(socket_->BufferExists(), 3);
}

class SaveBuffer : public Receiving {
 protected:
  std::string PathFor(const char* name) {
    std::string path = testing::TempDir() + "korvex_receiving_" + name;
    std::remove(path.c_str());
    paths_.push_back(path);
    return path;
  }
  static std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static bool Exists(const std::string& path) { return std::ifstream(path).good(); }
  void TearDown() override {
    for (const std::string& path : paths_) std::remove(path.c_str());
    Receiving::TearDown();
  }
  std::vector<std::string> paths_;
};

TEST_F(SaveBuffer, WritesTheBufferAndKeepsIt) {
  Connect(true);
  const std::string path = PathFor("new");
  EXPECT_EQ(socket_->SaveBufferToFile(FromUtf8(path)), kFalse) << "no buffer yet";
  EXPECT_FALSE(Exists(path));
  Arrive(std::string("bytes\0here", 10));
  EXPECT_EQ(socket_->SaveBufferToFile(FromUtf8(path)), kTrue);
  EXPECT_EQ(Contents(path), std::string("bytes\0here", 10));
  EXPECT_EQ(socket_->BufferExists(), 10);
}

TEST_F(SaveBuffer, OverwritesOnlyWhenAsked) {
  Connect(true);
  const std::string path = PathFor("existing");
  std::ofstream(path) << "older and longer content";
  Arrive("fresh");
  EXPECT_EQ(socket_->SaveBufferToFile(FromUtf8(path), kFalse), kFalse);
  EXPECT_EQ(Contents(path), "older and longer content") << "left untouched";
  EXPECT_EQ(socket_->SaveBufferToFile(FromUtf8(path), kTrue), kTrue);
  EXPECT_EQ(Contents(path), "fresh");
  EXPECT_EQ(socket_->BufferExists(), 5);
}

TEST_F(SaveBuffer, RefusesNamesItCannotWriteAsTheyStand) {
  Connect(true);
  Arrive("data");
  const std::string path = PathFor("cut");
  EXPECT_EQ(socket_->SaveBufferToFile(u""), kFalse);
  EXPECT_EQ(socket_->SaveBufferToFile(FromUtf8(path) + std::u16string(u"\0x", 2)), kFalse);
  EXPECT_FALSE(Exists(path)) << "a NUL must not cut the name short";
}

// A read that fails: would-block is silent and only clears IsReadable (the bytes are read
// at the next notification); any other error is reported and closes the connection.
class ReadFailure : public Receiving {
 protected:
  void TearDown() override {
    ResetFaultsForTesting();
    Receiving::TearDown();
  }
};

TEST_F(ReadFailure, WouldBlockIsSilentAndTheBytesComeNextTime) {
  Connect(true);
  FailCallForTesting(FaultPoint::kRecv, 1, EAGAIN);
  ASSERT_TRUE(peer_.SendAll("late"));
  ASSERT_TRUE(PumpUntil([&] { return FaultFiredForTesting(FaultPoint::kRecv); }));
  EXPECT_EQ(socket_->IsReadable(), kFalse);
  EXPECT_THAT(events_.lines, testing::IsEmpty());
  ASSERT_TRUE(peer_.SendAll("r"));
  ASSERT_TRUE(PumpUntil([&] { return socket_->BufferExists() == 5; }));
  EXPECT_EQ(events_.Count("Error"), 0u);
  EXPECT_EQ(socket_->State(), Sck_Connected);
}

TEST_F(ReadFailure, AnErrorIsReportedAndCloses) {
  Connect(true);
  FailCallForTesting(FaultPoint::kRecv, 1, ENOBUFS);
  ASSERT_TRUE(peer_.SendAll("lost"));
  ASSERT_TRUE(PumpUntil([&] { return events_.Count("Closed") == 1; }));
  EXPECT_THAT(events_.lines,
              ElementsAre("Error 10055 No buffer space available", "StateChanged 8",
                          "StateChanged 0",
                          "Closed 127.0.0.1 " + Port(listener_.port()) + " False True False"));
  EXPECT_TRUE(peer_.SeesEndOfStream());
}

// A peer that sends a lot and closes at once: every byte comes before Closed.
class NoByteLost : public Receiving, public testing::WithParamInterface<bool> {};

TEST_P(NoByteLost, PeerThatSendsAndClosesAtOnce) {
  const bool buffered = GetParam();
  const std::string sent = Pattern(1 << 20);
  std::string got;
  Connect(buffered);
  auto drain = [&] {
    Variant piece;
    if (socket_->wsGet(piece) == kTrue) got += Latin1(piece.bstr());
  };
  if (buffered) {
    events_.On("DataRead", drain);
    events_.On("Closed", drain);
  }
  ASSERT_TRUE(peer_.SendAll(sent));
  peer_.Close();
  ASSERT_TRUE(PumpUntil([&] { return events_.Count("Closed") == 1; }, 20000));
  if (!buffered) got = events_.received;
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent) << "the bytes differ";
  EXPECT_EQ(events_.lines.back(), "Closed 127.0.0.1 " + Port(listener_.port()) + " True True False");
}
INSTANTIATE_TEST_SUITE_P(Modes, NoByteLost, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Buffered" : "Direct"; });

// Draining a large buffer in small pieces moves each byte a bounded number of times.
TEST_F(Receiving, PartialGetsDrainInLinearTime) {
  constexpr std::size_t kSize = 8 << 20;
  constexpr int32_t kPiece = 4096;
  const std::string sent = Pattern(kSize);
  Connect(true);
  const uint64_t moved_before_fill = MemBytesMovedForTesting();
  ASSERT_TRUE(peer_.SendAll(sent, 30000));
  ASSERT_TRUE(PumpUntil([&] { return socket_->BufferExists() == static_cast<int32_t>(kSize); },
                        30000));
  const uint64_t moved_by_fill = MemBytesMovedForTesting() - moved_before_fill;
  EXPECT_LE(moved_by_fill, 2 * kSize) << "appending is amortised O(1) per byte";

  const uint64_t moved_before_drain = MemBytesMovedForTesting();
  std::string got;
  got.reserve(kSize);
  for (std::size_t i = 0; i < kSize / kPiece; ++i) {
    Variant piece{SafeArray(VT_UI1)};
    ASSERT_EQ(socket_->wsGet(piece, kPiece), kTrue) << "piece " << i;
    ASSERT_EQ(piece.array().size(), static_cast<std::size_t>(kPiece));
    got += BytesOf(piece);
  }
  const uint64_t moved_by_drain = MemBytesMovedForTesting() - moved_before_drain;
  EXPECT_EQ(socket_->BufferExists(), 0);
  EXPECT_TRUE(got == sent) << "the bytes differ";
  // The block may hold at most about twice its bytes, so draining gives storage back on
  // the way: each time the bytes held fall below half the capacity they move into one of
  // 1.5 times their size. Those copies form a geometric series below twice the capacity
  // the fill left (at most 1.5 times kSize), so under 3 * kSize in all. A copy of the
  // remainder at every piece would move about kSize * kSize / kPiece / 2 bytes (8 GiB).
  EXPECT_LT(moved_by_drain, 3 * kSize);
}

// Received bytes land in storage that starts on a cache line, and on a page from one
// page up (the kernel copies into anything else several times more slowly): every DataRead
// array and every byte array wsGet returns, a whole buffer or a piece of it, over TCP and
// UDP, for reads below a page and far above it.
struct AlignmentCase {
  const char* name;
  kxSocketProtocol protocol;
  bool buffered;
  std::size_t size;
};

const AlignmentCase kAlignmentCases[] = {
    {"TcpDirectSmall", sck_TCP, false, 10},   {"TcpDirectLarge", sck_TCP, false, 300000},
    {"TcpBufferedSmall", sck_TCP, true, 10},  {"TcpBufferedLarge", sck_TCP, true, 300000},
    {"UdpDirectSmall", sck_UDP, false, 10},   {"UdpDirectLarge", sck_UDP, false, 60000},
    {"UdpBufferedSmall", sck_UDP, true, 100}, {"UdpBufferedLarge", sck_UDP, true, 60000},
};

// The misalignment of an array's first byte: 0 when it starts where it should.
std::size_t Misalignment(const void* first, std::size_t size) {
  const std::size_t wanted = size >= 4096 ? 4096 : 64;
  return reinterpret_cast<std::uintptr_t>(first) % wanted;
}

class ReceiveAlignment : public SocketTest, public testing::WithParamInterface<AlignmentCase> {};

TEST_P(ReceiveAlignment, ArraysStartOnACacheLineOrAPage) {
  const AlignmentCase& c = GetParam();
  const std::string bytes = Pattern(c.size);
  EventRecorder events;
  Ref<kxSocket> socket = kxSocket::Create();
  events.Attach(*socket);
  socket->UseBuffer(c.buffered ? kTrue : kFalse);
  std::vector<std::size_t> read_sizes;
  std::vector<std::size_t> misaligned;  // sizes of the arrays that started elsewhere
  kxSocketEvents& handlers = socket->Events();
  handlers.DataRead = [&, record = handlers.DataRead](int32_t n, kxSocketReadDataEnum b, intptr_t p,
                                                      SafeArray& d, VariantBool oob) {
    read_sizes.push_back(d.size());
    if (Misalignment(reinterpret_cast<const void*>(p), d.size()) != 0) {
      misaligned.push_back(d.size());
    }
    record(n, b, p, d, oob);
  };

  PeerListener listener;
  PeerConnection peer;
  PeerUdp sender;
  if (c.protocol == sck_TCP) {
    peer = OpenTo(*socket, events, listener);
    ASSERT_TRUE(peer.valid());
    ASSERT_TRUE(peer.SendAll(bytes));
  } else {
    socket->Protocol(sck_UDP);
    const int port = socket->wsBindListen(0);
    ASSERT_GT(port, 0);
    ASSERT_TRUE(sender.SendTo(port, bytes));
  }
  ASSERT_TRUE(PumpUntil([&] { return events.received.size() >= bytes.size(); }));
  EXPECT_EQ(events.received, bytes);
  EXPECT_TRUE(events.data_ptr_ok);
  ASSERT_FALSE(read_sizes.empty());
  EXPECT_THAT(misaligned, testing::IsEmpty()) << "of " << read_sizes.size() << " reads";

  if (c.buffered) {
    // A look at all of it (copied), a first piece of a third (copied from the front of the
    // buffer), then the rest (the buffer's own block handed over): each a fresh array.
    struct Take {
      int32_t want;
      VariantBool peek;
    };
    std::string got;
    for (const Take take :
         {Take{0, kTrue}, Take{static_cast<int32_t>(c.size / 3), kFalse}, Take{0, kFalse}}) {
      Variant piece{SafeArray(VT_UI1)};
      ASSERT_EQ(socket->wsGet(piece, take.want, take.peek), kTrue);
      std::span<const std::byte> taken = piece.array().bytes();
      ASSERT_FALSE(taken.empty());
      EXPECT_EQ(Misalignment(taken.data(), taken.size()), 0u) << taken.size() << " bytes";
      if (take.peek == kTrue) {
        EXPECT_EQ(BytesOf(piece), bytes);
      } else {
        got += BytesOf(piece);
      }
    }
    EXPECT_EQ(got, bytes);
    EXPECT_EQ(socket->BufferExists(), 0);
  }
  socket->wsClose();
}

INSTANTIATE_TEST_SUITE_P(Cases, ReceiveAlignment, testing::ValuesIn(kAlignmentCases),
                         [](const auto& info) { return std::string(info.param.name); });

// UDP: the first datagram on a socket with no peer names the peer; later senders are
// data only.
class UdpPeer : public SocketTest {};

TEST_F(UdpPeer, FirstDatagramAdoptsItsSender) {
  PeerUdp first, second;
  EventRecorder events;
  Ref<kxSocket> socket = kxSocket::Create();
  events.Attach(*socket);
  socket->Protocol(sck_UDP);
  const int port = socket->wsBindListen(0);
  ASSERT_GT(port, 0);
  EXPECT_THAT(events.Without({"SocketChanged"}),
              ElementsAre("StateChanged 2", "Binded " + Port(port) + " False"));
  events.Clear();

  ASSERT_TRUE(first.SendTo(port, "one"));
  ASSERT_TRUE(PumpUntil([&] { return events.Count("DataRead") == 1; }));
  // Opened comes before the data, with the sender's address and the local end.
  EXPECT_THAT(events.lines, ElementsAre("StateChanged 1",
                                        "Opened 127.0.0.1 " + Port(first.port()) + "  " +
                                            Port(port) + " True",
                                        "DataRead 3 2 False"));
  EXPECT_EQ(events.received, "one");
  EXPECT_EQ(socket->RemoteIP(), u"127.0.0.1");
  EXPECT_EQ(socket->RemotePort(), first.port());
  EXPECT_GT(first.port(), 32767) << "a port above the signed 16-bit range reads positive";

  events.Clear();
  ASSERT_TRUE(second.SendTo(port, "two"));
  ASSERT_TRUE(PumpUntil([&] { return events.Count("DataRead") == 1; }));
  EXPECT_THAT(events.lines, ElementsAre("DataRead 3 2 False"));
  EXPECT_EQ(socket->RemoteIP(), u"127.0.0.1");
  EXPECT_EQ(socket->RemotePort(), first.port()) << "a later sender does not become the peer";
  EXPECT_EQ(events.received, "two");
}

TEST_F(UdpPeer, EmptyDatagramIsConsumedWithoutStallingTheSocket) {
  PeerUdp sender;
  EventRecorder events;
  Ref<kxSocket> socket = kxSocket::Create();
  events.Attach(*socket);
  socket->Protocol(sck_UDP);
  const int port = socket->wsBindListen(0);
  ASSERT_GT(port, 0);
  events.Clear();
  ASSERT_TRUE(sender.SendTo(port, ""));
  ASSERT_TRUE(sender.SendTo(port, "after"));
  ASSERT_TRUE(PumpUntil([&] { return events.Count("DataRead") == 1; }));
  EXPECT_THAT(events.Without({"StateChanged", "Opened"}), ElementsAre("DataRead 5 2 False"));
  EXPECT_EQ(events.received, "after");
}

}  // namespace
}  // namespace KorvexLib
