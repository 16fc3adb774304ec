// Names the proxy resolves (SOCKSRemoteDNS): against a scripted proxy, the exact SOCKS4a
// and SOCKS5 requests that carry a name, the names refused before anything is sent, the
// peer the socket then reports, the SOCKS5 replies that name their bound address by a
// name or an IPv6 address (whole, split, malformed, followed by data), and the setting's
// default, lock and the cases where the name is still looked up here.
#include <memory>

#include "socks/socks_fixture.h"
#include "support/dnsmasq_server.h"
#include "support/proxies.h"

namespace KorvexLib {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

constexpr char16_t kName[] = u"only-the-proxy-knows.test";

// The client also records the look-up events, which a name for the proxy must not raise.
struct NamingClient : RecordedClient {
  explicit NamingClient(uint16_t proxy_port, int32_t version, int32_t method = SOCKSConnect) {
    UseProxy(proxy_port, version, method);
    socket->SOCKSRemoteDNS(kTrue);
    socket->Events().DNSLookUpStarted = [this](const std::u16string& host, VariantBool) {
      Record("DNSLookUpStarted " + Utf8(host));
    };
    socket->Events().DNSLookUpDone = [this](const std::u16string& host, auto&&...) {
      Record("DNSLookUpDone " + Utf8(host));
    };
  }
};

std::string Text(const std::u16string& text) { return ToUtf8(text); }

// The name's bytes with its SOCKS5 length byte in front.
std::string Counted(const std::string& name) { return std::string(1, char(name.size())) + name; }

const std::string kName8 = "only-the-proxy-knows.test";
const std::vector<ProxyStep> kSocks5NoAuth = {Expect(3), Answer(Bytes({5, 0}))};

std::vector<ProxyStep> Then(std::vector<ProxyStep> script, const std::vector<ProxyStep>& more) {
  script.insert(script.end(), more.begin(), more.end());
  return script;
}

class RemoteDns : public SocksTest {};

// --- What goes to the proxy --------------------------------------------------------------

struct RequestCase {
  const char* name;
  int32_t version;
  int32_t method;
  std::u16string user;
  std::u16string destination;
  std::vector<ProxyStep> script;  // the proxy falls silent after it
  std::string bytes;              // everything the proxy must have received
};

class RemoteDnsRequest : public SocksTest, public testing::WithParamInterface<RequestCase> {};

TEST_P(RemoteDnsRequest, SendsTheNameAndLooksNothingUp) {
  const RequestCase& c = GetParam();
  ScriptedProxy proxy(c.script);
  NamingClient client(proxy.port(), c.version, c.method);
  client.socket->SOCKSUserName(c.user);
  ASSERT_EQ(client.socket->wsOpen(c.destination, 80), 1);
  ASSERT_TRUE(PumpUntil([&] { return proxy.done(); })) << proxy.failure();
  PumpFor(50);  // nothing more follows
  EXPECT_EQ(Hex(proxy.received()), Hex(c.bytes));
  EXPECT_EQ(proxy.failure(), "");
  EXPECT_THAT(client.events, ElementsAre("StateChanged 6", "StateChanged 11"));
  EXPECT_EQ(client.socket->State(), SOCKS_Connected);
  client.socket->wsClose();
  ExpectNothingLeft();
}

const std::string k255 = std::string(251, 'a') + ".net";

const RequestCase kRequestCases[] = {
    {"Socks4aConnect",
     SOCKS_V4,
     SOCKSConnect,
     u"",
     kName,
     {Expect(9 + 26)},
     Bytes({4, 1, 0, 80, 0, 0, 0, 1, 0}) + kName8 + std::string(1, '\0')},
    {"Socks4aWithUserId",
     SOCKS_V4,
     SOCKSConnect,
     u"abc",
     kName,
     {Expect(12 + 26)},
     Bytes({4, 1, 0, 80, 0, 0, 0, 1, 'a', 'b', 'c', 0}) + kName8 + std::string(1, '\0')},
    {"Socks4aBind",
     SOCKS_V4,
     SOCKSBind,
     u"",
     u"h",
     {Expect(11)},
     Bytes({4, 2, 0, 80, 0, 0, 0, 1, 0, 'h', 0})},
    {"Socks5Connect", SOCKS_V5, SOCKSConnect, u"", kName, Then(kSocks5NoAuth, {Expect(7 + 25)}),
     Bytes({5, 1, 0}) + Bytes({5, 1, 0, 3}) + Counted(kName8) + Bytes({0, 80})},
    {"Socks5Bind", SOCKS_V5, SOCKSBind, u"", kName, Then(kSocks5NoAuth, {Expect(7 + 25)}),
     Bytes({5, 1, 0}) + Bytes({5, 2, 0, 3}) + Counted(kName8) + Bytes({0, 80})},
    // The longest name a length byte can count, and the shortest.
    {"Socks5NameOf255Bytes", SOCKS_V5, SOCKSConnect, u"", std::u16string(k255.begin(), k255.end()),
     Then(kSocks5NoAuth, {Expect(7 + 255)}),
     Bytes({5, 1, 0}) + Bytes({5, 1, 0, 3, 255}) + k255 + Bytes({0, 80})},
    {"Socks5NameOfOneByte", SOCKS_V5, SOCKSConnect, u"", u"h", Then(kSocks5NoAuth, {Expect(8)}),
     Bytes({5, 1, 0}) + Bytes({5, 1, 0, 3, 1, 'h', 0, 80})},
    // Latin-1 letters go as their single byte; the name is trimmed of spaces.
    {"Socks5LatinName", SOCKS_V5, SOCKSConnect, u"", u"  caf\u00e9.test ",
     Then(kSocks5NoAuth, {Expect(7 + 9)}),
     Bytes({5, 1, 0}) +
         Bytes({5, 1, 0, 3, 9, 'c', 'a', 'f', 0xe9, '.', 't', 'e', 's', 't', 0, 80})},
    // A dotted address is still an address.
    {"Socks4DottedAddress",
     SOCKS_V4,
     SOCKSConnect,
     u"",
     u"192.168.1.20",
     {Expect(9)},
     Bytes({4, 1, 0, 80, 0xc0, 0xa8, 1, 0x14, 0})},
    {"Socks5DottedAddress", SOCKS_V5, SOCKSConnect, u"", u"192.168.1.20",
     Then(kSocks5NoAuth, {Expect(10)}),
     Bytes({5, 1, 0}) + Bytes({5, 1, 0, 1, 0xc0, 0xa8, 1, 0x14, 0, 80})},
};
INSTANTIATE_TEST_SUITE_P(Forms, RemoteDnsRequest, testing::ValuesIn(kRequestCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Names that cannot go ----------------------------------------------------------------

struct RefusedNameCase {
  const char* name;
  std::u16string destination;  // empty: wsOpen() falls back to RemotePeer "   "
};

std::u16string WithNul() {
  std::u16string name = u"name";
  name.push_back(u'\0');
  return name + u".test";
}

const RefusedNameCase kRefusedNames[] = {
    {"LongerThan255Bytes", std::u16string(256, u'a')},
    {"BlanksOnly", u""},
    {"HoldsANul", WithNul()},
    {"HoldsACharacterAboveFF", u"\u0100.test"},
};

class RemoteDnsRefusedName
    : public SocksTest,
      public testing::WithParamInterface<std::tuple<RefusedNameCase, int32_t>> {};

TEST_P(RemoteDnsRefusedName, IsRefusedBeforeAnythingIsSent) {
  const auto& [c, version] = GetParam();
  ScriptedProxy proxy({Expect(1)});  // fails, harmlessly, when nothing comes
  NamingClient client(proxy.port(), version);
  std::u16string destination = c.destination;
  if (destination.empty()) client.socket->RemotePeer(u"   ");
  ASSERT_EQ(client.socket->wsOpen(destination, 80), 1);
  ASSERT_TRUE(PumpUntil([&] { return client.Saw("StateChanged 0"); }))
      << testing::PrintToString(client.events);
  ExpectFailedSession(client, version == SOCKS_V4 ? 10368 : 10389);
  EXPECT_THAT(client.errors[0].second, HasSubstr(version == SOCKS_V4 ? "SOCKS4" : "SOCKS5"));
  PumpFor(50);
  EXPECT_EQ(proxy.received(), "") << "nothing reached the proxy";
  EXPECT_EQ(client.socket->RemotePeer(), destination.empty() ? u"   " : destination);
  ExpectNothingLeft();
  // The same object then opens through another proxy.
  ExpectOpensAgain(client, version);
}

INSTANTIATE_TEST_SUITE_P(Names, RemoteDnsRefusedName,
                         testing::Combine(testing::ValuesIn(kRefusedNames),
                                          testing::Values(SOCKS_V4, SOCKS_V5)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) == SOCKS_V4 ? "Socks4" : "Socks5");
                         });

// --- The peer the socket reports ----------------------------------------------------------

TEST_F(RemoteDns, OpenedAndTheAddressPropertiesNameTheDestinationByItsName) {
  for (int32_t version : {SOCKS_V4, SOCKS_V5}) {
    SCOPED_TRACE(version);
    ScriptedProxy proxy(
        version == SOCKS_V4
            ? std::vector<ProxyStep>{Expect(9 + 26), Answer(Bytes({0, 0x5a, 0, 0, 0, 0, 0, 0}))}
            : Then(kSocks5NoAuth,
                   {Expect(7 + 25), Answer(Bytes({5, 0, 0, 1, 10, 0, 0, 1, 0, 9}))}));
    NamingClient client(proxy.port(), version);
    ASSERT_EQ(client.socket->wsOpen(kName, 8080), 1);
    ASSERT_TRUE(PumpUntil([&] { return client.Saw("Opened") || client.Saw("StateChanged 0"); }))
        << testing::PrintToString(client.events);
    const std::string local = version == SOCKS_V4 ? "\"0.0.0.0\" 0" : "\"10.0.0.1\" 9";
    EXPECT_THAT(client.events,
                ElementsAre("StateChanged 6", "StateChanged 11", "StateChanged 7",
                            "Opened only-the-proxy-knows.test 8080 " + local + " False"));
    EXPECT_EQ(client.socket->RemoteIP(), kName);
    EXPECT_EQ(client.socket->RemotePeer(), kName);
    EXPECT_EQ(client.socket->RemotePort(), 8080);
    client.socket->wsClose();
  }
}

// The proxy's own name is still looked up here, once; the destination's is not.
TEST_F(RemoteDns, TheProxysOwnNameIsStillLookedUpHere) {
  DnsmasqConfig config;
  config.hosts_lines = {"127.0.0.1 proxy.test"};
  config.log_queries = true;
  std::string error;
  std::unique_ptr<DnsmasqServer> dns = DnsmasqServer::Start(config, &error);
  ASSERT_TRUE(dns) << error;
  ASSERT_EQ(SetDnsServersForThread(dns->ServerText()), 0);
  ScriptedProxy proxy(
      Then(kSocks5NoAuth, {Expect(7 + 25), Answer(Bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}))}));
  NamingClient client(proxy.port(), SOCKS_V5);
  client.socket->SOCKSHost(u"proxy.test");
  EXPECT_EQ(client.socket->wsOpen(kName, 80), 0) << "waits for the proxy's address";
  ASSERT_TRUE(PumpUntil([&] { return client.Saw("Opened") || client.Saw("Error"); }))
      << testing::PrintToString(client.events);
  EXPECT_EQ(client.socket->SOCKSHostIP(), u"127.0.0.1");
  // The socket made before the proxy's look-up is closed by the open that follows it.
  EXPECT_THAT(client.events,
              ElementsAre("StateChanged 8", "StateChanged 0", "StateChanged 6", "StateChanged 11",
                          "StateChanged 7", StartsWith("Opened only-the-proxy-knows.test 80 ")));
  EXPECT_THAT(dns->LogText(), HasSubstr("proxy.test"));
  EXPECT_THAT(dns->LogText(), Not(HasSubstr("only-the-proxy-knows"))) << "asked the proxy only";
  client.socket->wsClose();
  SetDnsServersForThread("");
}

