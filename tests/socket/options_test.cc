// The eleven socket options, checked on the live Linux socket with getsockopt:
// the value each put passes, what each get reads back, the minimums and the
// ignored 0, and the replay of remembered options onto created and adopted
// sockets.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <korvex/korvex.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "platform/fault_injection.h"
#include "platform/net.h"
#include "support/loopback.h"
#include "support/send_peer.h"

namespace KorvexLib {
namespace {

using testing::ElementsAre;

int LinuxInt(int fd, int level, int name) {
  int value = -12345;
  socklen_t length = sizeof value;
  if (getsockopt(fd, level, name, &value, &length) != 0)
    return -12345;
  return value;
}

linger LinuxLinger(int fd) {
  linger value{-1, -1};
  socklen_t length = sizeof value;
  getsockopt(fd, SOL_SOCKET, SO_LINGER, &value, &length);
  return value;
}

// A time-out as Linux holds it, in microseconds (a 32-bit number of
// milliseconds, rounded up to the kernel's clock tick, can pass 2^31 ms).
int64_t LinuxTimeoutUs(int fd, int name) {
  timeval value{-1, 0};
  socklen_t length = sizeof value;
  if (getsockopt(fd, SOL_SOCKET, name, &value, &length) != 0)
    return -12345;
  return static_cast<int64_t>(value.tv_sec) * 1000000 + value.tv_usec;
}

int Fd(const kxSocket &socket) {
  return DescriptorForTesting(socket.SocketHandle());
}

// What Linux makes of a buffer size asked for on a fresh socket of its own (it
// doubles it and raises it to its own minimum); -1 asks for nothing and gives
// the default.
int KernelBufferFor(int name, int requested, int type = SOCK_STREAM) {
  int fd = socket(AF_INET, type, 0);
  if (requested != -1)
    setsockopt(fd, SOL_SOCKET, name, &requested, sizeof requested);
  int result = LinuxInt(fd, SOL_SOCKET, name);
  close(fd);
  return result;
}

// What Linux makes of a time-out of `ms` milliseconds on a fresh socket: it
// keeps it in clock ticks, so 1 ms reads back as one tick (4 ms at 250 Hz).
int64_t KernelTimeoutUsFor(int name, int64_t ms) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval value{static_cast<time_t>(ms / 1000),
                static_cast<suseconds_t>(ms % 1000 * 1000)};
  setsockopt(fd, SOL_SOCKET, name, &value, sizeof value);
  int64_t result = LinuxTimeoutUs(fd, name);
  close(fd);
  return result;
}

// Time-outs in whole milliseconds, the unit of our get and of the comparisons
// below.
int64_t LinuxTimeoutMs(int fd, int name) {
  const int64_t us = LinuxTimeoutUs(fd, name);
  return us < 0 ? us : (us + 999) / 1000;
}

// --- One option at a time, on a connected socket
// ------------------------------------

// Reads the option from the live descriptor: booleans and sizes as Linux
// reports them, time-outs in microseconds.
using LinuxRead = int64_t (*)(int fd);

struct OptionAccess {
  const char *name;
  void (*put)(kxSocket &, int32_t);
  int32_t (*get)(const kxSocket &);
  LinuxRead linux_value;
  int linux_name; // the SOL_SOCKET name, for what Linux makes of a request
};

const OptionAccess kKeepAlive{
    "KeepAlive",
    [](kxSocket &s, int32_t v) { s.KeepAlive(static_cast<VariantBool>(v)); },
    [](const kxSocket &s) -> int32_t { return s.KeepAlive(); },
    [](int fd) -> int64_t { return LinuxInt(fd, SOL_SOCKET, SO_KEEPALIVE); },
    SO_KEEPALIVE};
const OptionAccess kBroadcast{
    "Broadcast",
    [](kxSocket &s, int32_t v) { s.Broadcast(static_cast<VariantBool>(v)); },
    [](const kxSocket &s) -> int32_t { return s.Broadcast(); },
    [](int fd) -> int64_t { return LinuxInt(fd, SOL_SOCKET, SO_BROADCAST); },
    SO_BROADCAST};
const OptionAccess kOOBInLine{
    "OOBInLine",
    [](kxSocket &s, int32_t v) { s.OOBInLine(static_cast<VariantBool>(v)); },
    [](const kxSocket &s) -> int32_t { return s.OOBInLine(); },
    [](int fd) -> int64_t { return LinuxInt(fd, SOL_SOCKET, SO_OOBINLINE); },
    SO_OOBINLINE};
const OptionAccess kReUseAddress{
    "ReUseAddress",
    [](kxSocket &s, int32_t v) { s.ReUseAddress(static_cast<VariantBool>(v)); },
    [](const kxSocket &s) -> int32_t { return s.ReUseAddress(); },
    [](int fd) -> int64_t { return LinuxInt(fd, SOL_SOCKET, SO_REUSEADDR); },
    SO_REUSEADDR};
const OptionAccess kDontRoute{
    "DontRoute",
    [](kxSocket &s, int32_t v) { s.DontRoute(static_cast<VariantBool>(v)); },
    [](const kxSocket &s) -> int32_t { return s.DontRoute(); },
    [](int fd) -> int64_t { return LinuxInt(fd, SOL_SOCKET, SO_DONTROUTE); },
    SO_DONTROUTE};
const OptionAccess kTcpNoDelay{
    "TcpNoDelay",
    [](kxSocket &s, int32_t v) { s.TcpNoDelay(static_cast<VariantBool>(v)); },
    [](const kxSocket &s) -> int32_t { return s.TcpNoDelay(); },
    [](int fd) -> int64_t { return LinuxInt(fd, IPPROTO_TCP, TCP_NODELAY); },
    0};
const OptionAccess kReceiveBufferLength{
    "ReceiveBufferLength",
    [](kxSocket &s, int32_t v) { s.ReceiveBufferLength(v); },
    [](const kxSocket &s) { return s.ReceiveBufferLength(); },
    [](int fd) -> int64_t { return LinuxInt(fd, SOL_SOCKET, SO_RCVBUF); },
    SO_RCVBUF};
const OptionAccess kSendBufferLength{
    "SendBufferLength", [](kxSocket &s, int32_t v) { s.SendBufferLength(v); },
    [](const kxSocket &s) { return s.SendBufferLength(); },
    [](int fd) -> int64_t { return LinuxInt(fd, SOL_SOCKET, SO_SNDBUF); },
    SO_SNDBUF};
const OptionAccess kReceiveTimeout{
    "ReceiveTimeout", [](kxSocket &s, int32_t v) { s.ReceiveTimeout(v); },
    [](const kxSocket &s) { return s.ReceiveTimeout(); },
    [](int fd) { return LinuxTimeoutUs(fd, SO_RCVTIMEO); }, SO_RCVTIMEO};
const OptionAccess kSendTimeout{
    "SendTimeout", [](kxSocket &s, int32_t v) { s.SendTimeout(v); },
    [](const kxSocket &s) { return s.SendTimeout(); },
    [](int fd) { return LinuxTimeoutUs(fd, SO_SNDTIMEO); }, SO_SNDTIMEO};

// An expected value: a plain number, or what Linux makes of a request (sizes
// doubled and raised to its minimum, time-outs rounded up to its clock tick),
// found at run time on a fresh socket so that the table does not depend on the
// kernel's settings.
struct Expected {
  enum Kind {
    kExact,
    kLinuxBuffer,    // the size Linux holds after `value` bytes were asked (-1:
                     // none)
    kLinuxTimeoutUs, // the time-out Linux holds after `value` ms, in
                     // microseconds
    kLinuxTimeoutMs, // the same in whole milliseconds, held at the 32-bit
                     // maximum
  };
  Kind kind;
  int64_t value;
};

constexpr Expected Exact(int64_t value) { return {Expected::kExact, value}; }
constexpr Expected LinuxBuffer(int64_t requested) {
  return {Expected::kLinuxBuffer, requested};
}
constexpr Expected LinuxTimeoutUsOf(int64_t ms) {
  return {Expected::kLinuxTimeoutUs, ms};
}
constexpr Expected LinuxTimeoutMsOf(int64_t ms) {
  return {Expected::kLinuxTimeoutMs, ms};
}

struct OptionCase {
  const char *name;
  const OptionAccess *option;
  std::vector<int32_t> puts; // applied in order
  Expected linux_value;      // on the live socket afterwards
  Expected get_value;        // what our get reads then
};

constexpr int32_t kInt32Max = std::numeric_limits<int32_t>::max();
constexpr int32_t kInt32Min = std::numeric_limits<int32_t>::min();

const OptionCase kOptionCases[] = {
    // Keep-alive and broadcast are on only for exactly True; their gets give
    // Linux's 1.
    {"KeepAliveTrue", &kKeepAlive, {kTrue}, Exact(1), Exact(1)},
    {"KeepAliveOneIsOff", &kKeepAlive, {1}, Exact(0), Exact(0)},
    {"KeepAliveBackOff", &kKeepAlive, {kTrue, kFalse}, Exact(0), Exact(0)},
    {"BroadcastTrue", &kBroadcast, {kTrue}, Exact(1), Exact(1)},
    {"BroadcastOneIsOff", &kBroadcast, {1}, Exact(0), Exact(0)},
    // The others pass the value sign-extended, so any non-zero value switches
    // them on.
    {"OOBInLineTrue", &kOOBInLine, {kTrue}, Exact(1), Exact(1)},
    {"OOBInLineOneIsOn", &kOOBInLine, {1}, Exact(1), Exact(1)},
    {"OOBInLineBackOff", &kOOBInLine, {kTrue, kFalse}, Exact(0), Exact(0)},
    // ReUseAddress alone reads back as True rather than as Linux's 1.
    {"ReUseAddressTrueReadsTrue",
     &kReUseAddress,
     {kTrue},
     Exact(1),
     Exact(kTrue)},
    {"ReUseAddressOneReadsTrue", &kReUseAddress, {1}, Exact(1), Exact(kTrue)},
    {"ReUseAddressBackOff",
     &kReUseAddress,
     {kTrue, kFalse},
     Exact(0),
     Exact(kFalse)},
    {"DontRouteTrue", &kDontRoute, {kTrue}, Exact(1), Exact(1)},
    {"DontRouteTwoIsOn", &kDontRoute, {2}, Exact(1), Exact(1)},
    {"TcpNoDelayTrue", &kTcpNoDelay, {kTrue}, Exact(1), Exact(1)},
    {"TcpNoDelayOneIsOn", &kTcpNoDelay, {1}, Exact(1), Exact(1)},
    {"TcpNoDelayBackOff", &kTcpNoDelay, {kTrue, kFalse}, Exact(0), Exact(0)},
    // Buffer sizes read back as Linux reports them (doubled).
    {"ReceiveBuffer64K",
     &kReceiveBufferLength,
     {65536},
     LinuxBuffer(65536),
     LinuxBuffer(65536)},
    {"ReceiveBufferBelowMinimum",
     &kReceiveBufferLength,
     {5},
     LinuxBuffer(10),
     LinuxBuffer(10)},
    // Unclamped, a negative size would reach Linux as a huge unsigned one.
    {"ReceiveBufferNegative",
     &kReceiveBufferLength,
     {-5},
     LinuxBuffer(10),
     LinuxBuffer(10)},
    {"ReceiveBufferLowest",
     &kReceiveBufferLength,
     {kInt32Min},
     LinuxBuffer(10),
     LinuxBuffer(10)},
    {"ReceiveBufferZeroIgnored",
     &kReceiveBufferLength,
     {65536, 0},
     LinuxBuffer(65536),
     LinuxBuffer(65536)},
    {"ReceiveBufferZeroAloneChangesNothing",
     &kReceiveBufferLength,
     {0},
     LinuxBuffer(-1),
     LinuxBuffer(-1)},
    {"SendBuffer64K",
     &kSendBufferLength,
     {65536},
     LinuxBuffer(65536),
     LinuxBuffer(65536)},
    {"SendBufferBelowMinimum",
     &kSendBufferLength,
     {5},
     LinuxBuffer(10),
     LinuxBuffer(10)},
    {"SendBufferNegative",
     &kSendBufferLength,
     {-5},
     LinuxBuffer(10),
     LinuxBuffer(10)},
    {"SendBufferZeroIgnored",
     &kSendBufferLength,
     {65536, 0},
     LinuxBuffer(65536),
     LinuxBuffer(65536)},
    // Time-outs are milliseconds, at least 1. Unclamped, a negative one would
    // be refused
    // and leave Linux's 0 (no time-out) in place.
    {"ReceiveTimeout",
     &kReceiveTimeout,
     {1500},
     LinuxTimeoutUsOf(1500),
     LinuxTimeoutMsOf(1500)},
    {"ReceiveTimeoutNegative",
     &kReceiveTimeout,
     {-20},
     LinuxTimeoutUsOf(1),
     LinuxTimeoutMsOf(1)},
    {"ReceiveTimeoutZeroIgnored",
     &kReceiveTimeout,
     {1500, 0},
     LinuxTimeoutUsOf(1500),
     LinuxTimeoutMsOf(1500)},
    {"ReceiveTimeoutZeroAloneChangesNothing",
     &kReceiveTimeout,
     {0},
     Exact(0),
     Exact(0)},
    {"SendTimeout",
     &kSendTimeout,
     {2500},
     LinuxTimeoutUsOf(2500),
     LinuxTimeoutMsOf(2500)},
    {"SendTimeoutNegative",
     &kSendTimeout,
     {-20},
     LinuxTimeoutUsOf(1),
     LinuxTimeoutMsOf(1)},
    {"SendTimeoutLowest",
     &kSendTimeout,
     {kInt32Min},
     LinuxTimeoutUsOf(1),
     LinuxTimeoutMsOf(1)},
    // Linux rounds the largest up past 2^31 - 1 ms; the get holds it at the
    // maximum.
    {"SendTimeoutLargest",
     &kSendTimeout,
     {kInt32Max},
     LinuxTimeoutUsOf(kInt32Max),
     LinuxTimeoutMsOf(kInt32Max)},
    {"SendTimeoutZeroIgnored",
     &kSendTimeout,
     {2500, 0},
     LinuxTimeoutUsOf(2500),
     LinuxTimeoutMsOf(2500)},
};

int64_t Resolve(const OptionCase &c, const Expected &expected) {
  switch (expected.kind) {
  case Expected::kExact:
    return expected.value;
  case Expected::kLinuxBuffer:
    return KernelBufferFor(c.option->linux_name,
                           static_cast<int>(expected.value));
  case Expected::kLinuxTimeoutUs:
    return KernelTimeoutUsFor(c.option->linux_name, expected.value);
  case Expected::kLinuxTimeoutMs: {
    const int64_t ms =
        (KernelTimeoutUsFor(c.option->linux_name, expected.value) + 999) / 1000;
    return std::min<int64_t>(ms, kInt32Max);
  }
  }
  return -12345;
}

// A socket connected to a recording peer, or one that never had a socket.
class OptionsTest : public testing::Test {
protected:
  void TearDown() override {
    ResetFaultsForTesting();
    // Handlers capture the test's locals; the last release still delivers the
    // close.
    if (socket_)
      socket_->Events() = {};
    socket_.Reset();
  }

