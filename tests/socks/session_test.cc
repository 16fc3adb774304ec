// The proxy session around either exchange: the SOCKS settings with their
// clamps and locks, the diversion of wsOpen (and when it does not happen), the
// look-up of the proxy's name and its cache, a proxy that refuses or never
// takes the connection, and destinations given by name.
#include <memory>

#include "socks/socks_fixture.h"
#include "support/dnsmasq_server.h"

namespace KorvexLib {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::StartsWith;

class Session : public SocksTest {
protected:
  // A dnsmasq on loopback that the thread's look-ups ask: proxy.test and
  // dest.test are 127.0.0.1, blocked.test is 0.0.0.0 (as blocking resolvers
  // answer), every other name in .test does not exist.
  void UseTestDns() {
    DnsmasqConfig config;
    config.hosts_lines = {"127.0.0.1 proxy.test", "127.0.0.1 dest.test",
                          "0.0.0.0 blocked.test"};
    std::string error;
    dns_ = DnsmasqServer::Start(config, &error);
    ASSERT_TRUE(dns_) << error;
    ASSERT_EQ(SetDnsServersForThread(dns_->ServerText()), 0);
  }
  std::unique_ptr<DnsmasqServer> dns_;
};

// --- Settings
// ---------------------------------------------------------------------------

TEST_F(Session, SettingsStartAtTheirDefaults) {
  Ref<kxSocket> socket = kxSocket::Create();
  EXPECT_EQ(socket->UseSOCKS(), kFalse);
  EXPECT_EQ(socket->SOCKSHost(), u"");
  EXPECT_EQ(socket->SOCKSHostIP(), u"");
  EXPECT_EQ(socket->SOCKSPort(), 0);
  EXPECT_EQ(socket->SOCKSProtocol(), SOCKS_V4);
  EXPECT_EQ(socket->SOCKSMethod(), SOCKSConnect);
  EXPECT_EQ(socket->SOCKSTimeout(), 50);
  EXPECT_EQ(socket->SOCKSUserName(), u"");
  EXPECT_EQ(socket->SOCKSPassWord(), u"");
}

struct NumberLetCase {
  const char *name;
  void (kxSocket::*let)(int32_t);
  int32_t (kxSocket::*get)() const;
  int32_t value;
  int32_t reads;
};

class NumberLet : public SocksTest,
                  public testing::WithParamInterface<NumberLetCase> {};

TEST_P(NumberLet, ReadsBackClampedOrAsGiven) {
  const NumberLetCase &c = GetParam();
  Ref<kxSocket> socket = kxSocket::Create();
  ((*socket).*c.let)(c.value);
  EXPECT_EQ(((*socket).*c.get)(), c.reads);
}

const NumberLetCase kNumberLetCases[] = {
    {"PortBelowOneIsOne", &kxSocket::SOCKSPort, &kxSocket::SOCKSPort, -5, 1},
    {"PortZeroIsOne", &kxSocket::SOCKSPort, &kxSocket::SOCKSPort, 0, 1},
    {"PortAbove65535Is65535", &kxSocket::SOCKSPort, &kxSocket::SOCKSPort, 65561,
     65535},
    {"PortAsGiven", &kxSocket::SOCKSPort, &kxSocket::SOCKSPort, 1080, 1080},
    {"NegativeTimeoutIsZero", &kxSocket::SOCKSTimeout, &kxSocket::SOCKSTimeout,
     -3, 0},
    {"ProtocolIsNotRangeChecked", &kxSocket::SOCKSProtocol,
     &kxSocket::SOCKSProtocol, 3, 3},
    {"MethodIsNotRangeChecked", &kxSocket::SOCKSMethod, &kxSocket::SOCKSMethod,
     0, 0},
};
INSTANTIATE_TEST_SUITE_P(Lets, NumberLet, testing::ValuesIn(kNumberLetCases),
                         [](const auto &info) {
                           return std::string(info.param.name);
                         });

TEST_F(Session, DottedProxyHostIsItsOwnAddressAndANameWaitsForTheOpen) {
  Ref<kxSocket> socket = kxSocket::Create();
  socket->SOCKSHost(u"10.1.2.3");
  EXPECT_EQ(socket->SOCKSHostIP(), u"10.1.2.3");
  socket->SOCKSHost(u"proxy.test");
  EXPECT_EQ(socket->SOCKSHost(), u"proxy.test");
  EXPECT_EQ(socket->SOCKSHostIP(), u"");
}

// While a session runs, and while the proxied connection lasts, the settings
// stay as they are; only SOCKSTimeout is taken. After the close every let is
// taken again.
TEST_F(Session, SettingsAreLockedWhileASessionRunsOrLasts) {
  ScriptedProxy proxy(GrantedConnectScript(SOCKS_V5));
  RecordedClient client;
  client.UseProxy(proxy.port(), SOCKS_V5);
  kxSocket &s = *client.socket;
  auto try_every_let = [&] {
    s.UseSOCKS(kFalse);
    s.SOCKSHost(u"10.9.9.9");
    s.SOCKSPort(9);
    s.SOCKSProtocol(SOCKS_V4);
    s.SOCKSMethod(SOCKSBind);
    s.SOCKSUserName(u"someone");
    s.SOCKSPassWord(u"pw");
  };
  auto expect_unchanged = [&] {
    EXPECT_EQ(s.UseSOCKS(), kTrue);
    EXPECT_EQ(s.SOCKSHost(), u"127.0.0.1");
    EXPECT_EQ(s.SOCKSHostIP(), u"127.0.0.1");
    EXPECT_EQ(s.SOCKSPort(), proxy.port());
    EXPECT_EQ(s.SOCKSProtocol(), SOCKS_V5);
    EXPECT_EQ(s.SOCKSMethod(), SOCKSConnect);
    EXPECT_EQ(s.SOCKSUserName(), u"");
    EXPECT_EQ(s.SOCKSPassWord(), u"");
  };
  client.on_event = [&](const std::string &line) {
    if (line == "StateChanged 11")
      try_every_let();
  };
  ASSERT_EQ(s.wsOpen(u"127.0.0.1", 80), 1);
  try_every_let(); // connecting to the proxy
  expect_unchanged();
  s.SOCKSTimeout(7);
  EXPECT_EQ(s.SOCKSTimeout(), 7);
  ASSERT_TRUE(PumpUntil([&] { return client.Saw("Opened"); }))
      << testing::PrintToString(client.events);
  expect_unchanged();
  try_every_let(); // the proxied connection
  expect_unchanged();
  s.wsClose();
  try_every_let();
  EXPECT_EQ(s.UseSOCKS(), kFalse);
  EXPECT_EQ(s.SOCKSHost(), u"10.9.9.9");
  EXPECT_EQ(s.SOCKSPort(), 9);
  EXPECT_EQ(s.SOCKSProtocol(), SOCKS_V4);
  EXPECT_EQ(s.SOCKSMethod(), SOCKSBind);
  EXPECT_EQ(s.SOCKSUserName(), u"someone");
  EXPECT_EQ(s.SOCKSPassWord(), u"pw");
}

TEST_F(Session, UseSocksIsIgnoredWhileTheSocketHasAHandle) {
  RecordedClient client;
  ASSERT_NE(client.socket->wsBindListen(0), -1);
  client.socket->UseSOCKS(kTrue);
  EXPECT_EQ(client.socket->UseSOCKS(), kFalse);
  client.socket->wsClose();
  client.socket->UseSOCKS(kTrue);
  EXPECT_EQ(client.socket->UseSOCKS(), kTrue);
}

// UseSOCKS holding another non-zero value than -1 (a late-bound client may pass
// 1) counts as true, and reads back as it was set.
TEST_F(Session, UseSocksOfOneCountsAsTrue) {
  ScriptedProxy proxy(GrantedConnectScript(SOCKS_V5));
  RecordedClient client;
  client.UseProxy(proxy.port(), SOCKS_V5);
  client.socket->UseSOCKS(1);
  EXPECT_EQ(client.socket->UseSOCKS(), 1);
  ASSERT_EQ(client.socket->wsOpen(u"127.0.0.1", 8080), 1);
  ASSERT_TRUE(PumpUntil([&] { return client.Saw("Opened"); }))
      << testing::PrintToString(client.events);
  EXPECT_EQ(client.events.back(),
            "Opened 127.0.0.1 8080 \"127.0.0.1\" 80 False");
  EXPECT_EQ(Hex(proxy.received()),
            Hex(Bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, 0x1f, 0x90})));
  EXPECT_EQ(client.socket->UseSOCKS(), 1);
  client.socket->wsClose();
}

