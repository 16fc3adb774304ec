// SOCKS over IPv6: against a scripted proxy, the exact SOCKS5 requests for an IPv6
// destination (ATYP 4), the replies to them (whole, split, IPv4-typed, v4-mapped), and
// SOCKS4's refusal of an IPv6 destination before anything is sent; against dante,
// microsocks and ssh -D listening on ::1, a proxy at an IPv6 address carrying a CONNECT
// to an echo server on ::1 with data both ways.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "socks/socks_fixture.h"
#include "support/loopback.h"
#include "support/proxies.h"

namespace KorvexLib {
namespace {

using testing::ElementsAre;
using testing::StartsWith;
using Kind = SocksProxy::Kind;

std::string Text(const std::u16string& text) { return ToUtf8(text); }

const std::vector<ProxyStep> kSocks5NoAuth = {Expect(3), Answer(Bytes({5, 0}))};

std::vector<ProxyStep> Then(std::vector<ProxyStep> script, const std::vector<ProxyStep>& more) {
  script.insert(script.end(), more.begin(), more.end());
  return script;
}

const std::string kLoopback16 = Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
const std::string kDoc16 =
    Bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5});

// --- What goes to the proxy --------------------------------------------------------------

struct RequestCase {
  const char* name;
  int32_t method;
  bool remote_dns;
  std::u16string destination;
  std::string bytes;  // the request after the method exchange
};

class Ipv6Request : public SocksTest, public testing::WithParamInterface<RequestCase> {};

TEST_P(Ipv6Request, GoesAsAddressTypeFourWithSixteenBytes) {
  const RequestCase& c = GetParam();
  ScriptedProxy proxy(Then(kSocks5NoAuth, {Expect(c.bytes.size())}));
  RecordedClient client;
  client.UseProxy(proxy.port(), SOCKS_V5, c.method);
  client.socket->SOCKSRemoteDNS(c.remote_dns ? kTrue : kFalse);
  bool looked_up = false;
  client.socket->Events().DNSLookUpStarted = [&](auto&&...) { looked_up = true; };
  ASSERT_EQ(client.socket->wsOpen(c.destination, 80), 1);
  ASSERT_TRUE(PumpUntil([&] { return proxy.done(); })) << proxy.failure();
  PumpFor(50);  // nothing more follows
  EXPECT_EQ(Hex(proxy.received()), Hex(Bytes({5, 1, 0}) + c.bytes));
  EXPECT_FALSE(looked_up) << "an IPv6 address is never looked up";
  EXPECT_THAT(client.events, ElementsAre("StateChanged 6", "StateChanged 11"));
  client.socket->wsClose();
  ExpectNothingLeft();
}

const RequestCase kRequestCases[] = {
    {"Loopback", SOCKSConnect, false, u"::1", Bytes({5, 1, 0, 4}) + kLoopback16 + Bytes({0, 80})},
    {"Bracketed", SOCKSConnect, false, u"[2001:db8::5]",
     Bytes({5, 1, 0, 4}) + kDoc16 + Bytes({0, 80})},
    {"Bind", SOCKSBind, false, u"::1", Bytes({5, 2, 0, 4}) + kLoopback16 + Bytes({0, 80})},
    // A proxy that takes names still gets an address, not the text "::1".
    {"RemoteDnsStillAnAddress", SOCKSConnect, true, u"::1",
     Bytes({5, 1, 0, 4}) + kLoopback16 + Bytes({0, 80})},
    // The zone names an interface of this machine: the proxy gets the address alone.
    {"ZoneStaysHere", SOCKSConnect, false, u"fe80::1%lo",
     Bytes({5, 1, 0, 4, 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80})},
};
INSTANTIATE_TEST_SUITE_P(Cases, Ipv6Request, testing::ValuesIn(kRequestCases),
                         [](const auto& info) { return std::string(info.param.name); });

// SOCKS4 has no room for an IPv6 address: refused before the proxy gets a byte, where it
// once went out as the SOCKS4a name "::1".
TEST_F(SocksTest, Socks4RefusesAnIpv6DestinationBeforeSendingAnything) {
  for (bool remote_dns : {false, true}) {
    SCOPED_TRACE(remote_dns ? "SOCKSRemoteDNS" : "plain");
    ScriptedProxy proxy({Pause(300)});
    RecordedClient client;
    client.UseProxy(proxy.port(), SOCKS_V4);
    client.socket->SOCKSRemoteDNS(remote_dns ? kTrue : kFalse);
    ASSERT_EQ(client.socket->wsOpen(u"::1", 80), 1);
    ASSERT_TRUE(PumpUntil([&] { return client.Saw("StateChanged 0"); }))
        << testing::PrintToString(client.events);
    ExpectFailedSession(client, 10368);
    PumpFor(20);
    EXPECT_EQ(Hex(proxy.received()), "");
  }
  ExpectNothingLeft();
}

// --- The reply to an IPv6 destination -----------------------------------------------------

struct ReplyCase {
  const char* name;
  std::vector<ProxyStep> answer;  // after the request
  int32_t code;                   // 0: Opened
  std::u16string seen_ip = {};
  int32_t seen_port = 0;
};

class Ipv6Reply : public SocksTest, public testing::WithParamInterface<ReplyCase> {};