// --- When the name is looked up here all the same ------------------------------------------

struct LookedUpHereCase {
  const char* name;
  bool use_socks;
  bool remote_dns;
  bool proxy_host;  // a proxy host is set (without one there is no proxy session)
};

class RemoteDnsLookedUpHere : public SocksTest,
                              public testing::WithParamInterface<LookedUpHereCase> {};

TEST_P(RemoteDnsLookedUpHere, WithoutAProxyThatTakesNames) {
  const LookedUpHereCase& c = GetParam();
  DnsmasqConfig config;
  std::string error;
  std::unique_ptr<DnsmasqServer> dns = DnsmasqServer::Start(config, &error);
  ASSERT_TRUE(dns) << error;
  ASSERT_EQ(SetDnsServersForThread(dns->ServerText()), 0);
  NamingClient client(UnusedLoopbackPort(), SOCKS_V5);
  client.socket->UseSOCKS(c.use_socks ? kTrue : kFalse);
  client.socket->SOCKSRemoteDNS(c.remote_dns ? kTrue : kFalse);
  if (!c.proxy_host) client.socket->SOCKSHost(u"");
  EXPECT_EQ(client.socket->wsOpen(kName, 80), 0);
  ASSERT_TRUE(PumpUntil([&] { return client.Saw("Error"); }))
      << testing::PrintToString(client.events);
  // The name does not exist for the local resolver.
  EXPECT_THAT(client.events, ElementsAre("DNSLookUpStarted only-the-proxy-knows.test",
                                         "StateChanged 4", "Error 11001 Host not found"));
  client.socket->wsClose();
  SetDnsServersForThread("");
}