  void Connect() {
    peer_ = std::make_unique<TcpRecordingPeer>();
    socket_ = kxSocket::Create();
    log_.Attach(*socket_);
    ASSERT_EQ(socket_->wsOpen(u"127.0.0.1", peer_->port()), 1);
    ASSERT_TRUE(
        PumpUntil([&] { return socket_->State() == Sck_Connected; }));
  }

  SocketEventLog log_;
  std::unique_ptr<TcpRecordingPeer> peer_;
  Ref<kxSocket> socket_;
};

class OptionValueTest : public OptionsTest,
                        public testing::WithParamInterface<OptionCase> {};

TEST_P(OptionValueTest, PutReachesTheLiveSocketAndGetReadsItBack) {
  const OptionCase &c = GetParam();
  Connect();
  for (int32_t value : c.puts)
    c.option->put(*socket_, value);
  const int fd = Fd(*socket_);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(c.option->linux_value(fd), Resolve(c, c.linux_value));
  EXPECT_EQ(c.option->get(*socket_), Resolve(c, c.get_value));
  // No option reports anything.
  EXPECT_THAT(log_.With("Error"), testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Table, OptionValueTest,
                         testing::ValuesIn(kOptionCases), [](const auto &info) {
                           return std::string(info.param.name);
                         });

// The same table on a connection over ::1: an IPv6 socket takes and reads back every
// option as an IPv4 one does.
class OptionValueOverIpv6Test : public OptionsTest,
                                public testing::WithParamInterface<OptionCase> {};

TEST_P(OptionValueOverIpv6Test, PutReachesTheLiveSocketAndGetReadsItBack) {
  const OptionCase &c = GetParam();
  const LoopbackListener listener = ListenOnLoopback({.ipv6 = true});
  if (listener.fd < 0)
    GTEST_SKIP() << "this machine's loopback has no ::1 (IPv6 off)";
  socket_ = kxSocket::Create();
  log_.Attach(*socket_);
  ASSERT_EQ(socket_->wsOpen(u"::1", listener.port), 1);
  ASSERT_TRUE(PumpUntil([&] { return socket_->State() == Sck_Connected; }));
  for (int32_t value : c.puts)
    c.option->put(*socket_, value);
  const int fd = Fd(*socket_);
  ASSERT_GE(fd, 0);
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length), 0);
  EXPECT_EQ(local.ss_family, AF_INET6);
  EXPECT_EQ(c.option->linux_value(fd), Resolve(c, c.linux_value));
  EXPECT_EQ(c.option->get(*socket_), Resolve(c, c.get_value));
  EXPECT_THAT(log_.With("Error"), testing::IsEmpty());
  socket_->wsClose();
  close(listener.fd);
}

