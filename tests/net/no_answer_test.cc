// Hosts that do not answer: SYNs dropped without a word (a black hole), directly and to a
// proxy, end on exactly the tick the time-out rules give and leave nothing behind, in the
// library or in the kernel; DNS over a link that loses packets is answered within the
// resolver's time-out while c-ares retries, and gives the time-out, never a hang, when
// nothing gets through.
#include <fstream>
#include <sstream>

#include "net/net_fixture.h"

namespace KorvexLib {
namespace {

using testing::ElementsAre;
using testing::StartsWith;

// The TCP sockets of the calling thread's namespace that still talk to `address`:`port`,
// as "state" texts of the kernel's table (02 is SYN_SENT).
std::vector<std::string> KernelSocketsTo(const std::string& address, uint16_t port) {
  // 198.51.100.x in the table's byte order, then the port.
  std::istringstream parts(address);
  std::string a, b, c, d;
  std::getline(parts, a, '.');
  std::getline(parts, b, '.');
  std::getline(parts, c, '.');
  std::getline(parts, d, '.');
  char wanted[32];
  std::snprintf(wanted, sizeof wanted, "%02X%02X%02X%02X:%04X", std::stoi(d), std::stoi(c),
                std::stoi(b), std::stoi(a), port);
  std::vector<std::string> states;
  std::ifstream table("/proc/thread-self/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    // A connection that ended cleanly waits in TIME_WAIT (06): the kernel's, not ours.
    if (remote == wanted && state != "06") states.push_back(state);
  }
  return states;
}

// --- SYNs dropped ---------------------------------------------------------------------

struct BlackHoleCase {
  const char* name;
  bool through_proxy;
  int32_t socks_timeout;
  int32_t connection_timeout;
  int fires_on_tick;
  int32_t code;
  bool full_run_only;
};

class BlackHole : public NetTest, public testing::WithParamInterface<BlackHoleCase> {};

// The echo service listens, but every SYN to it (or to the proxy's port, where nothing
// listens either) is dropped on arrival: no answer, no reset. Ticks are sent one by one,
// with a little real time between them for the kernel's retransmissions.
TEST_P(BlackHole, GivesUpOnTheTickTheTimeOutsGive) {
  const BlackHoleCase& c = GetParam();
  if (c.full_run_only && !FullNetRun()) GTEST_SKIP() << "a long count: make test-net runs it";
  ASSERT_NO_FATAL_FAILURE(MakeBed({{}, {}}));
  const RoundTrip trip = MeasureAndReport();
  ASSERT_GT(trip.samples, 0) << bed_->LogText();
  const uint16_t port = c.through_proxy ? kBedSocksPort : kBedEchoPort;
  std::string error;
  ASSERT_TRUE(bed_->Drop(1, "tcp dport " + std::to_string(port) +
                                " tcp flags & (syn | ack) == syn",
                         &error))
      << error;

  RecordedClient client;
  if (c.through_proxy) {
    client.UseProxy(kBedSocksPort, SOCKS_V5);
    client.socket->SOCKSHost(U16(NetBed::Address(1)));
  }
  client.socket->SOCKSTimeout(c.socks_timeout);
  client.socket->ConnectionTimeout(c.connection_timeout);
  ASSERT_EQ(client.socket->wsOpen(U16(NetBed::Address(1)), kBedEchoPort), 1);
  PumpFor(50);
  EXPECT_EQ(KernelSocketsTo(NetBed::Address(1), port), std::vector<std::string>{"02"});
  int fired = 0;
  for (int tick = 1; tick <= c.fires_on_tick + 5 && fired == 0; ++tick) {
    TickAndRun();
    if (!client.errors.empty()) fired = tick;
    PumpFor(10);
  }
  std::printf("[ bed      ] error %d on tick %d\n",
              client.errors.empty() ? 0 : client.errors.front().first, fired);
  EXPECT_EQ(fired, c.fires_on_tick);
  if (c.through_proxy) {
    ExpectFailedSession(client, c.code, false);
    EXPECT_EQ(client.errors.front().second, "Connection to proxy host timed out");
  } else {
    EXPECT_EQ(client.ErrorCodes(), std::vector<int32_t>{c.code});
    EXPECT_EQ(client.errors.front().second, "Connection timed out");
    EXPECT_FALSE(client.Saw("Opened"));
    EXPECT_EQ(client.socket->State(), Sck_Closed);
    EXPECT_EQ(client.socket->SocketHandle(), -1);
  }
  ExpectNothingLeft();
  EXPECT_EQ(KernelSocketsTo(NetBed::Address(1), port), std::vector<std::string>{});
}

const BlackHoleCase kBlackHoleCases[] = {
    {"DirectWithoutNegotiationAllowance", false, 0, 3, 4, 10060, false},
    {"DirectWithTheDefaultNegotiationAllowance", false, 50, 3, 54, 10060, true},
    {"ProxyWithoutNegotiationAllowance", true, 0, 3, 4, 10366, false},
    {"ProxyWithBothAllowances", true, 2, 3, 6, 10366, false},
};
INSTANTIATE_TEST_SUITE_P(Cases, BlackHole, testing::ValuesIn(kBlackHoleCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The same count on the window's own timer, as a program sees it: the defaults with a
// connection time-out of 3 give up after 54 seconds, not 4.
using BlackHoleOnTheTimer = NetTest;
TEST_F(BlackHoleOnTheTimer, DefaultsWithConnectionTimeoutThreeGiveUpAfterFiftyFourSeconds) {
  if (!FullNetRun()) GTEST_SKIP() << "54 seconds of real time: make test-net runs it";
  ASSERT_NO_FATAL_FAILURE(MakeBed({{}, {}}));
  MeasureAndReport();
  std::string error;
  ASSERT_TRUE(bed_->Drop(1, "tcp dport 7 tcp flags & (syn | ack) == syn", &error)) << error;
  RecordedClient client;
  client.socket->ConnectionTimeout(3);
  const uint64_t start = MonotonicMs();
  Window().SetTimer(kTickTimerId, kTickIntervalMs, nullptr);
  ASSERT_EQ(client.socket->wsOpen(U16(NetBed::Address(1)), kBedEchoPort), 1);
  const bool ended = PumpUntil([&] { return !client.errors.empty(); }, 70000);
  const uint64_t took = MonotonicMs() - start;
  Window().KillTimer(kTickTimerId);
  std::printf("[ bed      ] error %d after %llu ms\n",
              client.errors.empty() ? 0 : client.errors.front().first,
              static_cast<unsigned long long>(took));
  ASSERT_TRUE(ended);
  EXPECT_EQ(client.ErrorCodes(), std::vector<int32_t>{10060});
  EXPECT_GE(took, 53000u);
  EXPECT_LE(took, 56000u);
  ExpectNothingLeft();
}

// --- DNS packets lost -----------------------------------------------------------------

// Every outcome of a look-up, as "answer <ip>" or "error <code>".
class LookupTarget final : public _kxDNSNotify {
 public:
  void DNSNotify(int32_t, const std::u16string&, const std::u16string& HostIP,
                 const std::u16string&, const std::u16string&, VariantBool, VariantBool Error,
                 int32_t ErrorCode, const std::u16string&, int32_t TimeTaken, int32_t) override {
    outcomes.push_back(Error ? "error " + std::to_string(ErrorCode) : "answer " + ToUtf8(HostIP));
    times_ms.push_back(TimeTaken);
  }
  std::vector<std::string> outcomes;
  std::vector<int32_t> times_ms;
};

class LossyDns : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(MakeBed({{}, {}}));
    MeasureAndReport();
    std::string error;
    ASSERT_TRUE(StartBedDnsmasq(*bed_, 1, {NetBed::Address(1) + " far.test"}, &error)) << error;
    ASSERT_EQ(SetDnsServersForThread(NetBed::Address(1) + ":53"), 0);
  }

  // Queries lost on the way to the server and answers on the way back, each `percent`.
  void LoseDns(int percent) {
    const std::string share =
        percent >= 100 ? "" : " numgen random mod 100 < " + std::to_string(percent);
    std::string error;
    ASSERT_TRUE(bed_->Drop(1, "udp dport 53" + share, &error)) << error;
    ASSERT_TRUE(bed_->Drop(0, "udp sport 53" + share, &error)) << error;
  }
};

// The first query is lost (every other one is dropped on arrival, and the answers all
// come back): the look-up asks again on its own clock, and with TimeOut 5 its tries are
// spread so that the second goes out well inside the time-out (after about 0.4 s with
// the usual 5 s and 4 tries of the resolver configuration), not after the configured
// first wait; the tick is played once a real second.
TEST_F(LossyDns, LostQueryIsAskedAgainWithinTheTimeOut) {
  std::string error;
  ASSERT_TRUE(bed_->Drop(1, "udp dport 53 numgen inc mod 2 == 0", &error)) << error;
  Ref<kxDNS> dns = kxDNS::Create();
  dns->TimeOut(5);
  LookupTarget target;
  RealTimeTicks ticks;
  dns->DNS(u"far.test", &target);
  ASSERT_TRUE(PumpTicking(ticks, [&] { return !target.outcomes.empty(); }, 15000));
  std::printf("[ bed      ] answered after %d ms, %d ticks\n", target.times_ms.front(), ticks.sent());
  EXPECT_EQ(target.outcomes, std::vector<std::string>{"answer " + NetBed::Address(1)});
  // Not the first query's answer, which never arrived (no first wait is shorter than
  // 0.1 s), and not one that waited for the configured first wait.
  EXPECT_GE(target.times_ms.front(), 100);
  EXPECT_LT(target.times_ms.front(), 1000);
}

// 30 % of the packets lost each way: every look-up ends, with the answer or with the
// time-out on its tick, never later and never without a word. A try is answered with
// odds of 0.7 × 0.7 and the usual four tries fit in the 5 s, so about 93 % of the
// look-ups answer; fewer than 60 % would happen about once in 4,000 runs of 10, while
// one try per look-up (the configured first wait of 5 s) answers about half. The run
// prints it.
TEST_F(LossyDns, ThirtyPercentLostEndsEveryLookUpOnTime) {
  ASSERT_NO_FATAL_FAILURE(LoseDns(30));
  const int lookups = FullNetRun() ? 40 : 10;
  Ref<kxDNS> dns = kxDNS::Create();
  dns->TimeOut(5);
  LookupTarget target;
  int answered = 0;
  for (int i = 0; i < lookups; ++i) {
    RealTimeTicks ticks;
    dns->DNS(u"far.test", &target);
    ASSERT_TRUE(PumpTicking(ticks, [&] { return target.outcomes.size() > static_cast<std::size_t>(i); },
                            15000))
        << "look-up " << i << " never ended";
    const std::string& outcome = target.outcomes.back();
    if (outcome == "answer " + NetBed::Address(1)) {
      ++answered;
      EXPECT_LE(ticks.sent(), 5) << "look-up " << i;
    } else {
      EXPECT_EQ(outcome, "error 10060") << "look-up " << i;
      EXPECT_EQ(ticks.sent(), 6) << "look-up " << i;
    }
  }
  std::printf("[ bed      ] %d of %d look-ups answered within 5 ticks\n", answered, lookups);
  RecordProperty("answered", std::to_string(answered) + " of " + std::to_string(lookups));
  EXPECT_GE(answered * 5, lookups * 3) << answered << " of " << lookups << " answered";
}

// Nothing gets through: the time-out ends the look-up on the tick after the fifth, and
// nothing comes after it however long c-ares would still have tried.
TEST_F(LossyDns, AllLostEndsOnTheTimeOutNotAHang) {
  ASSERT_NO_FATAL_FAILURE(LoseDns(100));
  Ref<kxDNS> dns = kxDNS::Create();
  dns->TimeOut(5);
  LookupTarget target;
  dns->DNS(u"far.test", &target);
  int ended_on = 0;
  for (int tick = 1; tick <= 10 && ended_on == 0; ++tick) {
    PumpFor(200);
    TickAndRun();
    if (!target.outcomes.empty()) ended_on = tick;
  }
  EXPECT_EQ(ended_on, 6);
  EXPECT_EQ(target.outcomes, std::vector<std::string>{"error 10060"});
  PumpFor(500);
  EXPECT_EQ(target.outcomes.size(), 1u);
}

}  // namespace
}  // namespace KorvexLib