// A socket that went through a proxy before and then adopts a connection from a
// listener reports the connection's own peer, not the old proxy target: the
// proxy's branch of connection handling belongs to a session set up for that
// connection.
TEST_F(Session, AdoptedConnectionReportsItsOwnPeerNotAnOldProxyTarget) {
  ScriptedProxy proxy(GrantedConnectScript(SOCKS_V4));
  RecordedClient server;
  server.UseProxy(proxy.port(), SOCKS_V4);
  ASSERT_EQ(server.socket->wsOpen(u"127.0.0.9", 4000), 1);
  ASSERT_TRUE(PumpUntil([&] { return server.Saw("Opened"); }));
  server.socket->wsClose();
  ASSERT_EQ(server.socket->UseSOCKS(), kTrue);
  server.events.clear();

  RecordedClient listener;
  listener.socket->Events().AcceptConnection = [&](const std::u16string &,
                                                   int32_t, int32_t id) {
    server.socket->wsAccept(id);
  };
  const int32_t port = listener.socket->wsBindListen(0);
  ASSERT_GT(port, 0);
  PeerConnection peer = PeerConnection::Connect(port);
  ASSERT_TRUE(peer.valid());
  ASSERT_TRUE(PumpUntil([&] { return server.Saw("Opened"); }))
      << testing::PrintToString(server.events);
  EXPECT_EQ(server.events.back(),
            "Opened 127.0.0.1 " + std::to_string(peer.local_port()) +
                " \"127.0.0.1\" " + std::to_string(port) + " True");
  EXPECT_EQ(server.socket->RemotePort(), peer.local_port());
  server.socket->wsClose();
  listener.socket->wsClose();
}