INSTANTIATE_TEST_SUITE_P(Table, OptionValueOverIpv6Test,
                         testing::ValuesIn(kOptionCases), [](const auto &info) {
                           return std::string(info.param.name);
                         });

TEST_F(OptionsTest, NegativeBufferSizesStayFarBelowTheLargest) {
  // The minimum and the ceiling Linux allows differ by orders of magnitude, so
  // this shows the clamp, not Linux, decided.
  EXPECT_LT(KernelBufferFor(SO_RCVBUF, 10), KernelBufferFor(SO_RCVBUF, -5));
}

TEST_F(OptionsTest, LingerTrueIsOnWithASmallNonZeroTime) {
  Connect();
  socket_->Linger(kTrue);
  linger on = LinuxLinger(Fd(*socket_));
  EXPECT_NE(on.l_onoff, 0);
  EXPECT_GT(on.l_linger, 0); // 0 would turn every close into a reset
  EXPECT_LE(on.l_linger, 30);
  EXPECT_EQ(socket_->Linger(), kTrue);

  socket_->Linger(kFalse);
  linger off = LinuxLinger(Fd(*socket_));
  EXPECT_EQ(off.l_onoff, 0);
  EXPECT_EQ(socket_->Linger(), kFalse);

  // Only exactly True switches it on.
  socket_->Linger(1);
  EXPECT_EQ(LinuxLinger(Fd(*socket_)).l_onoff, 0);
  EXPECT_EQ(socket_->Linger(), kFalse);
}