const LookedUpHereCase kLookedUpHereCases[] = {
    {"SettingOff", true, false, true},
    {"NoUseSocks", false, true, true},
    {"NoProxyHost", true, true, false},
};
INSTANTIATE_TEST_SUITE_P(Settings, RemoteDnsLookedUpHere, testing::ValuesIn(kLookedUpHereCases),
                         [](const auto& info) { return std::string(info.param.name); });

// SocketChanged comes before the socket holds its handle, so the proxy can still be
// turned off there: the name is then looked up here and the connection made directly,
// never to the name taken for an address.
TEST_F(RemoteDns, ProxyTurnedOffInsideSocketChangedLooksTheNameUpHere) {
  DnsmasqConfig config;
  config.hosts_lines = {"127.0.0.1 only-the-proxy-knows.test"};
  std::string error;
  std::unique_ptr<DnsmasqServer> dns = DnsmasqServer::Start(config, &error);
  ASSERT_TRUE(dns) << error;
  ASSERT_EQ(SetDnsServersForThread(dns->ServerText()), 0);
  PeerListener destination;
  ScriptedProxy proxy({Expect(1)});
  NamingClient client(proxy.port(), SOCKS_V5);
  bool turned_off = false;
  client.socket->Events().SocketChanged = [&](int32_t, int32_t) {
    if (turned_off) return;
    turned_off = true;
    client.socket->UseSOCKS(kFalse);
  };
  EXPECT_EQ(client.socket->wsOpen(kName, destination.port()), 0);
  ASSERT_TRUE(PumpUntil([&] { return client.Saw("Opened") || client.Saw("Error"); }))
      << testing::PrintToString(client.events);
  EXPECT_EQ(client.events.front(), "DNSLookUpStarted only-the-proxy-knows.test");
  EXPECT_THAT(client.events.back(), StartsWith("Opened 127.0.0.1 "));
  client.socket->wsClose();
  SetDnsServersForThread("");
}