TEST_P(Ipv6Reply, IsReadWholeAndTakenOrRefused) {
  const ReplyCase& c = GetParam();
  ScriptedProxy proxy(Then(Then(kSocks5NoAuth, {Expect(22)}), c.answer));
  RecordedClient client;
  client.UseProxy(proxy.port(), SOCKS_V5);
  ASSERT_EQ(client.socket->wsOpen(u"::1", 80), 1);
  ASSERT_TRUE(PumpUntil([&] { return client.Saw("Opened") || client.Saw("StateChanged 0"); }))
      << testing::PrintToString(client.events);
  if (c.code == 0) {
    EXPECT_THAT(client.events, ElementsAre("StateChanged 6", "StateChanged 11", "StateChanged 7",
                                           StartsWith("Opened ::1 80 ")));
    EXPECT_EQ(Text(client.socket->SOCKSSeenIP()), Text(c.seen_ip));
    EXPECT_EQ(client.socket->SOCKSSeenPort(), c.seen_port);
    EXPECT_EQ(client.socket->RemoteIP(), u"::1");
    client.socket->wsClose();
  } else {
    ExpectFailedSession(client, c.code);
    ExpectNothingLeft();
  }
}

std::string V6Reply(const std::string& address16, int rep = 0) {
  return Bytes({5, rep, 0, 4}) + address16 + Bytes({0x1f, 0x90});
}
const std::string kDocReply = V6Reply(kDoc16);

const ReplyCase kReplyCases[] = {
    // dante answers in the destination's family.
    {"Ipv6", {Answer(kDocReply)}, 0, u"2001:db8::5", 8080},
    {"Ipv6SplitTenAndTwelve",
     {Answer(kDocReply.substr(0, 10)), Pause(150), Answer(kDocReply.substr(10))},
     0,
     u"2001:db8::5",
     8080},
    {"Ipv6SplitInTheHead",
     {Answer(kDocReply.substr(0, 3)), Pause(150), Answer(kDocReply.substr(3))},
     0,
     u"2001:db8::5",
     8080},
    {"Ipv6MappedIsDotted",
     {Answer(V6Reply(Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1})))},
     0,
     u"127.0.0.1",
     8080},
    // microsocks answers an IPv6 CONNECT with an IPv4-typed, all-zero address.
    {"Ipv4TypedZeros", {Answer(Bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}))}, 0, u"0.0.0.0", 0},
    {"Refused", {Answer(V6Reply(kDoc16, 5))}, 10396},
    {"UnknownAddressType", {Answer(Bytes({5, 0, 0, 7, 0, 0, 0, 0, 0, 0}))}, 10402},
};
INSTANTIATE_TEST_SUITE_P(Forms, Ipv6Reply, testing::ValuesIn(kReplyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Real proxies listening on ::1 --------------------------------------------------------

struct RealCase {
  const char* name;
  Kind kind;
  std::u16string proxy_host;  // how the client names the proxy
  std::u16string seen_ip;     // what the proxy reports as its bound address
};

class RealIpv6Proxy : public SocksTest, public testing::WithParamInterface<RealCase> {};

TEST_P(RealIpv6Proxy, CarriesAConnectToAnIpv6EchoServer) {
  const RealCase& c = GetParam();
  if (std::string why = NoIPv6LoopbackReason(); !why.empty()) GTEST_SKIP() << "no IPv6 loopback: " << why;
  std::string error;
  SocksProxy::Options options;
  options.kind = c.kind;
  options.ipv6 = true;
  std::unique_ptr<SocksProxy> proxy = SocksProxy::Start(options, &error);
  ASSERT_TRUE(proxy) << error;
  const std::string greeting = "220 echo.test ready\r\n";
  EchoServer echo(greeting, /*ipv6=*/true);
  ASSERT_NE(echo.port(), 0);
  RecordedClient client;
  client.UseProxy(proxy->port(), SOCKS_V5);
  client.socket->SOCKSHost(c.proxy_host);
  client.socket->SOCKSTimeout(0);
  EXPECT_EQ(client.socket->SOCKSHostIP(), u"::1") << "an address, in its canonical form";
  ASSERT_EQ(client.socket->wsOpen(u"::1", echo.port()), 1);
  ASSERT_TRUE(PumpUntil([&] { return client.data.size() >= greeting.size(); }))
      << testing::PrintToString(client.events) << "; proxy log: " << proxy->LogText();
  ASSERT_GE(client.events.size(), 4u);
  EXPECT_THAT(std::vector<std::string>(client.events.begin(), client.events.begin() + 4),
              ElementsAre("StateChanged 6", "StateChanged 11", "StateChanged 7",
                          StartsWith("Opened ::1 " + std::to_string(echo.port()) + " ")));
  EXPECT_TRUE(client.errors.empty()) << testing::PrintToString(client.events);
  EXPECT_EQ(Text(client.socket->SOCKSSeenIP()), Text(c.seen_ip));
  const std::string message = "through the proxy and back";
  ASSERT_EQ(client.socket->wsSend(Variant(std::u16string(message.begin(), message.end()))),
            static_cast<int32_t>(message.size()));
  ASSERT_TRUE(PumpUntil([&] { return client.data.size() >= greeting.size() + message.size(); }))
      << "; proxy log: " << proxy->LogText();
  EXPECT_EQ(client.data, greeting + message);
  EXPECT_EQ(echo.connections(), 1);
  client.socket->wsClose();
}

const RealCase kRealCases[] = {
    // dante replies with ATYP 4 and its own ::1 end (22 bytes).
    {"Dante", Kind::kDante, u"::1", u"::1"},
    {"DanteBracketed", Kind::kDante, u"[::1]", u"::1"},
    // microsocks and ssh -D reply 05 00 00 01 and six zero bytes, as for IPv4.
    {"Microsocks", Kind::kMicrosocks, u"::1", u"0.0.0.0"},
    {"Ssh", Kind::kSsh, u"::1", u"0.0.0.0"},
};
INSTANTIATE_TEST_SUITE_P(Proxies, RealIpv6Proxy, testing::ValuesIn(kRealCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace KorvexLib