TEST_F(OptionsTest,
       CloseWithLingerAndUnsentDataReturnsAtOnceAndDeliversTheData) {
  peer_ = std::make_unique<TcpRecordingPeer>(4096);
  peer_->PauseReading(true);
  socket_ = kxSocket::Create();
  ASSERT_EQ(socket_->wsOpen(u"127.0.0.1", peer_->port()), 1);
  ASSERT_TRUE(PumpUntil([&] { return socket_->State() == Sck_Connected; }));
  socket_->Linger(kTrue);
  std::vector<uint8_t> data(1 << 20, 0x5A);
  const int32_t sent = socket_->wsSend(Variant(), SendNormal, data.data(),
                                       static_cast<int32_t>(data.size()));
  ASSERT_GT(sent, 0);
  const auto before = std::chrono::steady_clock::now();
  socket_->wsClose();
  EXPECT_LT(std::chrono::steady_clock::now() - before,
            std::chrono::milliseconds(500));
  peer_->PauseReading(false);
  EXPECT_TRUE(peer_->WaitForEnd(10000));
  EXPECT_EQ(peer_->ByteCount(), static_cast<std::size_t>(sent));
}

// A put that Linux refuses reports nothing and leaves the socket as it was, but
// the value is remembered all the same and reaches the next socket by
// inheritance.
struct RefusedPutCase {
  const char *name;
  const OptionAccess *option;
  int32_t value;
  Expected linux_value; // on the next socket, which inherits it
};