// --- When the open is not diverted
// ----------------------------------------------------------

struct DirectCase {
  const char *name;
  const char16_t *host;
  bool set_port;
};

class NotDiverted : public SocksTest,
                    public testing::WithParamInterface<DirectCase> {};

// Without a proxy host or port the open goes straight to the destination, and
// UseSOCKS says so.
TEST_P(NotDiverted, ConnectsDirectlyAndClearsUseSocks) {
  const DirectCase &c = GetParam();
  PeerListener listener;
  RecordedClient client;
  client.socket->UseSOCKS(kTrue);
  client.socket->SOCKSHost(c.host);
  if (c.set_port)
    client.socket->SOCKSPort(1080);
  ASSERT_EQ(client.socket->wsOpen(u"127.0.0.1", listener.port()), 1);
  EXPECT_EQ(client.socket->UseSOCKS(), kFalse);
  ASSERT_TRUE(PumpUntil([&] { return client.Saw("Opened"); }));
  EXPECT_THAT(client.events,
              ElementsAre("StateChanged 6", "StateChanged 7",
                          StartsWith("Opened 127.0.0.1 " +
                                     std::to_string(listener.port()))));
  PeerConnection peer = listener.Accept();
  EXPECT_TRUE(peer.valid());
  client.socket->wsClose();
}

const DirectCase kDirectCases[] = {
    {"PortNeverSet", u"127.0.0.1", false},
    {"HostEmpty", u"", true},
};
INSTANTIATE_TEST_SUITE_P(Settings, NotDiverted, testing::ValuesIn(kDirectCases),
                         [](const auto &info) {
                           return std::string(info.param.name);
                         });

TEST_F(Session, UdpOpenClearsUseSocksAndOpensDirectly) {
  PeerUdp peer;
  RecordedClient client;
  client.socket->Protocol(sck_UDP);
  client.UseProxy(1080, SOCKS_V5);
  ASSERT_EQ(client.socket->wsOpen(u"127.0.0.1", peer.port()), 1);
  EXPECT_EQ(client.socket->UseSOCKS(), kFalse);
  EXPECT_EQ(client.socket->State(), Sck_Open);
  client.socket->wsClose();
}

// --- The connection to the proxy
// ----------------------------------------------------------

TEST_F(Session, ProxyNotListeningGives10365) {
  RecordedClient client;
  client.UseProxy(static_cast<uint16_t>(UnusedPort()), SOCKS_V5);
  ASSERT_EQ(client.socket->wsOpen(u"127.0.0.1", 80), 1);
  ASSERT_TRUE(PumpUntil([&] { return client.Saw("StateChanged 0"); }));
  ExpectFailedSession(client, 10365, false);
  EXPECT_EQ(client.errors.front().second, "Unable to connect to proxy host");
  ExpectNothingLeft();
  ExpectOpensAgain(client, SOCKS_V5);
}

struct ProxyConnectTimeoutCase {
  const char *name;
  int32_t socks_timeout;
  int32_t connection_timeout;
  int fires_on_tick;
};