// --- The setting ---------------------------------------------------------------------------

TEST_F(RemoteDns, SettingIsOffByDefaultAndLockedWhileASessionRunsOrLasts) {
  EXPECT_EQ(kxSocket::Create()->SOCKSRemoteDNS(), kFalse);
  ScriptedProxy proxy(GrantedConnectScript(SOCKS_V5));
  NamingClient client(proxy.port(), SOCKS_V5);
  kxSocket& s = *client.socket;
  EXPECT_EQ(s.SOCKSRemoteDNS(), kTrue);
  client.on_event = [&](const std::string& line) {
    if (line == "StateChanged 11") s.SOCKSRemoteDNS(kFalse);
  };
  ASSERT_EQ(s.wsOpen(u"127.0.0.1", 80), 1);
  s.SOCKSRemoteDNS(kFalse);  // connecting to the proxy
  EXPECT_EQ(s.SOCKSRemoteDNS(), kTrue);
  ASSERT_TRUE(PumpUntil([&] { return client.Saw("Opened"); }))
      << testing::PrintToString(client.events);
  s.SOCKSRemoteDNS(kFalse);  // the proxied connection
  EXPECT_EQ(s.SOCKSRemoteDNS(), kTrue);
  s.wsClose();
  s.SOCKSRemoteDNS(kFalse);
  EXPECT_EQ(s.SOCKSRemoteDNS(), kFalse);
}

// --- Replies that name the bound address by a name or an IPv6 address ----------------------

struct ReplyCase {
  const char* name;
  std::vector<ProxyStep> answer;  // after the request
  int32_t code;                   // 0: Opened
  std::u16string seen_ip = {};
  int32_t seen_port = 0;
};

class RemoteDnsReply : public SocksTest, public testing::WithParamInterface<ReplyCase> {};