const RefusedPutCase kRefusedPuts[] = {
    {"KeepAlive", &kKeepAlive, kTrue, Exact(1)},
    {"OOBInLine", &kOOBInLine, kTrue, Exact(1)},
    {"TcpNoDelay", &kTcpNoDelay, kTrue, Exact(1)},
    {"ReceiveBufferLength", &kReceiveBufferLength, 65536, LinuxBuffer(65536)},
    {"SendTimeout", &kSendTimeout, 2500, LinuxTimeoutUsOf(2500)},
};

class RefusedPutTest : public OptionsTest,
                       public testing::WithParamInterface<RefusedPutCase> {};

TEST_P(RefusedPutTest, IsSilentAndStillRemembered) {
  const RefusedPutCase &c = GetParam();
  Connect();
  const int fd = Fd(*socket_);
  const int64_t untouched = c.option->linux_value(fd);
  FailCallForTesting(FaultPoint::kSetSockOpt, 1, EINVAL);
  c.option->put(*socket_, c.value);
  ASSERT_TRUE(FaultFiredForTesting(FaultPoint::kSetSockOpt));
  EXPECT_EQ(c.option->linux_value(fd), untouched);
  EXPECT_THAT(log_.With("Error"), testing::IsEmpty());
  EXPECT_EQ(socket_->State(), Sck_Connected);

  socket_->wsClose();
  socket_->UseSocketOptionInheritance(kTrue);
  ASSERT_EQ(socket_->wsOpen(u"127.0.0.1", peer_->port()), 1);
  const OptionCase as_option{
      c.name, c.option, {}, c.linux_value, c.linux_value};
  EXPECT_EQ(c.option->linux_value(Fd(*socket_)),
            Resolve(as_option, c.linux_value));
}

INSTANTIATE_TEST_SUITE_P(Options, RefusedPutTest,
                         testing::ValuesIn(kRefusedPuts), [](const auto &info) {
                           return std::string(info.param.name);
                         });

// --- Without a socket
// ----------------------------------------------------------------

TEST_F(OptionsTest, EveryGetWithoutASocketIsZero) {
  socket_ = kxSocket::Create();
  // Remembered values are not what a get reads: it asks the live socket.
  socket_->KeepAlive(kTrue);
  socket_->ReceiveBufferLength(65536);
  socket_->Linger(kTrue);
  socket_->ReUseAddress(kTrue);
  EXPECT_EQ(socket_->KeepAlive(), 0);
  EXPECT_EQ(socket_->Broadcast(), 0);
  EXPECT_EQ(socket_->Linger(), 0);
  EXPECT_EQ(socket_->OOBInLine(), 0);
  EXPECT_EQ(socket_->ReUseAddress(), 0);
  EXPECT_EQ(socket_->DontRoute(), 0);
  EXPECT_EQ(socket_->ReceiveBufferLength(), 0);
  EXPECT_EQ(socket_->SendBufferLength(), 0);
  EXPECT_EQ(socket_->ReceiveTimeout(), 0);
  EXPECT_EQ(socket_->SendTimeout(), 0);
  EXPECT_EQ(socket_->TcpNoDelay(), 0);
}

TEST_F(OptionsTest, AGetThatLinuxRefusesReadsZero) {
  socket_ = kxSocket::Create();
  socket_->Protocol(sck_UDP);
  ASSERT_EQ(socket_->wsOpen(u"127.0.0.1", 9), 1);
  socket_->TcpNoDelay(kTrue); // no such option on a datagram socket
  EXPECT_EQ(socket_->TcpNoDelay(), 0);
}

// --- Inheritance
// ----------------------------------------------------------------------

// Every option away from Linux's default.
void SetEveryOption(kxSocket &socket) {
  socket.KeepAlive(kTrue);
  socket.Linger(kTrue);
  socket.OOBInLine(kTrue);
  socket.ReUseAddress(kTrue);
  socket.DontRoute(kTrue);
  socket.ReceiveBufferLength(65536);
  socket.SendBufferLength(65536);
  socket.ReceiveTimeout(1500);
  socket.SendTimeout(2500);
  socket.TcpNoDelay(kTrue);
  socket.Broadcast(kTrue);
}