class ProxyConnectTimeout
    : public SocksTest,
      public testing::WithParamInterface<ProxyConnectTimeoutCase> {};

// A proxy whose backlog is full never takes the connection: on the first tick
// after SOCKSTimeout plus ConnectionTimeout ticks the socket gives up with
// 10366. Twice on the same object, so the first close has cleared the marks the
// second count needs.
TEST_P(ProxyConnectTimeout, GivesUpOnTheTickBothBudgetsGive) {
  const ProxyConnectTimeoutCase &c = GetParam();
  constexpr int kTickLimit = 60;
  PeerListener full(1);
  PeerConnection first = PeerConnection::Connect(full.port());
  PeerConnection second = PeerConnection::Connect(full.port());
  ASSERT_TRUE(first.valid() && second.valid());
  RecordedClient client;
  client.UseProxy(static_cast<uint16_t>(full.port()), SOCKS_V5);
  client.socket->SOCKSTimeout(c.socks_timeout);
  client.socket->ConnectionTimeout(c.connection_timeout);
  for (int round = 1; round <= 2; ++round) {
    client.events.clear();
    client.errors.clear();
    ASSERT_EQ(client.socket->wsOpen(u"127.0.0.1", 80), 1);
    PumpFor(20);
    int fired = 0;
    for (int tick = 1; tick <= kTickLimit && fired == 0; ++tick) {
      TickAndRun();
      if (!client.errors.empty())
        fired = tick;
    }
    EXPECT_EQ(fired, c.fires_on_tick) << "round " << round;
    if (c.fires_on_tick == 0) {
      EXPECT_EQ(client.socket->State(), Sck_Connecting);
      client.socket->wsClose();
      break;
    }
    ExpectFailedSession(client, 10366, false);
    EXPECT_EQ(client.errors.front().second,
              "Connection to proxy host timed out");
    ExpectNothingLeft();
  }
  if (c.fires_on_tick != 0)
    ExpectOpensAgain(client, SOCKS_V5);
}

const ProxyConnectTimeoutCase kProxyConnectTimeoutCases[] = {
    {"BothBudgets", 2, 3, 6},
    {"ConnectionBudgetOnly", 0, 2, 3},
    {"DefaultNegotiationBudget", 50, 1, 52},
    {"NoConnectionBudget", 2, 0, 0},
};
INSTANTIATE_TEST_SUITE_P(Cases, ProxyConnectTimeout,
                         testing::ValuesIn(kProxyConnectTimeoutCases),
                         [](const auto &info) {
                           return std::string(info.param.name);
                         });

// A proxy that took longer to take the connection than the whole budget: the
// budget is spent while connecting, so the first tick once the negotiation has
// begun ends it.
TEST_F(Session, BudgetSpentWhileConnectingEndsTheNegotiationAtItsFirstTick) {
  PeerListener full(1);
  PeerConnection first = PeerConnection::Connect(full.port());
  PeerConnection second = PeerConnection::Connect(full.port());
  ASSERT_TRUE(first.valid() && second.valid());
  RecordedClient client;
  client.UseProxy(static_cast<uint16_t>(full.port()), SOCKS_V5);
  client.socket->SOCKSTimeout(2);
  client.socket->ConnectionTimeout(10);
  ASSERT_EQ(client.socket->wsOpen(u"127.0.0.1", 80), 1);
  for (int tick = 0; tick < 4; ++tick)
    TickAndRun();
  ASSERT_EQ(client.socket->State(), Sck_Connecting);
  // Room in the backlog: the client's next SYN is taken.
  PeerConnection taken = full.Accept(5000, false);
  ASSERT_TRUE(taken.valid());
  ASSERT_TRUE(PumpUntil(
      [&] { return client.socket->State() == SOCKS_Connected; }, 10000));
  EXPECT_TRUE(client.errors.empty());
  TickAndRun();
  EXPECT_THAT(
      client.events,
      ElementsAre(
          "StateChanged 6", "StateChanged 11",
          "Error 10367 Allowed time for sub-negotiation/connection has been "
          "reached",
          "StateChanged 8", "StateChanged 0"));
  ExpectNothingLeft();
}

