// The SOCKS5 exchange against a scripted proxy: the exact bytes of the method request,
// the user name/password request and the request, every answer the proxy can give at
// each step, answers that arrive split, short or with data behind them, a proxy that
// closes or falls silent at each step, BIND with both replies, and the limits of the
// credentials.
#include <sys/socket.h>

#include "socks/socks_fixture.h"

namespace KorvexLib {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

class Socks5 : public SocksTest {};

// The script so far followed by `more`.
std::vector<ProxyStep> Then(std::vector<ProxyStep> script, const std::vector<ProxyStep>& more) {
  script.insert(script.end(), more.begin(), more.end());
  return script;
}

// A proxy that takes the method request without authentication and then the request.
const std::vector<ProxyStep> kNoAuthToRequest = {Expect(3), Answer(Bytes({5, 0})), Expect(10)};
// One that asks for user name "abc" and password "pwd", accepts them and takes the request.
const std::vector<ProxyStep> kAuthToRequest = {Expect(4), Answer(Bytes({5, 2})), Expect(9),
                                               Answer(Bytes({1, 0})), Expect(10)};

const std::string kConnectRequestTo192 = Bytes({5, 1, 0, 1, 0xc0, 0xa8, 1, 0x14, 0, 0x50});

// --- What goes to the proxy ------------------------------------------------------------

struct RequestCase {
  const char* name;
  int32_t protocol;
  int32_t method;
  std::u16string user;
  std::u16string password;
  std::vector<ProxyStep> script;  // the proxy's part; it falls silent after the last step
  std::string bytes;              // everything the proxy must have received, in order
};

class Socks5Request : public SocksTest, public testing::WithParamInterface<RequestCase> {};

TEST_P(Socks5Request, SendsExactlyTheseBytes) {
  const RequestCase& c = GetParam();
  ScriptedProxy proxy(c.script);
  RecordedClient client;
  client.UseProxy(proxy.port(), c.protocol, c.method);
  client.socket->SOCKSUserName(c.user);
  client.socket->SOCKSPassWord(c.password);
  ASSERT_EQ(client.socket->wsOpen(u"192.168.1.20", 80), 1);
  ASSERT_TRUE(PumpUntil([&] { return proxy.done(); }));
  PumpFor(50);  // nothing more follows
  EXPECT_EQ(Hex(proxy.received()), Hex(c.bytes));
  EXPECT_EQ(proxy.failure(), "");
  EXPECT_TRUE(client.errors.empty()) << testing::PrintToString(client.events);
  EXPECT_EQ(client.socket->State(), SOCKS_Connected);
  client.socket->wsClose();
  ExpectNothingLeft();
}

const RequestCase kRequestCases[] = {
    {"NoCredentialsOffersMethodZero", SOCKS_V5, SOCKSConnect, u"", u"", kNoAuthToRequest,
     Bytes({5, 1, 0}) + kConnectRequestTo192},
    // Authentication is offered only when both values are set.
    {"UserWithoutPasswordOffersMethodZero", SOCKS_V5, SOCKSConnect, u"abc", u"", kNoAuthToRequest,
     Bytes({5, 1, 0}) + kConnectRequestTo192},
    {"BothSetOffersMethodsZeroAndTwo", SOCKS_V5, SOCKSConnect, u"abc", u"pwd", kAuthToRequest,
     Bytes({5, 2, 0, 2, 1, 3, 'a', 'b', 'c', 3, 'p', 'w', 'd'}) + kConnectRequestTo192},
    {"Bind", SOCKS_V5, SOCKSBind, u"", u"", kNoAuthToRequest,
     Bytes({5, 1, 0, 5, 2, 0, 1, 0xc0, 0xa8, 1, 0x14, 0, 0x50})},
    // Every protocol value other than 1 is SOCKS5.
    {"ProtocolThreeIsSocks5", 3, SOCKSConnect, u"", u"", kNoAuthToRequest,
     Bytes({5, 1, 0}) + kConnectRequestTo192},
    // The proxy asks for authentication that was not offered: it gets what is set, also
    // nothing at all.
    {"MethodTwoUnofferedWithNothingSet",
     SOCKS_V5,
     SOCKSConnect,
     u"",
     u"",
     {Expect(3), Answer(Bytes({5, 2})), Expect(3), Answer(Bytes({1, 0})), Expect(10)},
     Bytes({5, 1, 0, 1, 0, 0}) + kConnectRequestTo192},
    {"MethodTwoUnofferedWithUserOnly",
     SOCKS_V5,
     SOCKSConnect,
     u"abc",
     u"",
     {Expect(3), Answer(Bytes({5, 2})), Expect(6), Answer(Bytes({1, 0})), Expect(10)},
     Bytes({5, 1, 0, 1, 3, 'a', 'b', 'c', 0}) + kConnectRequestTo192},
    // Latin-1 letters go as their single byte.
    {"LatinCredentials",
     SOCKS_V5,
     SOCKSConnect,
     u"\u00e9",
     u"\u00ff",
     {Expect(4), Answer(Bytes({5, 2})), Expect(5), Answer(Bytes({1, 0})), Expect(10)},
     Bytes({5, 2, 0, 2, 1, 1, 0xe9, 1, 0xff}) + kConnectRequestTo192},
};
INSTANTIATE_TEST_SUITE_P(Forms, Socks5Request, testing::ValuesIn(kRequestCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Every answer of the proxy ---------------------------------------------------------

struct ReplyCase {
  std::string name;
  bool credentials;  // user name "abc" and password "pwd" are set
  std::vector<ProxyStep> script;
  int32_t code;  // 0: Opened
};

class Socks5Reply : public SocksTest, public testing::WithParamInterface<ReplyCase> {};

TEST_P(Socks5Reply, EndsAsTheAnswerSays) {
  const ReplyCase& c = GetParam();
  ScriptedProxy proxy(c.script);
  RecordedClient client;
  client.UseProxy(proxy.port(), SOCKS_V5);
  if (c.credentials) {
    client.socket->SOCKSUserName(u"abc");
    client.socket->SOCKSPassWord(u"pwd");
  }
  ASSERT_EQ(client.socket->wsOpen(u"127.0.0.1", 80), 1);
  ASSERT_TRUE(PumpUntil([&] { return client.Saw("Opened") || client.Saw("StateChanged 0"); }))
      << testing::PrintToString(client.events);
  if (c.code == 0) {
    EXPECT_THAT(client.events, ElementsAre("StateChanged 6", "StateChanged 11", "StateChanged 7",
                                           StartsWith("Opened 127.0.0.1 80 ")));
    client.socket->wsClose();
  } else {
    ExpectFailedSession(client, c.code);
    ExpectNothingLeft();
  }
  client.socket->SOCKSUserName(u"");
  ExpectOpensAgain(client, SOCKS_V5);
}

// The request reply `rep`, `rsv`, `atyp` with an IPv4 address and port 80.
std::string RequestReply(int rep, int rsv = 0, int atyp = 1, int version = 5) {
  return Bytes({version, rep, rsv, atyp, 10, 0, 0, 1, 0, 80});
}

std::vector<ReplyCase> ReplyCases() {
  std::vector<ReplyCase> cases = {
      {"Granted", false, Then(kNoAuthToRequest, {Answer(RequestReply(0))}), 0},
      {"GrantedAfterAuthentication", true, Then(kAuthToRequest, {Answer(RequestReply(0))}), 0},
      // A proxy that answers ahead: the request reply waits behind the method reply.
      {"MethodAndRequestReplyInOneSegment",
       false,
       {Expect(3), Answer(Bytes({5, 0}) + RequestReply(0)), Expect(10)},
       0},
      // The method reply.
      {"NoAcceptableMethod", false, {Expect(3), Answer(Bytes({5, 0xff})), Hangup()}, 10383},
      {"UnknownMethodGssapi", false, {Expect(3), Answer(Bytes({5, 1}))}, 10384},
      {"UnknownMethod80", false, {Expect(3), Answer(Bytes({5, 0x80}))}, 10384},
      {"MethodReplyVersionFour", false, {Expect(3), Answer(Bytes({4, 0}))}, 10382},
      {"MethodReplyOneByte", false, {Expect(3), Answer(Bytes({5}))}, 10380},
      {"MethodReplySplit",
       false,
       {Expect(3), Answer(Bytes({5})), Pause(300), Answer(Bytes({0}))},
       10380},
      // A SOCKS4 answer to the method request.
      {"SocksFourAnswer", false, {Expect(3), Answer(Bytes({0, 0x5b, 0, 0, 0, 0, 0, 0}))}, 10382},
      {"ClosedAfterMethodRequest", false, {Expect(3), Hangup()}, 10404},
      // The authentication reply.
      {"AuthenticationRejected",
       true,
       {Expect(4), Answer(Bytes({5, 2})), Expect(9), Answer(Bytes({1, 1})), Hangup()},
       10388},
      {"AuthenticationRejectedWithTwo",
       true,
       {Expect(4), Answer(Bytes({5, 2})), Expect(9), Answer(Bytes({1, 2}))},
       10388},
      {"AuthenticationReplyVersionFive",
       true,
       {Expect(4), Answer(Bytes({5, 2})), Expect(9), Answer(Bytes({5, 0}))},
       10387},
      {"AuthenticationReplyOneByte",
       true,
       {Expect(4), Answer(Bytes({5, 2})), Expect(9), Answer(Bytes({1}))},
       10386},
      {"ClosedDuringAuthentication",
       true,
       {Expect(4), Answer(Bytes({5, 2})), Expect(9), Hangup()},
       10405},
      // The request reply: checked for version, reserved byte, address type, then REP.
      {"ReplyVersionFour", false, Then(kNoAuthToRequest, {Answer(RequestReply(0, 0, 1, 4))}),
       10391},
      {"ReplyReservedNotZero", false, Then(kNoAuthToRequest, {Answer(RequestReply(0, 1))}), 10401},
      {"DomainNameAddress", false,
       Then(kNoAuthToRequest, {Answer(Bytes({5, 0, 0, 3, 11, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.',
                                             'c', 'o', 'm', 0, 80}))}),
       10402},
      {"Ipv6Address", false,
       Then(kNoAuthToRequest,
            {Answer(Bytes({5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}))}),
       10402},
      {"Ipv6AddressBeforeHostUnreachable", false,
       Then(kNoAuthToRequest,
            {Answer(Bytes({5, 4, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}))}),
       10402},
      {"ReplyOfNineBytes", false,
       Then(kNoAuthToRequest, {Answer(RequestReply(0).substr(0, 9)), Pause(100), Hangup()}), 10390},
      {"ReplySplitFourAndSix", false,
       Then(kNoAuthToRequest,
            {Answer(RequestReply(0).substr(0, 4)), Pause(300), Answer(RequestReply(0).substr(4))}),
       10390},
      {"ClosedAfterRequest", false, Then(kNoAuthToRequest, {Hangup()}), 10406},
      {"ResetAfterRequest", false, Then(kNoAuthToRequest, {Reset()}), 10054},
  };
  // REP 1 to 8 have their own codes, 10392 to 10399; everything above 8 is unassigned.
  for (int rep : {1, 2, 3, 4, 5, 6, 7, 8, 9, 0x7f, 0xff}) {
    cases.push_back({"Rep" + std::to_string(rep), false,
                     Then(kNoAuthToRequest, {Answer(RequestReply(rep))}),
                     rep <= 8 ? 10391 + rep : 10400});
  }
  return cases;
}
INSTANTIATE_TEST_SUITE_P(Codes, Socks5Reply, testing::ValuesIn(ReplyCases()),
                         [](const auto& info) { return info.param.name; });

TEST_F(Socks5, GrantedReplyFillsSeenAddressAndOpenedCarriesIt) {
  ScriptedProxy proxy(Then(kNoAuthToRequest, {Answer(Bytes({5, 0, 0, 1, 10, 0, 0, 1, 0, 0x50}))}));
  RecordedClient client;
  client.UseProxy(proxy.port(), SOCKS_V5);
  ASSERT_EQ(client.socket->wsOpen(u"127.0.0.1", 8080), 1);
  ASSERT_TRUE(PumpUntil([&] { return client.Saw("Opened"); }));
  EXPECT_EQ(client.events.back(), "Opened 127.0.0.1 8080 \"10.0.0.1\" 80 False");
  EXPECT_EQ(client.socket->SOCKSSeenIP(), u"10.0.0.1");
  EXPECT_EQ(client.socket->SOCKSSeenPort(), 80);
  EXPECT_EQ(client.socket->RemoteIP(), u"127.0.0.1");
  EXPECT_EQ(client.socket->RemotePort(), 8080);
  EXPECT_EQ(client.socket->LocalPeer(), u"10.0.0.1");
  EXPECT_EQ(client.socket->LocalPort(), 80);
  client.socket->wsClose();
  EXPECT_EQ(client.socket->SOCKSSeenIP(), u"");
  EXPECT_EQ(client.socket->SOCKSSeenPort(), 0);
}

// Ports are unsigned 16-bit values, addresses every byte as received.
TEST_F(Socks5, ReplyAddressAndPortAreReadAsUnsignedBytes) {
  ScriptedProxy proxy(
      Then(kNoAuthToRequest, {Answer(Bytes({5, 0, 0, 1, 255, 0, 128, 9, 0xff, 0xfe}))}));
  RecordedClient client;
  client.UseProxy(proxy.port(), SOCKS_V5);
  ASSERT_EQ(client.socket->wsOpen(u"127.0.0.1", 80), 1);
  ASSERT_TRUE(PumpUntil([&] { return client.Saw("Opened"); }));
  EXPECT_EQ(client.socket->SOCKSSeenIP(), u"255.0.128.9");
  EXPECT_EQ(client.socket->SOCKSSeenPort(), 65534);
  client.socket->wsClose();
}

// A destination that speaks first: its greeting arrives in the same segment as the
// proxy's reply and reaches DataRead after Opened, whole; what the client sends then
// reaches the proxy after the request.
TEST_F(Socks5, DataRightBehindTheReplyArrivesAfterOpened) {
  const std::string greeting = "SSH-2.0-OpenSSH_9.2\r\n";
  ScriptedProxy proxy(Then(kNoAuthToRequest, {Answer(RequestReply(0) + greeting), Expect(4)}));
  RecordedClient client;
  client.UseProxy(proxy.port(), SOCKS_V5);
  client.on_event = [&](const std::string& line) {
    if (line.rfind("Opened", 0) == 0) client.socket->wsSend(Variant(u"QUIT"));
  };
  ASSERT_EQ(client.socket->wsOpen(u"127.0.0.1", 22), 1);
  ASSERT_TRUE(PumpUntil([&] { return client.data.size() >= greeting.size() && proxy.done(); }))
      << testing::PrintToString(client.events);
  EXPECT_EQ(client.data, greeting);
  EXPECT_THAT(client.events, ElementsAre("StateChanged 6", "StateChanged 11", "StateChanged 7",
                                         StartsWith("Opened"), StartsWith("DataRead")));
  EXPECT_EQ(proxy.received().substr(13), "QUIT");
  client.socket->wsClose();
}

// --- BIND ------------------------------------------------------------------------------

TEST_F(Socks5, BindReportsBothRepliesThenOpens) {
  ScriptedProxy proxy(
      Then(kNoAuthToRequest, {Answer(Bytes({5, 0, 0, 1, 0, 0, 0, 0, 2, 3})), Pause(200),
                              Answer(Bytes({5, 0, 0, 1, 127, 0, 0, 5, 0x04, 0xd2}) + "hi")}));
  RecordedClient client;
  client.UseProxy(proxy.port(), SOCKS_V5, SOCKSBind);
  ASSERT_EQ(client.socket->wsOpen(u"127.0.0.9", 4000), 1);
  ASSERT_TRUE(PumpUntil([&] { return client.Saw("Binded"); }));
  EXPECT_EQ(client.socket->State(), SOCKS_Listening);
  EXPECT_EQ(client.socket->StateDescription(), u"");
  EXPECT_EQ(client.socket->SOCKSBindedIP(), u"0.0.0.0");
  EXPECT_EQ(client.socket->SOCKSBindedPort(), 515);
  EXPECT_EQ(client.socket->RemoteIP(), u"127.0.0.9");
  EXPECT_EQ(client.socket->RemotePort(), 4000);
  ASSERT_TRUE(PumpUntil([&] { return client.data == "hi"; }))
      << testing::PrintToString(client.events);
  EXPECT_THAT(client.events,
              ElementsAre("StateChanged 6", "StateChanged 11", "StateChanged 12", "Binded 515 True",
                          "StateChanged 7", "Opened 127.0.0.9 4000 \"\" 0 False", "DataRead 2"));
  EXPECT_EQ(client.socket->SOCKSIndirectHost(), u"127.0.0.5");
  EXPECT_EQ(client.socket->SOCKSIndirectPort(), 1234);
  client.socket->wsClose();
  EXPECT_EQ(client.socket->SOCKSBindedIP(), u"");
  EXPECT_EQ(client.socket->SOCKSBindedPort(), 0);
  EXPECT_EQ(client.socket->SOCKSIndirectHost(), u"");
  EXPECT_EQ(client.socket->SOCKSIndirectPort(), 0);
}

// Both BIND replies in one segment: the second one stays for the next step.
TEST_F(Socks5, BindRepliesInOneSegmentAreBothHandled) {
  ScriptedProxy proxy(Then(
      kNoAuthToRequest,
      {Answer(Bytes({5, 0, 0, 1, 127, 0, 0, 1, 2, 3, 5, 0, 0, 1, 127, 0, 0, 5, 0x04, 0xd2}))}));
  RecordedClient client;
  client.UseProxy(proxy.port(), SOCKS_V5, SOCKSBind);
  ASSERT_EQ(client.socket->wsOpen(u"127.0.0.5", 4000), 1);
  ASSERT_TRUE(PumpUntil([&] { return client.Saw("Opened"); }))
      << testing::PrintToString(client.events);
  EXPECT_EQ(client.socket->SOCKSBindedPort(), 515);
  EXPECT_EQ(client.socket->SOCKSIndirectHost(), u"127.0.0.5");
  EXPECT_EQ(client.socket->SOCKSIndirectPort(), 1234);
  client.socket->wsClose();
}

struct BindFailureCase {
  const char* name;
  std::vector<ProxyStep> answer;  // after the request
  int32_t code;
  bool bound_first;  // Binded came before the failure
};

class Socks5BindFailure : public SocksTest, public testing::WithParamInterface<BindFailureCase> {};

TEST_P(Socks5BindFailure, EndsTheSession) {
  const BindFailureCase& c = GetParam();
  ScriptedProxy proxy(Then(kNoAuthToRequest, c.answer));
  RecordedClient client;
  client.UseProxy(proxy.port(), SOCKS_V5, SOCKSBind);
  ASSERT_EQ(client.socket->wsOpen(u"127.0.0.1", 4000), 1);
  ASSERT_TRUE(PumpUntil([&] { return client.Saw("StateChanged 0"); }))
      << testing::PrintToString(client.events);
  if (c.bound_first) {
    EXPECT_THAT(client.events,
                ElementsAre("StateChanged 6", "StateChanged 11", "StateChanged 12",
                            "Binded 515 True", StartsWith("Error " + std::to_string(c.code) + " "),
                            "StateChanged 8", "StateChanged 0"));
  } else {
    ExpectFailedSession(client, c.code);
  }
  ExpectNothingLeft();
  client.socket->SOCKSMethod(SOCKSConnect);
  ExpectOpensAgain(client, SOCKS_V5);
}

const std::string kFirstBindReply = Bytes({5, 0, 0, 1, 127, 0, 0, 1, 2, 3});

const BindFailureCase kBindFailureCases[] = {
    // microsocks answers BIND so.
    {"CommandNotSupported",
     {Answer(Bytes({5, 7, 0, 1, 0, 0, 0, 0, 0, 0})), Hangup()},
     10398,
     false},
    {"SecondReplyNotAllowed",
     {Answer(kFirstBindReply), Pause(100), Answer(Bytes({5, 2, 0, 1, 0, 0, 0, 0, 0, 0}))},
     10393,
     true},
    {"SecondReplyDomainName",
     {Answer(kFirstBindReply), Pause(100),
      Answer(Bytes({5, 0, 0, 3, 4, 'h', 'o', 's', 't', 0, 80}))},
     10402,
     true},
    {"ClosedWhileBound", {Answer(kFirstBindReply), Pause(100), Hangup()}, 10407, true},
};
INSTANTIATE_TEST_SUITE_P(Codes, Socks5BindFailure, testing::ValuesIn(kBindFailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- The negotiation time-out ------------------------------------------------------------

struct SilenceCase {
  const char* name;
  int32_t method;
  bool credentials;
  std::vector<ProxyStep> script;  // what the proxy does before it falls silent
  int32_t socks_timeout;
  int32_t connection_timeout;
  int change_after_tick;  // 0: none; else SOCKSTimeout is let to `new_timeout` then
  int32_t new_timeout;
  int fires_on_tick;  // 0: never within the ticks sent
};

class Socks5Silence : public SocksTest, public testing::WithParamInterface<SilenceCase> {};

// The budget is counted in ticks from the open: on the first tick after SOCKSTimeout
// ticks, a socket still negotiating gives up with 10367.
TEST_P(Socks5Silence, GivesUpOnTheTickTheBudgetGives) {
  const SilenceCase& c = GetParam();
  constexpr int kTickLimit = 30;
  ScriptedProxy proxy(c.script);
  RecordedClient client;
  client.UseProxy(proxy.port(), SOCKS_V5, c.method);
  if (c.credentials) {
    client.socket->SOCKSUserName(u"abc");
    client.socket->SOCKSPassWord(u"pwd");
  }
  client.socket->SOCKSTimeout(c.socks_timeout);
  client.socket->ConnectionTimeout(c.connection_timeout);
  ASSERT_EQ(client.socket->wsOpen(u"127.0.0.1", 80), 1);
  ASSERT_TRUE(PumpUntil([&] { return proxy.done(); }));
  PumpFor(50);  // the client has handled the proxy's last answer
  const std::vector<std::string> before = client.events;
  int fired = 0;
  for (int tick = 1; tick <= kTickLimit && fired == 0; ++tick) {
    TickAndRun();
    if (!client.errors.empty()) fired = tick;
    if (tick == c.change_after_tick) client.socket->SOCKSTimeout(c.new_timeout);
  }
  EXPECT_EQ(fired, c.fires_on_tick) << testing::PrintToString(client.events);
  if (c.fires_on_tick != 0) {
    std::vector<std::string> after(client.events.begin() + before.size(), client.events.end());
    EXPECT_THAT(after, ElementsAre("Error 10367 Allowed time for sub-negotiation/connection has "
                                   "been reached",
                                   "StateChanged 8", "StateChanged 0"));
    EXPECT_FALSE(client.Saw("Closed"));
    ExpectNothingLeft();
    client.socket->SOCKSMethod(SOCKSConnect);
    client.socket->SOCKSUserName(u"");
    ExpectOpensAgain(client, SOCKS_V5);
  } else {
    EXPECT_TRUE(client.errors.empty());
    EXPECT_EQ(client.events, before);
    client.socket->wsClose();
  }
}

const std::vector<ProxyStep> kFirstBindReplyScript =
    Then(kNoAuthToRequest, {Answer(kFirstBindReply)});

const SilenceCase kSilenceCases[] = {
    {"AfterMethodRequest", SOCKSConnect, false, {Expect(3)}, 3, 0, 0, 0, 4},
    {"AfterMethodRequestBudgetOne", SOCKSConnect, false, {Expect(3)}, 1, 0, 0, 0, 2},
    {"AfterAuthentication",
     SOCKSConnect,
     true,
     {Expect(4), Answer(Bytes({5, 2})), Expect(9)},
     3,
     5,
     0,
     0,
     4},
    {"AfterRequest", SOCKSConnect, false, kNoAuthToRequest, 2, 5, 0, 0, 3},
    // A let of SOCKSTimeout starts the budget again from 0.
    {"LetRestartsTheBudget", SOCKSConnect, false, {Expect(3)}, 3, 0, 2, 3, 6},
    {"LetOfALargerBudget", SOCKSConnect, false, {Expect(3)}, 2, 0, 1, 5, 7},
    // Without a budget the negotiation waits as long as the proxy does.
    {"NoBudget", SOCKSConnect, false, {Expect(3)}, 0, 2, 0, 0, 0},
    // A BIND waiting for the remote host is not timed.
    {"BindWaitingForTheRemoteHost", SOCKSBind, false, kFirstBindReplyScript, 2, 2, 0, 0, 0},
};
INSTANTIATE_TEST_SUITE_P(Cases, Socks5Silence, testing::ValuesIn(kSilenceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Credentials at their limits ------------------------------------------------------------

struct CredentialCase {
  const char* name;
  std::u16string user;
  std::u16string password;
  bool sent;
};

class Socks5Credentials : public SocksTest, public testing::WithParamInterface<CredentialCase> {};

// ULEN and PLEN are single bytes: up to 255 bytes go as they are; beyond that, or for a
// value the proxy would receive altered, nothing is sent and the session ends with 10385.
TEST_P(Socks5Credentials, AreSentWholeOrNotAtAll) {
  const CredentialCase& c = GetParam();
  const std::string user(c.user.begin(), c.user.end());
  const std::string password(c.password.begin(), c.password.end());
  const std::string auth = Bytes({1, static_cast<int>(user.size())}) + user +
                           Bytes({static_cast<int>(password.size())}) + password;
  std::vector<ProxyStep> script = {Expect(4), Answer(Bytes({5, 2}))};
  if (c.sent) script = Then(script, {Expect(auth.size()), Answer(Bytes({1, 0})), Expect(10)});
  ScriptedProxy proxy(script);
  RecordedClient client;
  client.UseProxy(proxy.port(), SOCKS_V5);
  client.socket->SOCKSUserName(c.user);
  client.socket->SOCKSPassWord(c.password);
  ASSERT_EQ(client.socket->wsOpen(u"127.0.0.1", 80), 1);
  if (c.sent) {
    ASSERT_TRUE(PumpUntil([&] { return proxy.done(); }));
    PumpFor(50);
    EXPECT_EQ(Hex(proxy.received()),
              Hex(Bytes({5, 2, 0, 2}) + auth + Bytes({5, 1, 0, 1, 127, 0, 0, 1, 0, 80})));
    EXPECT_TRUE(client.errors.empty());
    client.socket->wsClose();
  } else {
    ASSERT_TRUE(PumpUntil([&] { return proxy.peer_closed(); }));
    ExpectFailedSession(client, 10385);
    EXPECT_EQ(Hex(proxy.received()), Hex(Bytes({5, 2, 0, 2})));
    ExpectNothingLeft();
    client.socket->SOCKSUserName(u"");
    client.socket->SOCKSPassWord(u"");
    ExpectOpensAgain(client, SOCKS_V5);
  }
}

const CredentialCase kCredentialCases[] = {
    {"UserOf255", std::u16string(255, u'u'), u"p", true},
    {"PasswordOf255", u"u", std::u16string(255, u'p'), true},
    {"UserOf256", std::u16string(256, u'u'), u"p", false},
    {"PasswordOf256", u"u", std::u16string(256, u'p'), false},
    // 300 would wrap to 44 in a length byte.
    {"PasswordOf300", u"u", std::u16string(300, u'p'), false},
    {"PasswordWithNul", u"u", std::u16string(u"a\0b", 3), false},
    {"UserBeyondLatin1", u"\u0101", u"p", false},
};
INSTANTIATE_TEST_SUITE_P(Limits, Socks5Credentials, testing::ValuesIn(kCredentialCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Whatever way a session with a password ends, no text the library produces shows it.
TEST_F(Socks5, PasswordAppearsInNoEventText) {
  const std::u16string password = u"Pw-9f3kQ-secret";
  const std::vector<std::vector<ProxyStep>> scripts = {
      {Expect(4), Answer(Bytes({5, 2})), ExpectSuffix("secret"), Answer(Bytes({1, 1}))},
      {Expect(4), Answer(Bytes({5, 2})), ExpectSuffix("secret"), Answer(Bytes({9, 9}))},
      {Expect(4), Answer(Bytes({5, 2})), ExpectSuffix("secret"), Hangup()},
      {Expect(4), Answer(Bytes({5, 2})), ExpectSuffix("secret"), Answer(Bytes({1, 0})), Expect(10),
       Answer(RequestReply(5))},
      {Expect(4), Answer(Bytes({5, 0xff}))},
  };
  for (const std::vector<ProxyStep>& script : scripts) {
    ScriptedProxy proxy(script);
    RecordedClient client;
    client.UseProxy(proxy.port(), SOCKS_V5);
    client.socket->SOCKSUserName(u"user");
    client.socket->SOCKSPassWord(password);
    ASSERT_EQ(client.socket->wsOpen(u"127.0.0.1", 80), 1);
    ASSERT_TRUE(PumpUntil([&] { return client.Saw("StateChanged 0"); }))
        << testing::PrintToString(client.events);
    ASSERT_FALSE(client.errors.empty());
    for (const std::string& line : client.events) EXPECT_THAT(line, Not(HasSubstr("secret")));
    EXPECT_THAT(Utf8(client.socket->StateDescription()), Not(HasSubstr("secret")));
  }
}

// --- Messages that had to wait, and notifications that come again -------------------------

// The method request is refused with would-block when the socket's send buffer is full;
// it goes out when FD_WRITE says there is room, once, whole, and the exchange goes on.
TEST_F(Socks5, MethodRequestRefusedWithWouldBlockIsSentOnWrite) {
  const std::string request = Bytes({5, 1, 0, 1, 127, 0, 0, 1, 0, 80});
  ScriptedProxy proxy({Pause(500), ExpectSuffix(Bytes({5, 1, 0})), Answer(Bytes({5, 0})),
                       ExpectSuffix(request), Answer(RequestReply(0))});
  RecordedClient client;
  std::size_t filler = 0;
  client.on_event = [&](const std::string& line) {
    if (line != "StateChanged 11") return;
    // Fill what the kernel will take before the method request is sent; the scripted
    // proxy does not read yet.
    const int fd = DescriptorForTesting(client.socket->SocketHandle());
    std::string block(65536, '\xee');
    for (int i = 0; i < 2048; ++i) {
      ssize_t n = ::send(fd, block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n <= 0) break;
      filler += static_cast<std::size_t>(n);
    }
  };
  client.UseProxy(proxy.port(), SOCKS_V5);
  ASSERT_EQ(client.socket->wsOpen(u"127.0.0.1", 80), 1);
  ASSERT_TRUE(
      PumpUntil([&] { return client.Saw("Opened") || client.Saw("StateChanged 0"); }, 10000))
      << testing::PrintToString(client.events) << " " << proxy.failure();
  EXPECT_TRUE(client.Saw("Opened"));
  EXPECT_GT(filler, 0u);
  const std::string got = proxy.received();
  ASSERT_EQ(got.size(), filler + 3 + request.size());
  EXPECT_EQ(Hex(got.substr(filler)), Hex(Bytes({5, 1, 0}) + request));
  client.socket->wsClose();
}

struct RepeatedConnectCase {
  const char* name;
  int32_t version;
  int32_t method;
  std::vector<ProxyStep> script;
  kxSocketState state;  // where the session waits when FD_CONNECT comes again
};

class RepeatedConnect : public SocksTest,
                        public testing::WithParamInterface<RepeatedConnectCase> {};

// Once the proxy connection is up, a further FD_CONNECT on the negotiation's message
// neither sends anything again nor changes the state.
TEST_P(RepeatedConnect, IsIgnoredOnceTheNegotiationBegan) {
  const RepeatedConnectCase& c = GetParam();
  ScriptedProxy proxy(c.script);
  RecordedClient client;
  client.UseProxy(proxy.port(), c.version, c.method);
  ASSERT_EQ(client.socket->wsOpen(u"127.0.0.1", 80), 1);
  ASSERT_TRUE(PumpUntil([&] { return proxy.done(); }));
  ASSERT_TRUE(PumpUntil([&] { return client.socket->State() == c.state; }));
  PumpFor(50);
  const std::string received = proxy.received();
  const std::vector<std::string> events = client.events;
  for (int i = 0; i < 3; ++i) {
    window_->Post(WM_SOCKSEVENT, client.socket->SocketHandle(), MakeSelectLParam(FD_CONNECT, 0));
  }
  PumpFor(100);
  EXPECT_EQ(Hex(proxy.received()), Hex(received));
  EXPECT_EQ(client.events, events);
  EXPECT_EQ(client.socket->State(), c.state);
  client.socket->wsClose();
}

const RepeatedConnectCase kRepeatedConnectCases[] = {
    {"Socks5MethodRequestSent", SOCKS_V5, SOCKSConnect, {Expect(3)}, SOCKS_Connected},
    {"Socks5RequestSent", SOCKS_V5, SOCKSConnect, kNoAuthToRequest, SOCKS_Connected},
    {"Socks5BindListening", SOCKS_V5, SOCKSBind, kFirstBindReplyScript, SOCKS_Listening},
    {"Socks4RequestSent", SOCKS_V4, SOCKSConnect, {Expect(9)}, SOCKS_Connected},
    {"Socks4BindListening",
     SOCKS_V4,
     SOCKSBind,
     {Expect(9), Answer(Bytes({0, 0x5a, 2, 3, 127, 0, 0, 1}))},
     SOCKS_Listening},
};
INSTANTIATE_TEST_SUITE_P(Steps, RepeatedConnect, testing::ValuesIn(kRepeatedConnectCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace KorvexLib