// The live options of a descriptor, one "name=value" each, for whole
// comparisons.
std::vector<std::string> LiveOptions(int fd, bool stream) {
  std::vector<std::string> found = {
      "KeepAlive=" + std::to_string(LinuxInt(fd, SOL_SOCKET, SO_KEEPALIVE)),
      "Linger=" + std::to_string(LinuxLinger(fd).l_onoff != 0),
      "OOBInLine=" + std::to_string(LinuxInt(fd, SOL_SOCKET, SO_OOBINLINE)),
      "ReUseAddress=" + std::to_string(LinuxInt(fd, SOL_SOCKET, SO_REUSEADDR)),
      "DontRoute=" + std::to_string(LinuxInt(fd, SOL_SOCKET, SO_DONTROUTE)),
      "ReceiveBuffer=" + std::to_string(LinuxInt(fd, SOL_SOCKET, SO_RCVBUF)),
      "SendBuffer=" + std::to_string(LinuxInt(fd, SOL_SOCKET, SO_SNDBUF)),
      "ReceiveTimeout=" + std::to_string(LinuxTimeoutMs(fd, SO_RCVTIMEO)),
      "SendTimeout=" + std::to_string(LinuxTimeoutMs(fd, SO_SNDTIMEO)),
      "Broadcast=" + std::to_string(LinuxInt(fd, SOL_SOCKET, SO_BROADCAST)),
  };
  if (stream)
    found.push_back("TcpNoDelay=" +
                    std::to_string(LinuxInt(fd, IPPROTO_TCP, TCP_NODELAY)));
  return found;
}

std::vector<std::string> EveryOptionSet(bool stream) {
  const std::string doubled = std::to_string(KernelBufferFor(SO_RCVBUF, 65536));
  std::vector<std::string> expected = {
      "KeepAlive=1",           "Linger=1",
      "OOBInLine=1",           "ReUseAddress=1",
      "DontRoute=1",           "ReceiveBuffer=" + doubled,
      "SendBuffer=" + doubled, "ReceiveTimeout=1500",
      "SendTimeout=2500",      "Broadcast=1",
  };
  if (stream)
    expected.push_back("TcpNoDelay=1");
  return expected;
}

enum class Opening { kTcpConnect, kUdpOpen, kTcpListen, kUdpListen };

struct OpeningCase {
  const char *name;
  Opening opening;
};

class InheritanceTest : public OptionsTest,
                        public testing::WithParamInterface<OpeningCase> {
protected:
  // Opens the socket the case names and returns the live options seen at the
  // first moment the socket exists with its handle (the first StateChanged
  // after creation, before any connect, bind or listen completes) and once it
  // is open.
  void OpenAndLook(std::vector<std::string> &first_seen,
                   std::vector<std::string> &when_open) {
    const bool stream = Stream();
    socket_->Events().StateChanged = [&, stream](kxSocketState state) {
      if (first_seen.empty() && socket_->SocketHandle() != -1 &&
          state != Sck_Closing) {
        first_seen = LiveOptions(Fd(*socket_), stream);
      }
    };
    switch (GetParam().opening) {
    case Opening::kTcpConnect:
      peer_ = std::make_unique<TcpRecordingPeer>();
      ASSERT_EQ(socket_->wsOpen(u"127.0.0.1", peer_->port()), 1);
      ASSERT_TRUE(
          PumpUntil([&] { return socket_->State() == Sck_Connected; }));
      break;
    case Opening::kUdpOpen:
      socket_->Protocol(sck_UDP);
      ASSERT_EQ(socket_->wsOpen(u"127.0.0.1", 9), 1);
      break;
    case Opening::kTcpListen:
      ASSERT_GT(socket_->wsBindListen(0), 0);
      break;
    case Opening::kUdpListen:
      socket_->Protocol(sck_UDP);
      ASSERT_GT(socket_->wsBindListen(0), 0);
      break;
    }
    when_open = LiveOptions(Fd(*socket_), stream);
  }

  bool Stream() const {
    return GetParam().opening == Opening::kTcpConnect ||
           GetParam().opening == Opening::kTcpListen;
  }
};

TEST_P(InheritanceTest, ExactlyTrueReplaysEveryRememberedOptionOnTheNewSocket) {
  socket_ = kxSocket::Create();
  SetEveryOption(*socket_);
  socket_->UseSocketOptionInheritance(kTrue);
  std::vector<std::string> first_seen, when_open;
  OpenAndLook(first_seen, when_open);
  EXPECT_EQ(first_seen, EveryOptionSet(Stream()));
  EXPECT_EQ(when_open, EveryOptionSet(Stream()));
}