// With neither budget the session is not timed at all: the first tick ends the
// socket's tick subscription, and the negotiation waits as long as the proxy
// does.
TEST_F(Session, WithoutBudgetsTheFirstTickEndsTheSubscription) {
  ScriptedProxy proxy({Expect(3)});
  RecordedClient client;
  client.UseProxy(proxy.port(), SOCKS_V5);
  client.socket->SOCKSTimeout(0);
  client.socket->ConnectionTimeout(0);
  ASSERT_EQ(client.socket->wsOpen(u"127.0.0.1", 80), 1);
  ASSERT_TRUE(PumpUntil([&] { return proxy.done(); }));
  auto subscribed = [&] { return !PropKeys("obj#").empty(); };
  EXPECT_TRUE(subscribed());
  TickAndRun();
  EXPECT_FALSE(subscribed());
  for (int tick = 0; tick < 20; ++tick)
    TickAndRun();
  EXPECT_TRUE(client.errors.empty());
  EXPECT_EQ(client.socket->State(), SOCKS_Connected);
  client.socket->wsClose();
}

struct EarlyCloseCase {
  const char *name;
  int32_t version;
  std::vector<std::string> expected;
};

class EarlyClose : public SocksTest,
                   public testing::WithParamInterface<EarlyCloseCase> {};

// The proxy connection ends before it was ever up (the notification comes while
// the socket still connects): SOCKS5 says so with 10403, SOCKS4 reports
// nothing; both close.
TEST_P(EarlyClose, BeforeTheProxyTookTheConnection) {
  const EarlyCloseCase &c = GetParam();
  PeerListener full(1);
  PeerConnection first = PeerConnection::Connect(full.port());
  PeerConnection second = PeerConnection::Connect(full.port());
  ASSERT_TRUE(first.valid() && second.valid());
  RecordedClient client;
  client.UseProxy(static_cast<uint16_t>(full.port()), c.version);
  ASSERT_EQ(client.socket->wsOpen(u"127.0.0.1", 80), 1);
  PumpFor(20);
  ASSERT_EQ(client.socket->State(), Sck_Connecting);
  window_->Post(WM_SOCKSEVENT, client.socket->SocketHandle(),
                MakeSelectLParam(FD_CLOSE, 0));
  ASSERT_TRUE(PumpUntil([&] { return client.Saw("StateChanged 0"); }));
  EXPECT_THAT(client.events, testing::ElementsAreArray(c.expected));
  ExpectNothingLeft();
}

const EarlyCloseCase kEarlyCloseCases[] = {
    {"Socks5",
     SOCKS_V5,
     {"StateChanged 6",
      "Error 10403 SOCKS5 closed the connection whilst requesting supported "
      "methods",
      "StateChanged 8", "StateChanged 0"}},
    {"Socks4",
     SOCKS_V4,
     {"StateChanged 6", "StateChanged 8", "StateChanged 0"}},
};
INSTANTIATE_TEST_SUITE_P(Versions, EarlyClose,
                         testing::ValuesIn(kEarlyCloseCases),
                         [](const auto &info) {
                           return std::string(info.param.name);
                         });

// A time-out posted for the wait on the proxy connection that comes after the
// proxy took it is not a failure of the session.
TEST_F(Session, LateProxyConnectTimeoutIsIgnored) {
  ScriptedProxy proxy({Expect(3)});
  RecordedClient client;
  client.UseProxy(proxy.port(), SOCKS_V5);
  ASSERT_EQ(client.socket->wsOpen(u"127.0.0.1", 80), 1);
  ASSERT_TRUE(PumpUntil([&] { return proxy.done(); }));
  window_->Post(WM_SOCKSEVENT, client.socket->SocketHandle(),
                MakeSelectLParam(FD_CLOSE, 10366));
  PumpFor(50);
  EXPECT_TRUE(client.errors.empty());
  EXPECT_EQ(client.socket->State(), SOCKS_Connected);
  EXPECT_EQ(client.socket->StateDescription(), u"");
  client.socket->wsClose();
}

// --- Names
// ------------------------------------------------------------------------------

