// Slow links: a client 50 ms (give or take 10) from everything each way reaches a host by
// name and moves a stream both ways intact, directly and through dante with a password,
// with a connection time-out that must not fire; and a proxy one second away each way,
// whose every answer takes two, runs into a short negotiation allowance on time and gets
// through with a longer one.
#include "net/net_fixture.h"

namespace KorvexLib {
namespace {

using testing::ElementsAre;
using testing::StartsWith;

constexpr uint64_t kEchoedBytes = uint64_t{16} << 20;
constexpr int kStreamLimitMs = 120000;

class DelayedLink : public NetTest {
 protected:
  // Host 0 (the client) 50 ± 10 ms from the bridge each way, host 1 right on it.
  void SetUp() override {
    NetTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(MakeBed({{50, 10}, {}}));
    RoundTrip trip = MeasureAndReport();
    ASSERT_GT(trip.samples, 0) << bed_->LogText();
    // Each way at least 40 ms: the delay is really there before anything relies on it.
    EXPECT_GE(trip.min_ms, 80.0);
  }

  // Opens, sends the stream through the echo service and checks what comes back. The
  // tick runs as its timer would, so a connection time-out that should not fire would.
  void EchoTheStream(RecordedClient& client, const std::u16string& host) {
    StreamCheck check;
    check.Attach(client);
    client.socket->UseByteCount(kTrue);
    RealTimeTicks ticks;
    client.socket->wsOpen(host, kBedEchoPort);
    ASSERT_TRUE(PumpTicking(ticks, [&] { return client.Saw("Opened") || client.Saw("StateChanged 0"); },
                            20000));
    ASSERT_TRUE(client.Saw("Opened")) << testing::PrintToString(client.events) << bed_->LogText();
    const int ticks_to_open = ticks.sent();
    StreamSend send;
    const bool done =
        send.Run(client, kEchoedBytes, ticks, [&] { return check.received >= kEchoedBytes; },
                 kStreamLimitMs);
    std::printf("[ bed      ] opened after %d ticks; %llu bytes echoed in %d reads, %d ticks\n",
                ticks_to_open, static_cast<unsigned long long>(check.received), check.reads,
                ticks.sent());
    EXPECT_TRUE(done) << testing::PrintToString(client.events);
    EXPECT_EQ(send.sent, kEchoedBytes);
    // The DataRead sizes add up to what went out, and to the socket's own count.
    EXPECT_EQ(check.received, kEchoedBytes);
    EXPECT_EQ(static_cast<uint64_t>(client.socket->BytesReceived()), check.received);
    EXPECT_EQ(static_cast<uint64_t>(client.socket->BytesSent()), send.sent);
    EXPECT_EQ(check.first_wrong, -1) << "the first byte that differs";
    EXPECT_EQ(check.checksum, send.checksum);
    // The connection stays up past the tick its time-out would have fired on, had it not
    // stopped at Opened.
    EXPECT_TRUE(PumpTicking(ticks, [&] { return ticks.sent() >= 5; }, 10000));
    EXPECT_TRUE(client.errors.empty()) << testing::PrintToString(client.events);
    EXPECT_EQ(client.socket->State(), Sck_Connected);
    client.socket->wsClose();
  }
};

TEST_F(DelayedLink, ByNameOpensBeforeTheTimeOutAndEchoesTheStreamIntact) {
  std::string error;
  ASSERT_TRUE(StartBedDnsmasq(*bed_, 1, {NetBed::Address(1) + " echo.test"}, &error)) << error;
  ASSERT_EQ(SetDnsServersForThread(NetBed::Address(1) + ":53"), 0);
  RecordedClient client;
  // Without a negotiation allowance the connection time-out counts from the first tick.
  client.socket->SOCKSTimeout(0);
  client.socket->ConnectionTimeout(3);
  ASSERT_NO_FATAL_FAILURE(EchoTheStream(client, u"echo.test"));
  EXPECT_EQ(client.socket->RemoteIP(), U16(NetBed::Address(1)));
}

TEST_F(DelayedLink, Socks5WithPasswordThroughDanteCarriesTheStreamIntact) {
  std::string error;
  std::unique_ptr<SystemUser> user = SystemUser::Create(&error);
  ASSERT_TRUE(user) << error;
  ASSERT_TRUE(StartBedDante(*bed_, 1, user.get(), &error)) << error;
  RecordedClient client;
  client.UseProxy(kBedSocksPort, SOCKS_V5);
  client.socket->SOCKSHost(U16(NetBed::Address(1)));
  client.socket->SOCKSUserName(U16(user->name()));
  client.socket->SOCKSPassWord(U16(user->password()));
  client.socket->ConnectionTimeout(3);
  ASSERT_NO_FATAL_FAILURE(EchoTheStream(client, U16(NetBed::Address(1))));
  EXPECT_THAT(std::vector<std::string>(client.events.begin(), client.events.begin() + 3),
              ElementsAre("StateChanged 6", "StateChanged 11", "StateChanged 7"));
}

// --- A proxy whose every answer takes two seconds ------------------------------------------

struct SlowProxyCase {
  const char* name;
  int32_t socks_timeout;
  bool opens;
};

class SlowProxy : public NetTest, public testing::WithParamInterface<SlowProxyCase> {};

// The proxy host is one second from the bridge each way, so taking the connection, each
// answer and the grant each take two. The tick is played from half a second after the
// open, once a second, so no tick falls where the network's own timing is uncertain: the
// proxy connection normally comes up between the 2nd and 3rd tick, its first answer
// between the 4th and 5th.
TEST_P(SlowProxy, NegotiationAllowanceDecides) {
  const SlowProxyCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(MakeBed({{}, {}, {1000, 0}}));
  BedStreamPeer proxy_host_echo(*bed_, 2, BedStreamPeer::Mode::kEcho);
  ASSERT_TRUE(proxy_host_echo.listening());
  RoundTrip trip = MeasureAndReport(2, 3);
  ASSERT_GT(trip.samples, 0) << bed_->LogText();
  EXPECT_GE(trip.min_ms, 1900.0);
  std::string error;
  ASSERT_TRUE(StartBedDante(*bed_, 2, nullptr, &error)) << error;

  RecordedClient client;
  client.UseProxy(kBedSocksPort, SOCKS_V5);
  client.socket->SOCKSHost(U16(NetBed::Address(2)));
  client.socket->SOCKSTimeout(c.socks_timeout);
  client.socket->ConnectionTimeout(3);
  const uint64_t opened_at = MonotonicMs();
  uint64_t proxy_took_it_ms = 0;
  int ticks_sent = 0;
  int ticks_before_proxy_took_it = -1;
  client.on_event = [&](const std::string& line) {
    if (line != "StateChanged 11") return;
    proxy_took_it_ms = MonotonicMs() - opened_at;
    ticks_before_proxy_took_it = ticks_sent;
  };
  client.socket->wsOpen(U16(NetBed::Address(1)), kBedEchoPort);
  PumpFor(500);
  int fired_on = 0;
  for (int tick = 1; tick <= 20 && client.errors.empty() && !client.Saw("Opened"); ++tick) {
    TickAndRun();
    ticks_sent = tick;
    if (!client.errors.empty()) fired_on = tick;
    PumpFor(1000);
  }
  std::printf("[ bed      ] the proxy took the connection after %llu ms and %d ticks\n",
              static_cast<unsigned long long>(proxy_took_it_ms), ticks_before_proxy_took_it);
  EXPECT_GE(proxy_took_it_ms, 1900u);
  if (!c.opens) {
    // The allowance of one tick was spent while connecting: the first tick of the
    // negotiation ends it, two seconds before the proxy could have answered.
    EXPECT_GE(ticks_before_proxy_took_it, c.socks_timeout);
    EXPECT_EQ(fired_on, ticks_before_proxy_took_it + 1);
    ExpectFailedSession(client, 10367);
    ExpectNothingLeft();
    return;
  }
  ASSERT_TRUE(client.Saw("Opened")) << testing::PrintToString(client.events) << bed_->LogText();
  EXPECT_TRUE(client.errors.empty()) << testing::PrintToString(client.events);
  const std::string line = "two seconds each way";
  ASSERT_EQ(client.socket->wsSend(Variant(U16(line))), static_cast<int32_t>(line.size()));
  EXPECT_TRUE(PumpUntil([&] { return client.data.size() >= line.size(); }, 10000));
  EXPECT_EQ(client.data, line);
  EXPECT_THAT(client.events, testing::Contains(StartsWith("Opened " + NetBed::Address(1))));
  client.socket->wsClose();
}

const SlowProxyCase kSlowProxyCases[] = {
    {"OneTickRunsOutOnTime", 1, false},
    {"TenTicksGetThrough", 10, true},
};
INSTANTIATE_TEST_SUITE_P(Allowances, SlowProxy, testing::ValuesIn(kSlowProxyCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace KorvexLib