TEST_P(RemoteDnsReply, IsReadWholeAndTakenOrRefused) {
  const ReplyCase& c = GetParam();
  ScriptedProxy proxy(Then(Then(kSocks5NoAuth, {Expect(7 + 25)}), c.answer));
  NamingClient client(proxy.port(), SOCKS_V5);
  ASSERT_EQ(client.socket->wsOpen(kName, 80), 1);
  ASSERT_TRUE(PumpUntil([&] { return client.Saw("Opened") || client.Saw("StateChanged 0"); }))
      << testing::PrintToString(client.events);
  if (c.code == 0) {
    EXPECT_THAT(client.events, ElementsAre("StateChanged 6", "StateChanged 11", "StateChanged 7",
                                           StartsWith("Opened only-the-proxy-knows.test 80 ")));
    EXPECT_EQ(Text(client.socket->SOCKSSeenIP()), Text(c.seen_ip));
    EXPECT_EQ(client.socket->SOCKSSeenPort(), c.seen_port);
    EXPECT_EQ(client.socket->LocalPeer(), c.seen_ip);
    client.socket->wsClose();
  } else {
    ExpectFailedSession(client, c.code);
    ExpectNothingLeft();
  }
}

std::string NameReply(int rep, const std::string& name, int port_low = 80) {
  return Bytes({5, rep, 0, 3}) + Counted(name) + Bytes({0, port_low});
}
std::string Ipv6Reply(std::initializer_list<int> address, int rep = 0) {
  return Bytes({5, rep, 0, 4}) + Bytes(address) + Bytes({0x1f, 0x90});
}
const std::string kNameReply = NameReply(0, "proxy.example");
const std::string kV6Doc = Ipv6Reply({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});