// The proxy's name is looked up at the first open and kept: the second open
// needs no look-up and connects at once (wsOpen returns 1, not 0).
TEST_F(Session, ProxyNameIsLookedUpOnceAndKept) {
  UseTestDns();
  RecordedClient client;
  for (int round = 1; round <= 2; ++round) {
    ScriptedProxy proxy(GrantedConnectScript(SOCKS_V4));
    client.events.clear();
    client.socket->UseSOCKS(kTrue);
    client.socket->SOCKSPort(proxy.port());
    // The same text again keeps the address found at the first open.
    client.socket->SOCKSHost(u"proxy.test");
    EXPECT_EQ(client.socket->SOCKSHostIP(), round == 1 ? u"" : u"127.0.0.1");
    EXPECT_EQ(client.socket->wsOpen(u"127.0.0.1", 80), round == 1 ? 0 : 1);
    ASSERT_TRUE(PumpUntil([&] { return client.Saw("Opened"); }))
        << testing::PrintToString(client.events);
    EXPECT_EQ(client.socket->SOCKSHostIP(), u"127.0.0.1");
    std::vector<testing::Matcher<std::string>> expected = {
        "StateChanged 6", "StateChanged 11", "StateChanged 7",
        StartsWith("Opened 127.0.0.1 80 ")};
    // The socket made before the look-up is closed by the open that follows it.
    if (round == 1)
      expected.insert(expected.begin(), {"StateChanged 8", "StateChanged 0"});
    EXPECT_THAT(client.events, ElementsAreArray(expected));
    client.socket->wsClose();
  }
}

// A proxy name that does not resolve: 10364, nothing else; no state change, and
// the socket made for the attempt waits for the next open or the close.
TEST_F(Session, UnresolvableProxyNameGives10364AndNoStateChange) {
  UseTestDns();
  RecordedClient client;
  client.UseProxy(1080, SOCKS_V5);
  client.socket->SOCKSHost(u"nosuch.test");
  EXPECT_EQ(client.socket->wsOpen(u"127.0.0.1", 80), 0);
  ASSERT_TRUE(PumpUntil([&] { return !client.errors.empty(); }));
  PumpFor(50);
  EXPECT_THAT(client.events,
              ElementsAre("Error 10364 Unable to resolve proxy hostname"));
  EXPECT_EQ(client.socket->State(), Sck_Closed);
  EXPECT_NE(client.socket->SocketHandle(), -1);
  client.socket->wsClose();
  EXPECT_EQ(client.socket->SocketHandle(), -1);
}

// A proxy name that resolves to 0.0.0.0 has no address to connect to: it is
// reported as a name that did not resolve, once, and not looked up again and
// again.
TEST_F(Session, ProxyNameResolvingToZeroGives10364Once) {
  UseTestDns();
  RecordedClient client;
  client.UseProxy(1080, SOCKS_V5);
  client.socket->SOCKSHost(u"blocked.test");
  EXPECT_EQ(client.socket->wsOpen(u"127.0.0.1", 80), 0);
  ASSERT_TRUE(PumpUntil([&] { return !client.errors.empty(); }))
      << client.events.size() << " events, no error";
  PumpFor(300);
  EXPECT_THAT(client.events,
              ElementsAre("Error 10364 Unable to resolve proxy hostname"));
  EXPECT_EQ(client.socket->SOCKSHostIP(), u"");
  EXPECT_EQ(client.socket->State(), Sck_Closed);
  client.socket->wsClose();
}

// A destination given by name is resolved here; the proxy only ever sees its
// address, also when the proxy's own name is looked up after it.
TEST_F(Session, DestinationNameReachesTheProxyAsItsAddress) {
  UseTestDns();
  for (const char16_t *proxy_host : {u"127.0.0.1", u"proxy.test"}) {
    ScriptedProxy proxy(
        {Expect(9), Answer(Bytes({0, 0x5a, 0, 0, 0, 0, 0, 0}))});
    RecordedClient client;
    client.UseProxy(proxy.port(), SOCKS_V4);
    client.socket->SOCKSHost(proxy_host);
    EXPECT_EQ(client.socket->wsOpen(u"dest.test", 8080), 0);
    ASSERT_TRUE(PumpUntil([&] { return client.Saw("Opened"); }))
        << testing::PrintToString(client.events);
    EXPECT_EQ(Hex(proxy.received()),
              Hex(Bytes({4, 1, 0x1f, 0x90, 127, 0, 0, 1, 0})));
    EXPECT_EQ(client.events.back(),
              "Opened 127.0.0.1 8080 \"0.0.0.0\" 0 False");
    client.socket->wsClose();
  }
}

// --- Calls from inside the session's own events
// -------------------------------------------

struct ReentryCase {
  const char *name;
  int32_t version;
  int32_t method;
  std::vector<ProxyStep> script;
  std::string event; // the event line (its start) inside which the client acts
  enum class Act { kClose, kReopen, kRelease } act;
  std::vector<std::string> expected; // every event line, in order
};

class Reentry : public SocksTest,
                public testing::WithParamInterface<ReentryCase> {};