TEST_P(InheritanceTest, WithoutExactlyTrueTheNewSocketHasLinuxDefaults) {
  for (VariantBool inherit : {kFalse, static_cast<VariantBool>(1)}) {
    socket_ = kxSocket::Create();
    SetEveryOption(*socket_);
    socket_->UseSocketOptionInheritance(inherit);
    std::vector<std::string> first_seen, when_open;
    OpenAndLook(first_seen, when_open);
    EXPECT_EQ(socket_->KeepAlive(), 0) << inherit;
    EXPECT_EQ(socket_->ReUseAddress(), 0) << inherit;
    EXPECT_EQ(socket_->Linger(), 0) << inherit;
    EXPECT_EQ(socket_->ReceiveTimeout(), 0) << inherit;
    EXPECT_EQ(socket_->TcpNoDelay(), 0) << inherit;
    const int fd = Fd(*socket_);
    EXPECT_EQ(
        LinuxInt(fd, SOL_SOCKET, SO_RCVBUF),
        KernelBufferFor(SO_RCVBUF, -1, Stream() ? SOCK_STREAM : SOCK_DGRAM));
    EXPECT_NE(when_open, EveryOptionSet(Stream()));
    socket_->wsClose();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Openings, InheritanceTest,
    testing::Values(OpeningCase{"TcpConnect", Opening::kTcpConnect},
                    OpeningCase{"UdpOpen", Opening::kUdpOpen},
                    OpeningCase{"TcpListen", Opening::kTcpListen},
                    OpeningCase{"UdpListen", Opening::kUdpListen}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(OptionsTest, NumericOptionsNeverSetAreNotReplayed) {
  socket_ = kxSocket::Create();
  socket_->KeepAlive(kTrue);
  socket_->ReceiveBufferLength(0);
  socket_->UseSocketOptionInheritance(kTrue);
  ASSERT_GT(socket_->wsBindListen(0), 0);
  const int fd = Fd(*socket_);
  EXPECT_EQ(LinuxInt(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(LinuxInt(fd, SOL_SOCKET, SO_RCVBUF),
            KernelBufferFor(SO_RCVBUF, -1));
  EXPECT_EQ(LinuxTimeoutMs(fd, SO_SNDTIMEO), 0);
}

TEST_F(OptionsTest, OptionsPutOnALiveSocketAreRememberedAcrossTheClose) {
  Connect();
  SetEveryOption(*socket_);
  socket_->wsClose();
  ASSERT_EQ(socket_->SocketHandle(), -1);
  socket_->UseSocketOptionInheritance(kTrue);
  ASSERT_EQ(socket_->wsOpen(u"127.0.0.1", peer_->port()), 1);
  EXPECT_EQ(LiveOptions(Fd(*socket_), true), EveryOptionSet(true));
}

// An accepted connection gets the adopting socket's remembered options, and has
// them by the time its Opened arrives; the listener had none of them.
TEST_F(OptionsTest, AnAdoptedSocketHasTheOptionsBeforeItsOpened) {
  std::vector<std::string> at_opened, listener_options;
  bool opened = false;
  Ref<kxSocket> listener = kxSocket::Create();
  Ref<kxSocket> server = kxSocket::Create();
  SetEveryOption(*server);
  server->UseSocketOptionInheritance(kTrue);
  server->Events().Opened = [&](const std::u16string &, int32_t,
                                const std::u16string &, int32_t,
                                VariantBool from_listen) {
    EXPECT_EQ(from_listen, kTrue);
    at_opened = LiveOptions(Fd(*server), true);
    opened = true;
  };
  listener->Events().AcceptConnection = [&](const std::u16string &, int32_t,
                                            int32_t id) {
    EXPECT_EQ(server->wsAccept(id), 1);
  };
  const int32_t port = listener->wsBindListen(0);
  ASSERT_GT(port, 0);
  listener_options = LiveOptions(Fd(*listener), true);

  int client = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
  EXPECT_TRUE(PumpUntil([&] { return opened; }));
  EXPECT_EQ(at_opened, EveryOptionSet(true));
  EXPECT_THAT(listener_options, testing::Contains("KeepAlive=0"));
  EXPECT_THAT(listener_options, testing::Contains("TcpNoDelay=0"));
  close(client);
  server->wsClose();
  listener->wsClose();
}

TEST_F(OptionsTest, AnAdoptedSocketWithoutExactlyTrueKeepsWhatLinuxGaveIt) {
  for (VariantBool inherit : {kFalse, VariantBool{1}, VariantBool{2}}) {
    std::vector<std::string> at_opened;
    bool opened = false;
    Ref<kxSocket> listener = kxSocket::Create();
    Ref<kxSocket> server = kxSocket::Create();
    SetEveryOption(*server);
    server->UseSocketOptionInheritance(inherit);
    server->Events().Opened = [&](const std::u16string &, int32_t,
                                  const std::u16string &, int32_t,
                                  VariantBool) {
      at_opened = LiveOptions(Fd(*server), true);
      opened = true;
    };
    listener->Events().AcceptConnection = [&](const std::u16string &, int32_t,
                                              int32_t id) {
      EXPECT_EQ(server->wsAccept(id), 1);
    };
    const int32_t port = listener->wsBindListen(0);
    int client = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(client, reinterpret_cast<sockaddr *>(&to), sizeof to), 0)
        << inherit;
    EXPECT_TRUE(PumpUntil([&] { return opened; })) << inherit;
    EXPECT_THAT(at_opened, testing::Contains("KeepAlive=0")) << inherit;
    EXPECT_THAT(at_opened, testing::Contains("TcpNoDelay=0")) << inherit;
    EXPECT_THAT(at_opened, testing::Contains("Linger=0")) << inherit;
    EXPECT_THAT(at_opened, testing::Contains("ReceiveTimeout=0")) << inherit;
    close(client);
    server->wsClose();
    listener->wsClose();
  }
}

// Broadcast decides whether a datagram to a broadcast address may leave at all:
// Linux refuses it with EACCES (10013) unless SO_BROADCAST is on. The loopback
// network's own broadcast address keeps the datagram on this machine.
struct BroadcastCase {
  const char *name;
  VariantBool value;
  bool before_open; // set before the socket exists, with inheritance on
  bool allowed;
};

const BroadcastCase kBroadcastCases[] = {
    {"Off", kFalse, false, false},
    {"TrueOnTheLiveSocket", kTrue, false, true},
    {"OneIsNotTrue", 1, false, false},
    {"TrueInherited", kTrue, true, true},
    {"OneInheritedIsNotTrue", 1, true, false},
};

class BroadcastTest : public OptionsTest,
                      public testing::WithParamInterface<BroadcastCase> {};

TEST_P(BroadcastTest, OnlyABroadcastSocketSendsToTheBroadcastAddress) {
  const BroadcastCase &c = GetParam();
  socket_ = kxSocket::Create();
  log_.Attach(*socket_);
  socket_->Protocol(sck_UDP);
  if (c.before_open) {
    socket_->Broadcast(c.value);
    socket_->UseSocketOptionInheritance(kTrue);
  }
  ASSERT_EQ(socket_->wsOpen(u"127.255.255.255", 9), 1);
  if (!c.before_open)
    socket_->Broadcast(c.value);
  const int32_t sent = socket_->wsSend(Variant(u"everyone"));
  if (c.allowed) {
    EXPECT_EQ(sent, 8);
    EXPECT_THAT(log_.With("Error"), testing::IsEmpty());
    EXPECT_EQ(socket_->State(), Sck_Open);
  } else {
    EXPECT_EQ(sent, -1);
    ASSERT_EQ(log_.With("Error").size(), 1u);
    EXPECT_THAT(log_.With("Error")[0], testing::StartsWith("Error 10013 "));
    EXPECT_EQ(socket_->State(), Sck_Closed);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BroadcastTest,
                         testing::ValuesIn(kBroadcastCases),
                         [](const auto &info) {
                           return std::string(info.param.name);
                         });

// A port whose last connection is still in TIME_WAIT can be bound again only
// with SO_REUSEADDR set before bind, which is what this shows.
class ReUseAddressTest : public OptionsTest {
protected:
  // Leaves a TIME_WAIT connection on a port of its own and returns that port (0
  // if the set-up failed). The listener asked for address reuse, as servers do,
  // so that the waiting connection does not block a socket that asks for it
  // too.
  static uint16_t PortInTimeWait() {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof sa;
    if (bind(listener, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&sa), &length) !=
            0) {
      close(listener);
      return 0;
    }
    const uint16_t port = ntohs(sa.sin_port);
    int client = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to = sa;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(client, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0)
      return 0;
    int accepted = accept(listener, nullptr, nullptr);
    // The server's side closes first, so its end (our port) waits.
    close(accepted);
    char byte;
    (void)recv(client, &byte, 1, 0); // the server's FIN
    close(client);
    close(listener);
    return port;
  }
};

TEST_F(ReUseAddressTest, InheritedReUseAddressIsOnBeforeTheBind) {
  const uint16_t port = PortInTimeWait();
  ASSERT_NE(port, 0);
  socket_ = kxSocket::Create();
  log_.Attach(*socket_);
  socket_->ReUseAddress(kTrue);
  socket_->UseSocketOptionInheritance(kTrue);
  EXPECT_EQ(socket_->wsBindListen(port), port);
  EXPECT_EQ(socket_->State(), Sck_Listening);
  EXPECT_THAT(log_.With("Error"), testing::IsEmpty());
}

TEST_F(ReUseAddressTest, WithoutInheritanceTheBindFindsThePortInUse) {
  const uint16_t port = PortInTimeWait();
  ASSERT_NE(port, 0);
  socket_ = kxSocket::Create();
  log_.Attach(*socket_);
  socket_->ReUseAddress(kTrue); // remembered only
  EXPECT_EQ(socket_->wsBindListen(port), -1);
  EXPECT_THAT(log_.With("Error"),
              ElementsAre("Error 10048 Address already in use"));
  EXPECT_EQ(socket_->State(), Sck_Closed);
}

} // namespace
} // namespace KorvexLib