const ReplyCase kReplyCases[] = {
    {"Name", {Answer(kNameReply)}, 0, u"proxy.example", 80},
    {"NameOfOneByte", {Answer(NameReply(0, "p", 7))}, 0, u"p", 7},
    {"NameOf255Bytes",
     {Answer(NameReply(0, k255))},
     0,
     std::u16string(k255.begin(), k255.end()),
     80},
    {"LatinName", {Answer(NameReply(0, "\xe9t\xe9"))}, 0, u"\u00e9t\u00e9", 80},
    // The usual text form: lower-case, the longest zero run shortened, v4-mapped dotted.
    {"Ipv6", {Answer(kV6Doc)}, 0, u"2001:db8::1", 8080},
    {"Ipv6Loopback",
     {Answer(Ipv6Reply({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}))},
     0,
     u"::1",
     8080},
    {"Ipv6AllZero",
     {Answer(Ipv6Reply({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}))},
     0,
     u"::",
     8080},
    {"Ipv6OneZeroGroupStays",
     {Answer(Ipv6Reply({0xfe, 0x80, 0, 0, 0xab, 0xcd, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5}))},
     0,
     u"fe80:0:abcd:1:2:3:4:5",
     8080},
    {"Ipv6MappedIpv4",
     {Answer(Ipv6Reply({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1}))},
     0,
     u"10.0.0.1",
     8080},
    {"Ipv4StillTaken", {Answer(Bytes({5, 0, 0, 1, 10, 0, 0, 1, 0, 80}))}, 0, u"10.0.0.1", 80},
    // Split anywhere, the reply waits for the rest.
    {"NameSplitInTheHead",
     {Answer(kNameReply.substr(0, 3)), Pause(150), Answer(kNameReply.substr(3))},
     0,
     u"proxy.example",
     80},
    {"NameSplitInTheName",
     {Answer(kNameReply.substr(0, 9)), Pause(150), Answer(kNameReply.substr(9))},
     0,
     u"proxy.example",
     80},
    {"Ipv6SplitTenAndTwelve",
     {Answer(kV6Doc.substr(0, 10)), Pause(150), Answer(kV6Doc.substr(10))},
     0,
     u"2001:db8::1",
     8080},
    {"Ipv4SplitFourAndSix",
     {Answer(Bytes({5, 0, 0, 1})), Pause(150), Answer(Bytes({10, 0, 0, 1, 0, 80}))},
     0,
     u"10.0.0.1",
     80},
    // Malformed.
    {"NameOfLengthZero", {Answer(Bytes({5, 0, 0, 3, 0, 0, 80}))}, 10390},
    {"UnknownAddressType", {Answer(Bytes({5, 0, 0, 2, 10, 0, 0, 1, 0, 80}))}, 10402},
    {"VersionFourBeforeTheName",
     {Answer(Bytes({4, 0, 0, 3}) + Counted("x") + Bytes({0, 80}))},
     10391},
    {"ReservedNotZero", {Answer(Bytes({5, 0, 1, 4}) + std::string(18, '\0'))}, 10401},
    // REP is read once the reply is whole.
    {"HostUnreachableWithAName", {Answer(NameReply(4, "proxy.example"))}, 10395},
    {"RefusedWithIpv6",
     {Answer(Ipv6Reply({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 5))},
     10396},
    // Cut short and closed: the proxy closed the connection before the reply was whole.
    {"NameCutShortThenClosed", {Answer(kNameReply.substr(0, 9)), Pause(50), Hangup()}, 10406},
    {"Ipv4OfNineBytesThenClosed",
     {Answer(Bytes({5, 0, 0, 1, 10, 0, 0, 1, 0})), Pause(50), Hangup()},
     10406},
};
INSTANTIATE_TEST_SUITE_P(Forms, RemoteDnsReply, testing::ValuesIn(kReplyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// What the destination sends first arrives behind the reply and reaches DataRead whole.
TEST_F(RemoteDns, DataRightBehindANamedReplyArrivesAfterOpened) {
  const std::string greeting = "SSH-2.0-OpenSSH_9.2\r\n";
  ScriptedProxy proxy(Then(kSocks5NoAuth, {Expect(7 + 25), Answer(kNameReply + greeting)}));
  NamingClient client(proxy.port(), SOCKS_V5);
  ASSERT_EQ(client.socket->wsOpen(kName, 22), 1);
  ASSERT_TRUE(PumpUntil([&] { return client.data.size() >= greeting.size(); }))
      << testing::PrintToString(client.events);
  EXPECT_EQ(client.data, greeting);
  EXPECT_EQ(client.socket->SOCKSSeenIP(), u"proxy.example");
  EXPECT_THAT(client.events, ElementsAre("StateChanged 6", "StateChanged 11", "StateChanged 7",
                                         StartsWith("Opened"), StartsWith("DataRead")));
  client.socket->wsClose();
}

// A BIND whose first reply names the proxy's side by name and whose second names the
// remote host by its IPv6 address, both in one segment.
TEST_F(RemoteDns, BindRepliesByNameAndIpv6) {
  ScriptedProxy proxy(Then(
      kSocks5NoAuth, {Expect(7 + 25), Answer(NameReply(0, "bound.example", 3) + kV6Doc + "hi")}));
  NamingClient client(proxy.port(), SOCKS_V5, SOCKSBind);
  ASSERT_EQ(client.socket->wsOpen(kName, 4000), 1);
  ASSERT_TRUE(PumpUntil([&] { return client.data == "hi" || client.Saw("StateChanged 0"); }))
      << testing::PrintToString(client.events);
  EXPECT_THAT(client.events,
              ElementsAre("StateChanged 6", "StateChanged 11", "StateChanged 12", "Binded 3 True",
                          "StateChanged 7", "Opened only-the-proxy-knows.test 4000 \"\" 0 False",
                          "DataRead 2"));
  EXPECT_EQ(client.socket->SOCKSBindedIP(), u"bound.example");
  EXPECT_EQ(client.socket->SOCKSBindedPort(), 3);
  EXPECT_EQ(client.socket->SOCKSIndirectHost(), u"2001:db8::1");
  EXPECT_EQ(client.socket->SOCKSIndirectPort(), 8080);
  client.socket->wsClose();
  EXPECT_EQ(client.socket->SOCKSBindedIP(), u"");
  EXPECT_EQ(client.socket->SOCKSIndirectHost(), u"");
}

// With the setting off nothing changes: a reply by name is still refused, whole or not.
TEST_F(RemoteDns, WithTheSettingOffANamedReplyIsStillRefused) {
  ScriptedProxy proxy(Then(kSocks5NoAuth, {Expect(10), Answer(kNameReply)}));
  NamingClient client(proxy.port(), SOCKS_V5);
  client.socket->SOCKSRemoteDNS(kFalse);
  ASSERT_EQ(client.socket->wsOpen(u"127.0.0.1", 80), 1);
  ASSERT_TRUE(PumpUntil([&] { return client.Saw("StateChanged 0"); }))
      << testing::PrintToString(client.events);
  ExpectFailedSession(client, 10402);
}

}  // namespace
}  // namespace KorvexLib