// Whatever the client does from inside an event of the session, the session
// stops where it is and leaves what the client did in place: a close stays
// closed (nothing more goes to the proxy, no Opened), a new open runs to its
// own end, a release frees the socket.
TEST_P(Reentry, WhatTheClientDidStands) {
  const ReentryCase &c = GetParam();
  // A new open from inside the session's events goes to the same proxy: the
  // settings are still locked then.
  ScriptedProxy proxy(c.script, GrantedConnectScript(c.version));
  RecordedClient client;
  client.UseProxy(proxy.port(), c.version, c.method);
  bool acted = false;
  std::size_t received_when_acted = 0;
  client.on_event = [&](const std::string &line) {
    if (acted || line.rfind(c.event, 0) != 0)
      return;
    acted = true;
    received_when_acted = proxy.received().size();
    switch (c.act) {
    case ReentryCase::Act::kClose:
      client.socket->wsClose();
      break;
    case ReentryCase::Act::kReopen:
      EXPECT_EQ(client.socket->wsOpen(u"127.0.0.1", 80), 1);
      break;
    case ReentryCase::Act::kRelease:
      client.socket = nullptr;
      break;
    }
  };
  ASSERT_EQ(client.socket->wsOpen(u"127.0.0.1", 80), 1);
  ASSERT_TRUE(PumpUntil([&] { return acted; }))
      << testing::PrintToString(client.events);
  if (c.act == ReentryCase::Act::kReopen) {
    ASSERT_TRUE(PumpUntil([&] { return client.Saw("Opened"); }))
        << testing::PrintToString(client.events) << " " << proxy.failure();
  }
  PumpFor(300); // whatever the proxy still plays arrives
  EXPECT_THAT(client.events, testing::ElementsAreArray(c.expected));
  if (c.act == ReentryCase::Act::kClose) {
    EXPECT_EQ(proxy.received().size(), received_when_acted)
        << "nothing sent after the close";
    EXPECT_FALSE(proxy.done()) << "no second connection";
    EXPECT_EQ(client.socket->SocketHandle(), -1);
  }
  if (c.act == ReentryCase::Act::kReopen) {
    EXPECT_EQ(client.socket->State(), Sck_Connected);
  }
  if (client.socket)
    client.socket->wsClose();
}

