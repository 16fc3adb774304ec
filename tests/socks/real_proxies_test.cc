// SOCKS4 and SOCKS5 through real proxies started on loopback by the tests: dante (with
// and without user name/password, against a throwaway system account), microsocks
// (with and without -u/-P) and OpenSSH's dynamic forwarding. CONNECT to an echo server
// with data both ways, 64 MiB arriving intact each way, BIND where the proxy has it, and the
// failures each proxy really gives: a wrong password, a refused destination, a proxy
// that is not there. Names only the proxy can resolve (SOCKSRemoteDNS), the proxy in a
// mount namespace with a hosts file of its own. A proxy that cannot be started fails the
// test; nothing is skipped.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "socks/socks_fixture.h"
#include "support/dnsmasq_server.h"
#include "support/proxies.h"

namespace KorvexLib {
namespace {

using testing::ElementsAre;
using testing::StartsWith;
using Kind = SocksProxy::Kind;

// A proxy of `kind` and, for dante's username method, the account it checks.
struct RunningProxy {
  std::unique_ptr<SystemUser> account;
  std::unique_ptr<SocksProxy> proxy;
  std::string user;
  std::string password;
};

constexpr const char* kMicrosocksUser = "kxuser";
constexpr const char* kMicrosocksPassword = "kx-proxy-pass";

// Starts the proxy; a failure to start is a failure of the test that needs it.
void Start(Kind kind, bool password, RunningProxy* running) {
  std::string error;
  SocksProxy::Options options;
  options.kind = kind;
  options.require_password = password;
  if (password && kind == Kind::kDante) {
    running->account = SystemUser::Create(&error);
    ASSERT_TRUE(running->account) << error;
    options.user = running->account->name();
    options.password = running->account->password();
  } else if (password) {
    options.user = kMicrosocksUser;
    options.password = kMicrosocksPassword;
  }
  running->user = options.user;
  running->password = options.password;
  running->proxy = SocksProxy::Start(options, &error);
  ASSERT_TRUE(running->proxy) << error;
}

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

struct ProxyCase {
  const char* name;
  Kind kind;
  bool password;
  int32_t version;
};

std::string CaseName(const testing::TestParamInfo<ProxyCase>& info) { return info.param.name; }

class RealProxy : public SocksTest, public testing::WithParamInterface<ProxyCase> {
 protected:
  // Sets `client` up for this proxy, with the account's user name and password when the
  // proxy asks for them.
  void Configure(RecordedClient& client, const RunningProxy& running, int32_t method) {
    const ProxyCase& c = GetParam();
    client.UseProxy(running.proxy->port(), c.version, method);
    client.socket->SOCKSTimeout(0);  // dante takes up to 32 ms to check a password
    if (c.password) {
      client.socket->SOCKSUserName(Wide(running.user));
      client.socket->SOCKSPassWord(Wide(running.password));
    }
  }
  std::string Log(const RunningProxy& running) const {
    return running.proxy ? "; proxy log: " + running.proxy->LogText() : "";
  }
};

// --- CONNECT ----------------------------------------------------------------------------

class RealConnect : public RealProxy {};

// The destination speaks first, so its greeting may share a segment with the proxy's
// reply; then what the client sends comes back through the proxy.
TEST_P(RealConnect, ReachesTheEchoServerAndExchangesDataBothWays) {
  RunningProxy running;
  ASSERT_NO_FATAL_FAILURE(Start(GetParam().kind, GetParam().password, &running));
  const std::string greeting = "220 echo.test ready\r\n";
  EchoServer echo(greeting);
  ASSERT_NE(echo.port(), 0);
  RecordedClient client;
  Configure(client, running, SOCKSConnect);
  ASSERT_EQ(client.socket->wsOpen(u"127.0.0.1", echo.port()), 1);
  ASSERT_TRUE(PumpUntil([&] { return client.data.size() >= greeting.size(); }))
      << testing::PrintToString(client.events) << Log(running);
  EXPECT_EQ(client.data, greeting);
  ASSERT_GE(client.events.size(), 4u);
  EXPECT_THAT(std::vector<std::string>(client.events.begin(), client.events.begin() + 4),
              ElementsAre("StateChanged 6", "StateChanged 11", "StateChanged 7",
                          StartsWith("Opened 127.0.0.1 " + std::to_string(echo.port()) + " ")));
  EXPECT_TRUE(client.errors.empty()) << testing::PrintToString(client.events);
  EXPECT_EQ(client.socket->RemoteIP(), u"127.0.0.1");
  EXPECT_EQ(client.socket->RemotePort(), echo.port());
  EXPECT_EQ(client.socket->LocalPeer(), client.socket->SOCKSSeenIP());
  EXPECT_EQ(client.socket->LocalPort(), client.socket->SOCKSSeenPort());
  const std::string message = "through the proxy and back";
  ASSERT_EQ(client.socket->wsSend(Variant(std::u16string(message.begin(), message.end()))),
            static_cast<int32_t>(message.size()));
  ASSERT_TRUE(PumpUntil([&] { return client.data.size() >= greeting.size() + message.size(); }))
      << Log(running);
  EXPECT_EQ(client.data, greeting + message);
  EXPECT_EQ(echo.connections(), 1);
  client.socket->wsClose();
}

constexpr uint64_t kBulkBytes = uint64_t{64} << 20;
constexpr int kBulkLimitMs = 90000;

// 64 MiB from the client through the proxy to a sink: every byte, in order, with the
// checksum of what was sent.
TEST_P(RealConnect, CarriesSixtyFourMebibytesToTheDestinationIntact) {
  constexpr std::size_t kChunk = 256 * 1024;
  RunningProxy running;
  ASSERT_NO_FATAL_FAILURE(Start(GetParam().kind, GetParam().password, &running));
  StreamServer sink(StreamServer::Mode::kSink, kBulkBytes);
  ASSERT_NE(sink.port(), 0);
  std::vector<uint8_t> chunk(kChunk);
  uint64_t sent_sum = kFnvBasis;

  RecordedClient client;
  Configure(client, running, SOCKSConnect);
  ASSERT_EQ(client.socket->wsOpen(u"127.0.0.1", sink.port()), 1);
  ASSERT_TRUE(PumpUntil([&] { return client.Saw("Opened") || client.Saw("StateChanged 0"); }))
      << Log(running);
  ASSERT_TRUE(client.Saw("Opened")) << testing::PrintToString(client.events) << Log(running);
  uint64_t sent = 0;
  bool blocked = false;
  const uint64_t until = MonotonicMs() + kBulkLimitMs;
  while (sent < kBulkBytes && client.socket->State() == Sck_Connected && MonotonicMs() < until) {
    // Send while the socket takes bytes; after a would-block, FD_WRITE says when again.
    while (sent < kBulkBytes && (!blocked || client.socket->IsWriteable() != kFalse)) {
      const std::size_t length =
          static_cast<std::size_t>(std::min<uint64_t>(kChunk, kBulkBytes - sent));
      for (std::size_t i = 0; i < length; ++i) chunk[i] = StreamByte(sent + i);
      const int32_t n =
          client.socket->wsSend(Variant(), SendNormal, chunk.data(), static_cast<int32_t>(length));
      blocked = n <= 0;
      if (blocked) break;
      sent_sum = Fnv1a(sent_sum, chunk.data(), static_cast<std::size_t>(n));
      sent += static_cast<uint64_t>(n);
    }
    PumpOnce(5);
  }
  EXPECT_EQ(sent, kBulkBytes) << Log(running);
  // The close still delivers what the kernel holds; the proxy passes the end on.
  client.socket->wsClose();
  EXPECT_TRUE(PumpUntil([&] { return sink.done(); }, 30000)) << Log(running);
  EXPECT_EQ(sink.count(), kBulkBytes);
  EXPECT_EQ(sink.first_wrong(), -1) << "the first byte that differs";
  EXPECT_EQ(sink.checksum(), sent_sum);
  EXPECT_TRUE(client.errors.empty()) << testing::PrintToString(client.events);
}

// 64 MiB from a source behind the proxy to the client, through DataRead.
TEST_P(RealConnect, CarriesSixtyFourMebibytesFromTheDestinationIntact) {
  RunningProxy running;
  ASSERT_NO_FATAL_FAILURE(Start(GetParam().kind, GetParam().password, &running));
  StreamServer source(StreamServer::Mode::kSource, kBulkBytes);
  ASSERT_NE(source.port(), 0);
  RecordedClient client;
  Configure(client, running, SOCKSConnect);
  uint64_t received = 0;
  int64_t first_wrong = -1;
  uint64_t received_sum = kFnvBasis;
  client.socket->Events().DataRead = [&](int32_t n, kxSocketReadDataEnum, intptr_t,
                                         SafeArray& array, VariantBool) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(array.bytes().data());
    for (int32_t i = 0; i < n && first_wrong < 0; ++i) {
      if (bytes[i] != StreamByte(received + static_cast<uint64_t>(i))) {
        first_wrong = static_cast<int64_t>(received) + i;
      }
    }
    received_sum = Fnv1a(received_sum, bytes, static_cast<std::size_t>(n));
    received += static_cast<uint64_t>(n);
  };
  ASSERT_EQ(client.socket->wsOpen(u"127.0.0.1", source.port()), 1);
  ASSERT_TRUE(
      PumpUntil([&] { return client.Saw("Closed") || client.Saw("StateChanged 0"); }, kBulkLimitMs))
      << Log(running);
  EXPECT_TRUE(client.Saw("Opened")) << testing::PrintToString(client.events);
  EXPECT_TRUE(source.done());
  EXPECT_EQ(received, kBulkBytes) << Log(running);
  EXPECT_EQ(first_wrong, -1) << "the first byte that differs";
  EXPECT_EQ(received_sum, source.checksum());
  EXPECT_TRUE(client.errors.empty()) << testing::PrintToString(client.events);
}

const ProxyCase kConnectCases[] = {
    {"Dante4", Kind::kDante, false, SOCKS_V4},
    {"Dante5", Kind::kDante, false, SOCKS_V5},
    {"Dante5Password", Kind::kDante, true, SOCKS_V5},
    {"Microsocks5", Kind::kMicrosocks, false, SOCKS_V5},
    {"Microsocks5Password", Kind::kMicrosocks, true, SOCKS_V5},
    // ssh -D grants a SOCKS4 CONNECT with port 0.
    {"Ssh4", Kind::kSsh, false, SOCKS_V4},
    {"Ssh5", Kind::kSsh, false, SOCKS_V5},
};
INSTANTIATE_TEST_SUITE_P(Proxies, RealConnect, testing::ValuesIn(kConnectCases), CaseName);

// --- Failures the proxies really give -------------------------------------------------------

struct FailureCase {
  const char* name;
  Kind kind;
  bool password;
  int32_t version;
  enum class What { kWrongPassword, kRefusedDestination, kSocks4Offered } what;
  int32_t code;
};

class RealFailure : public SocksTest, public testing::WithParamInterface<FailureCase> {};
using What = FailureCase::What;

TEST_P(RealFailure, EndsWithTheProxysAnswer) {
  const FailureCase& c = GetParam();
  RunningProxy running;
  ASSERT_NO_FATAL_FAILURE(Start(c.kind, c.password, &running));
  EchoServer echo;
  const uint16_t closed_port = UnusedLoopbackPort();
  RecordedClient client;
  client.UseProxy(running.proxy->port(), c.version);
  client.socket->SOCKSTimeout(0);
  if (c.password) {
    client.socket->SOCKSUserName(Wide(running.user));
    client.socket->SOCKSPassWord(Wide(
        c.what == FailureCase::What::kWrongPassword ? running.password + "x" : running.password));
  }
  const uint16_t port =
      c.what == FailureCase::What::kRefusedDestination ? closed_port : echo.port();
  ASSERT_EQ(client.socket->wsOpen(u"127.0.0.1", port), 1);
  ASSERT_TRUE(PumpUntil([&] { return client.Saw("StateChanged 0") || client.Saw("Opened"); }))
      << testing::PrintToString(client.events) << running.proxy->LogText();
  ExpectFailedSession(client, c.code);
  EXPECT_EQ(echo.connections(), 0);
  ExpectNothingLeft();
  // The same object at once through the same proxy, to a destination it reaches.
  if (c.what != What::kSocks4Offered) {
    client.events.clear();
    client.socket->SOCKSPassWord(Wide(running.password));
    ASSERT_EQ(client.socket->wsOpen(u"127.0.0.1", echo.port()), 1);
    EXPECT_TRUE(PumpUntil([&] { return client.Saw("Opened"); }))
        << testing::PrintToString(client.events);
    client.socket->wsClose();
  }
}

const FailureCase kFailureCases[] = {
    {"Dante5WrongPassword", Kind::kDante, true, SOCKS_V5, What::kWrongPassword, 10388},
    {"Microsocks5WrongPassword", Kind::kMicrosocks, true, SOCKS_V5, What::kWrongPassword, 10388},
    // dante answers 5b (91) and resets; the reply is read before the reset.
    {"Dante4RefusedDestination", Kind::kDante, false, SOCKS_V4, What::kRefusedDestination, 10374},
    {"Dante5RefusedDestination", Kind::kDante, false, SOCKS_V5, What::kRefusedDestination, 10396},
    {"Microsocks5RefusedDestination", Kind::kMicrosocks, false, SOCKS_V5, What::kRefusedDestination,
     10396},
    // ssh -D closes without a reply.
    {"Ssh4RefusedDestination", Kind::kSsh, false, SOCKS_V4, What::kRefusedDestination, 10371},
    {"Ssh5RefusedDestination", Kind::kSsh, false, SOCKS_V5, What::kRefusedDestination, 10406},
    // With the username method dante refuses every SOCKS4 request.
    {"Dante4WithUsernameMethod", Kind::kDante, true, SOCKS_V4, What::kSocks4Offered, 10374},
    // microsocks answers SOCKS4 with a SOCKS5 refusal: 2 bytes, not a SOCKS4 reply.
    {"Microsocks4", Kind::kMicrosocks, false, SOCKS_V4, What::kSocks4Offered, 10369},
};
INSTANTIATE_TEST_SUITE_P(Proxies, RealFailure, testing::ValuesIn(kFailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

class RealProxyGone : public RealProxy {};

// The proxy was there and has stopped: its port refuses the connection.
TEST_P(RealProxyGone, Gives10365) {
  RunningProxy running;
  ASSERT_NO_FATAL_FAILURE(Start(GetParam().kind, GetParam().password, &running));
  RecordedClient client;
  Configure(client, running, SOCKSConnect);
  running.proxy.reset();
  ASSERT_EQ(client.socket->wsOpen(u"127.0.0.1", 80), 1);
  ASSERT_TRUE(PumpUntil([&] { return client.Saw("StateChanged 0"); }));
  ExpectFailedSession(client, 10365, false);
  ExpectNothingLeft();
}

const ProxyCase kGoneCases[] = {
    {"Dante", Kind::kDante, false, SOCKS_V5},
    {"Microsocks", Kind::kMicrosocks, false, SOCKS_V5},
    {"Ssh", Kind::kSsh, false, SOCKS_V4},
};
INSTANTIATE_TEST_SUITE_P(Proxies, RealProxyGone, testing::ValuesIn(kGoneCases), CaseName);

// --- BIND -------------------------------------------------------------------------------

class RealBind : public RealProxy {};

// The proxy binds a port and says where; the test's own second socket connects there,
// the second reply names it, and data goes both ways between the two.
TEST_P(RealBind, AcceptsTheRemoteHostAndExchangesData) {
  RunningProxy running;
  ASSERT_NO_FATAL_FAILURE(Start(GetParam().kind, GetParam().password, &running));
  RecordedClient client;
  Configure(client, running, SOCKSBind);
  // dante takes a remote host from the address the request names, on any port.
  ASSERT_EQ(client.socket->wsOpen(u"127.0.0.1", 1), 1);
  ASSERT_TRUE(PumpUntil([&] { return client.Saw("Binded") || client.Saw("StateChanged 0"); }))
      << testing::PrintToString(client.events) << Log(running);
  ASSERT_TRUE(client.Saw("Binded")) << testing::PrintToString(client.events) << Log(running);
  EXPECT_EQ(client.socket->State(), SOCKS_Listening);
  ASSERT_EQ(client.socket->SOCKSBindedIP(), u"127.0.0.1");
  const int bound_port = client.socket->SOCKSBindedPort();
  ASSERT_GT(bound_port, 0);
  EXPECT_EQ(client.events.back(), "Binded " + std::to_string(bound_port) + " True");

  PeerConnection remote = PeerConnection::Connect(bound_port);
  ASSERT_TRUE(remote.valid());
  ASSERT_TRUE(PumpUntil([&] { return client.Saw("Opened") || client.Saw("StateChanged 0"); }))
      << testing::PrintToString(client.events) << Log(running);
  EXPECT_THAT(client.events, ElementsAre("StateChanged 6", "StateChanged 11", "StateChanged 12",
                                         "Binded " + std::to_string(bound_port) + " True",
                                         "StateChanged 7", "Opened 127.0.0.1 1 \"\" 0 False"));
  EXPECT_EQ(client.socket->SOCKSIndirectHost(), u"127.0.0.1");
  EXPECT_EQ(client.socket->SOCKSIndirectPort(), remote.local_port());

  ASSERT_TRUE(remote.SendAll("from the remote host"));
  ASSERT_TRUE(PumpUntil([&] { return client.data == "from the remote host"; })) << client.data;
  ASSERT_EQ(client.socket->wsSend(Variant(u"to the remote host")), 18);
  EXPECT_EQ(remote.Receive(18), "to the remote host");
  client.socket->wsClose();
  EXPECT_TRUE(remote.SeesEndOfStream());
}

const ProxyCase kBindCases[] = {
    {"Dante4", Kind::kDante, false, SOCKS_V4},
    {"Dante5", Kind::kDante, false, SOCKS_V5},
    {"Dante5Password", Kind::kDante, true, SOCKS_V5},
};
INSTANTIATE_TEST_SUITE_P(Proxies, RealBind, testing::ValuesIn(kBindCases), CaseName);

struct BindRefusedCase {
  const char* name;
  Kind kind;
  int32_t version;
  int32_t code;
};

class RealBindRefused : public SocksTest, public testing::WithParamInterface<BindRefusedCase> {};

TEST_P(RealBindRefused, EndsWithTheProxysAnswer) {
  const BindRefusedCase& c = GetParam();
  RunningProxy running;
  ASSERT_NO_FATAL_FAILURE(Start(c.kind, false, &running));
  RecordedClient client;
  client.UseProxy(running.proxy->port(), c.version, SOCKSBind);
  client.socket->SOCKSTimeout(0);
  ASSERT_EQ(client.socket->wsOpen(u"127.0.0.1", 1), 1);
  ASSERT_TRUE(PumpUntil([&] { return client.Saw("StateChanged 0"); }))
      << testing::PrintToString(client.events) << running.proxy->LogText();
  ExpectFailedSession(client, c.code);
  ExpectNothingLeft();
}

const BindRefusedCase kBindRefusedCases[] = {
    // REP 7, command not supported.
    {"Microsocks5", Kind::kMicrosocks, SOCKS_V5, 10398},
    // ssh -D closes the connection.
    {"Ssh4", Kind::kSsh, SOCKS_V4, 10371},
    {"Ssh5", Kind::kSsh, SOCKS_V5, 10406},
};
INSTANTIATE_TEST_SUITE_P(Proxies, RealBindRefused, testing::ValuesIn(kBindRefusedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Names the proxy resolves ------------------------------------------------------------

constexpr char16_t kProxyOnlyName[] = u"only-the-proxy-knows.test";

struct RemoteDnsCase {
  const char* name;
  Kind kind;
  int32_t version;
  int32_t code;  // 0: the proxy resolves the name and connects
};

class RealRemoteDns : public SocksTest, public testing::WithParamInterface<RemoteDnsCase> {
 protected:
  void SetUp() override {
    SocksTest::SetUp();
    // The client's own resolver: a dnsmasq that knows no such name and logs every query,
    // so the local look-up fails at once (never reaching the machine's configured
    // servers) and the log shows whether it was asked.
    DnsmasqConfig config;
    config.log_queries = true;
    std::string error;
    dns_ = DnsmasqServer::Start(config, &error);
    ASSERT_TRUE(dns_) << error;
    ASSERT_EQ(SetDnsServersForThread(dns_->ServerText()), 0);
  }
  void TearDown() override {
    SetDnsServersForThread("");
    SocksTest::TearDown();
  }
  std::unique_ptr<DnsmasqServer> dns_;
};

TEST_P(RealRemoteDns, OnlyTheProxyResolvesTheName) {
  const RemoteDnsCase& c = GetParam();
  SocksProxy::Options options;
  options.kind = c.kind;
  options.private_hosts = {"127.0.0.1 only-the-proxy-knows.test"};
  std::string error;
  std::unique_ptr<SocksProxy> proxy = SocksProxy::Start(options, &error);
  ASSERT_TRUE(proxy) << error;
  const std::string greeting = "220 only the proxy knows me\r\n";
  EchoServer echo(greeting);
  ASSERT_NE(echo.port(), 0);

  RecordedClient client;
  client.UseProxy(proxy->port(), c.version);
  client.socket->SOCKSTimeout(0);
  client.socket->Events().DNSLookUpStarted = [&](const std::u16string& host, VariantBool) {
    client.Record("DNSLookUpStarted " + Utf8(host));
  };
  // Without the setting the name is looked up here, and this machine does not know it.
  EXPECT_EQ(client.socket->wsOpen(kProxyOnlyName, echo.port()), 0);
  ASSERT_TRUE(PumpUntil([&] { return client.Saw("Error"); }))
      << testing::PrintToString(client.events);
  EXPECT_THAT(client.events, ElementsAre("DNSLookUpStarted only-the-proxy-knows.test",
                                         "StateChanged 4", "Error 11001 Host not found"));
  EXPECT_THAT(dns_->LogText(), testing::HasSubstr("only-the-proxy-knows.test"));
  client.socket->wsClose();

  // With it, the proxy gets the name, and only the proxy can resolve it.
  const std::string log_before = dns_->LogText();
  client.events.clear();
  client.errors.clear();
  client.socket->SOCKSRemoteDNS(kTrue);
  ASSERT_EQ(client.socket->wsOpen(kProxyOnlyName, echo.port()), 1);
  if (c.code != 0) {
    ASSERT_TRUE(PumpUntil([&] { return client.Saw("StateChanged 0") || client.Saw("Opened"); }))
        << testing::PrintToString(client.events) << proxy->LogText();
    ExpectFailedSession(client, c.code);
    EXPECT_EQ(echo.connections(), 0);
    ExpectNothingLeft();
    return;
  }
  ASSERT_TRUE(PumpUntil([&] { return client.data.size() >= greeting.size(); }))
      << testing::PrintToString(client.events) << proxy->LogText();
  EXPECT_EQ(client.data, greeting);
  ASSERT_GE(client.events.size(), 4u);
  const std::string opened = "Opened only-the-proxy-knows.test " + std::to_string(echo.port());
  EXPECT_THAT(
      std::vector<std::string>(client.events.begin(), client.events.begin() + 4),
      ElementsAre("StateChanged 6", "StateChanged 11", "StateChanged 7", StartsWith(opened + " ")));
  EXPECT_EQ(client.socket->RemoteIP(), kProxyOnlyName);
  const std::string message = "named and carried";
  ASSERT_EQ(client.socket->wsSend(Variant(std::u16string(message.begin(), message.end()))),
            static_cast<int32_t>(message.size()));
  ASSERT_TRUE(PumpUntil([&] { return client.data.size() >= greeting.size() + message.size(); }))
      << proxy->LogText();
  EXPECT_EQ(client.data, greeting + message);
  EXPECT_EQ(echo.connections(), 1);
  EXPECT_TRUE(client.errors.empty()) << testing::PrintToString(client.events);
  EXPECT_EQ(dns_->LogText(), log_before) << "nothing more was asked of the local resolver";
  client.socket->wsClose();
}

const RemoteDnsCase kRemoteDnsCases[] = {
    {"Dante5", Kind::kDante, SOCKS_V5, 0},
    {"Microsocks5", Kind::kMicrosocks, SOCKS_V5, 0},
    {"Ssh4a", Kind::kSsh, SOCKS_V4, 0},
    {"Ssh5", Kind::kSsh, SOCKS_V5, 0},
    // dante has no SOCKS4a: it refuses the request with 5b (91).
    {"Dante4a", Kind::kDante, SOCKS_V4, 10374},
};
INSTANTIATE_TEST_SUITE_P(Proxies, RealRemoteDns, testing::ValuesIn(kRemoteDnsCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace KorvexLib