using Act = ReentryCase::Act;
const ReentryCase kReentryCases[] = {
    {"Socks5CloseWhenTheNegotiationBegins",
     SOCKS_V5,
     SOCKSConnect,
     {Expect(3), Answer(Bytes({5, 0}))},
     "StateChanged 11",
     Act::kClose,
     {"StateChanged 6", "StateChanged 11", "StateChanged 8", "StateChanged 0"}},
    {"Socks4CloseWhenTheNegotiationBegins",
     SOCKS_V4,
     SOCKSConnect,
     {Pause(100), Answer(Bytes({0, 0x5a, 0, 0, 0, 0, 0, 0}))},
     "StateChanged 11",
     Act::kClose,
     {"StateChanged 6", "StateChanged 11", "StateChanged 8", "StateChanged 0"}},
    // The second reply is in the same segment as the first: a close inside
    // Binded wins.
    {"Socks5CloseInsideBinded",
     SOCKS_V5,
     SOCKSBind,
     {Expect(3), Answer(Bytes({5, 0})), Expect(10),
      Answer(Bytes({5, 0, 0, 1, 127, 0, 0, 1, 2, 3,
                    5, 0, 0, 1, 127, 0, 0, 5, 4, 0xd2}))},
     "Binded",
     Act::kClose,
     {"StateChanged 6", "StateChanged 11", "StateChanged 12", "Binded 515 True",
      "StateChanged 8", "StateChanged 0"}},
    {"Socks4CloseInsideBinded",
     SOCKS_V4,
     SOCKSBind,
     {Expect(9), Answer(Bytes({0, 0x5a, 2, 3, 127, 0, 0, 1, 0, 0x5a, 4, 0xd2,
                               127, 0, 0, 5}))},
     "Binded",
     Act::kClose,
     {"StateChanged 6", "StateChanged 11", "StateChanged 12", "Binded 515 True",
      "StateChanged 8", "StateChanged 0"}},
    {"Socks5ReopenInsideError",
     SOCKS_V5,
     SOCKSConnect,
     {Expect(3), Answer(Bytes({5, 0xff}))},
     "Error",
     Act::kReopen,
     {"StateChanged 6", "StateChanged 11",
      "Error 10383 SOCKS5 did not support any requested methods",
      "StateChanged 8", "StateChanged 0", "StateChanged 6", "StateChanged 11",
      "StateChanged 7", "Opened 127.0.0.1 80 \"127.0.0.1\" 80 False"}},
    {"Socks4ReopenInsideError",
     SOCKS_V4,
     SOCKSConnect,
     {Expect(9), Answer(Bytes({0, 0x5b, 0, 0, 0, 0, 0, 0}))},
     "Error",
     Act::kReopen,
     {"StateChanged 6", "StateChanged 11",
      "Error 10374 SOCKS4 rejected request/reported failure", "StateChanged 8",
      "StateChanged 0", "StateChanged 6", "StateChanged 11", "StateChanged 7",
      "Opened 127.0.0.1 80 \"127.0.0.1\" 80 False"}},
    // The proxy closes; the close reported with 10406 is still under way when
    // the client opens anew.
    {"Socks5ReopenInsideClosedError",
     SOCKS_V5,
     SOCKSConnect,
     {Expect(3), Answer(Bytes({5, 0})), Expect(10), Hangup()},
     "Error",
     Act::kReopen,
     {"StateChanged 6", "StateChanged 11",
      "Error 10406 SOCKS5 closed the connection before a SOCKS request could "
      "be made correctly",
      "StateChanged 8", "StateChanged 0", "StateChanged 6", "StateChanged 11",
      "StateChanged 7", "Opened 127.0.0.1 80 \"127.0.0.1\" 80 False"}},
    {"Socks5ReleaseInsideError",
     SOCKS_V5,
     SOCKSConnect,
     {Expect(3), Answer(Bytes({5, 1}))},
     "Error",
     Act::kRelease,
     {"StateChanged 6", "StateChanged 11",
      "Error 10384 SOCKS replied with an unknown method", "StateChanged 8",
      "StateChanged 0"}},
    {"Socks5ReleaseInsideBinded",
     SOCKS_V5,
     SOCKSBind,
     {Expect(3), Answer(Bytes({5, 0})), Expect(10),
      Answer(Bytes({5, 0, 0, 1, 127, 0, 0, 1, 2, 3}))},
     "Binded",
     Act::kRelease,
     {"StateChanged 6", "StateChanged 11", "StateChanged 12", "Binded 515 True",
      "StateChanged 8", "StateChanged 0"}},
};
INSTANTIATE_TEST_SUITE_P(Cases, Reentry, testing::ValuesIn(kReentryCases),
                         [](const auto &info) {
                           return std::string(info.param.name);
                         });

struct NestedReadCase {
  const char *name;
  int32_t version;
  std::vector<ProxyStep> script;
  int32_t code;
};

class NestedRead : public SocksTest,
                   public testing::WithParamInterface<NestedReadCase> {};

// A refusal with more bytes behind it, and a client that lets pending messages
// run from inside the Error: the bytes behind are not read as a further reply,
// and the session ends once, with one Error.
TEST_P(NestedRead, OneRefusalGivesOneError) {
  const NestedReadCase &c = GetParam();
  ScriptedProxy proxy(c.script);
  RecordedClient client;
  client.UseProxy(proxy.port(), c.version);
  client.on_event = [&](const std::string &line) {
    if (line.rfind("Error", 0) == 0)
      DoEvents();
  };
  ASSERT_EQ(client.socket->wsOpen(u"127.0.0.1", 80), 1);
  ASSERT_TRUE(PumpUntil([&] { return client.Saw("StateChanged 0"); }))
      << testing::PrintToString(client.events);
  PumpFor(100);
  ExpectFailedSession(client, c.code);
  ExpectNothingLeft();
}

const NestedReadCase kNestedReadCases[] = {
    {"Socks4",
     SOCKS_V4,
     {Expect(9),
      Answer(Bytes({0, 0x5b, 0, 0, 0, 0, 0, 0, 0, 0x5c, 0, 0, 0, 0, 0, 0}))},
     10374},
    {"Socks5",
     SOCKS_V5,
     {Expect(3), Answer(Bytes({5, 0})), Expect(10),
      Answer(
          Bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0, 5, 4, 0, 1, 0, 0, 0, 0, 0, 0}))},
     10396},
    {"Socks5MethodReply",
     SOCKS_V5,
     {Expect(3), Answer(Bytes({5, 0xff, 5, 0xff, 5, 0xff}))},
     10383},
};
INSTANTIATE_TEST_SUITE_P(Cases, NestedRead, testing::ValuesIn(kNestedReadCases),
                         [](const auto &info) {
                           return std::string(info.param.name);
                         });

} // namespace
} // namespace KorvexLib
