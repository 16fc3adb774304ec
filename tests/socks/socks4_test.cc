// The SOCKS4 exchange against a scripted proxy: the exact request bytes, every reply
// code, replies that arrive split or with data behind them, a proxy that closes, BIND
// with both replies, and a request the socket could not send at once.
#include <sys/socket.h>

#include "socks/socks_fixture.h"

namespace KorvexLib {
namespace {

using testing::ElementsAre;
using testing::StartsWith;

// Holds the single-scenario tests. The parameterized suites have their own fixtures because
// GetParam works only inside TEST_P.
class Socks4 : public SocksTest {};

// --- The request -----------------------------------------------------------------------

struct RequestCase {
  const char* name;
  int32_t method;
  std::u16string user;
  // Whole expected request. Its size is also the number of bytes the scripted proxy waits for.
  std::string bytes;
};

class Socks4Request : public SocksTest, public testing::WithParamInterface<RequestCase> {};

TEST_P(Socks4Request, SendsExactlyTheRequestBytes) {
  const RequestCase& c = GetParam();
  ScriptedProxy proxy({Expect(c.bytes.size())});
  RecordedClient client;
  client.UseProxy(proxy.port(), SOCKS_V4, c.method);
  client.socket->SOCKSUserName(c.user);
  ASSERT_EQ(client.socket->wsOpen(u"192.168.1.20", 80), 1);
  ASSERT_TRUE(PumpUntil([&] { return proxy.done(); }));
  PumpFor(50);  // nothing more follows the request
  EXPECT_EQ(Hex(proxy.received()), Hex(c.bytes));
  EXPECT_EQ(proxy.failure(), "");
  EXPECT_EQ(client.socket->State(), SOCKS_Connected);
  client.socket->wsClose();
  ExpectNothingLeft();
}

// Layout: version 4, command (1 connect, 2 bind), port with the high byte first, four address
// bytes, then the user id closed by a NUL. The NUL goes out even for an empty user id, so the
// shortest request is 8 + 1 = 9 bytes, and "abc" makes it 12.
const RequestCase kRequestCases[] = {
    {"ConnectNoUser", SOCKSConnect, u"", Bytes({4, 1, 0, 0x50, 0xc0, 0xa8, 1, 0x14, 0})},
    {"ConnectUserAbc", SOCKSConnect, u"abc",
     Bytes({4, 1, 0, 0x50, 0xc0, 0xa8, 1, 0x14, 'a', 'b', 'c', 0})},
    {"BindNoUser", SOCKSBind, u"", Bytes({4, 2, 0, 0x50, 0xc0, 0xa8, 1, 0x14, 0})},
    // Every method other than 1 is BIND.
    {"MethodZeroIsBind", 0, u"", Bytes({4, 2, 0, 0x50, 0xc0, 0xa8, 1, 0x14, 0})},
    // Latin-1 letters go as their single byte.
    {"LatinUserId", SOCKSConnect, u"\u00e9t\u00e9",
     Bytes({4, 1, 0, 0x50, 0xc0, 0xa8, 1, 0x14, 0xe9, 't', 0xe9, 0})},
};
INSTANTIATE_TEST_SUITE_P(Forms, Socks4Request, testing::ValuesIn(kRequestCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A user id the proxy would receive cut at a NUL, or with a character turned into '?',
// is refused before anything goes out.
TEST_F(Socks4, UserIdThatCannotBeSentFaithfullyIsRefusedUnsent) {
  // The explicit length 5 keeps the embedded NUL; built from the bare literal, the string would
  // stop at "ab" and be a valid user id. U+0100 is the first character past 0xff, so it has no
  // single-byte form.
  for (std::u16string user : {std::u16string(u"ab\0cd", 5), std::u16string(u"\u0100x")}) {
    ScriptedProxy proxy({});
    RecordedClient client;
    client.UseProxy(proxy.port(), SOCKS_V4);
    client.socket->SOCKSUserName(user);
    // The open itself still returns 1. The refusal shows up later, through the failed session with
    // code 10368.
    ASSERT_EQ(client.socket->wsOpen(u"127.0.0.1", 80), 1);
    ASSERT_TRUE(PumpUntil([&] { return proxy.peer_closed(); }));
    ExpectFailedSession(client, 10368);
    EXPECT_EQ(proxy.received(), "");
    ExpectNothingLeft();
    // The same client is opened again next, and the bad user id would otherwise be refused a
    // second time.
    client.socket->SOCKSUserName(u"");
    ExpectOpensAgain(client, SOCKS_V4);
  }
}

// --- Replies to a CONNECT -----------------------------------------------------------------

struct ReplyCase {
  const char* name;
  std::vector<ProxyStep> answer;  // after the 9-byte request
  int32_t code;                   // 0: granted
};

class Socks4Reply : public SocksTest, public testing::WithParamInterface<ReplyCase> {};

// No user id is set, so the request is 9 bytes in each case. The reopening at the end runs after
// success and failure alike, to show that neither leaves state behind that blocks a new session.
TEST_P(Socks4Reply, EndsAsTheReplySays) {
  const ReplyCase& c = GetParam();
  std::vector<ProxyStep> script = {Expect(9)};
  script.insert(script.end(), c.answer.begin(), c.answer.end());
  ScriptedProxy proxy(script);
  RecordedClient client;
  client.UseProxy(proxy.port(), SOCKS_V4);
  ASSERT_EQ(client.socket->wsOpen(u"127.0.0.1", 80), 1);
  // Waiting for either outcome lets a wrong result fail on the event comparison below instead of
  // running into the time limit.
  ASSERT_TRUE(PumpUntil([&] { return client.Saw("Opened") || client.Saw("StateChanged 0"); }))
      << testing::PrintToString(client.events);
  // The Opened line is matched by prefix because its tail carries the address and port from the
  // reply, which differ between the granted cases.
  if (c.code == 0) {
    EXPECT_THAT(client.events, ElementsAre("StateChanged 6", "StateChanged 11", "StateChanged 7",
                                           StartsWith("Opened 127.0.0.1 80 ")));
    client.socket->wsClose();
  } else {
    ExpectFailedSession(client, c.code);
    ExpectNothingLeft();
  }
  ExpectOpensAgain(client, SOCKS_V4);
}

// A reply is 8 bytes: a zero version byte, the code (0x5a is granted), port, address. A wrong
// version fails even with code 0x5a. The first bytes to arrive are judged as they stand: four
// bytes give 10369 although the other four follow 300 ms later. A close counts as 10371 only when
// no byte came before it; two bytes and then a close is still 10369.
const ReplyCase kReplyCases[] = {
    {"Granted", {Answer(Bytes({0, 0x5a, 0, 0x50, 10, 0, 0, 1}))}, 0},
    // Port and address carry no meaning in a CONNECT reply; servers send zeros.
    {"GrantedWithPortZero", {Answer(Bytes({0, 0x5a, 0, 0, 0, 0, 0, 0}))}, 0},
    {"VersionNotZero", {Answer(Bytes({4, 0x5a, 0, 0x50, 10, 0, 0, 1}))}, 10372},
    {"Rejected", {Answer(Bytes({0, 0x5b, 0, 0, 0, 0, 0, 0}))}, 10374},
    {"NoIdentd", {Answer(Bytes({0, 0x5c, 0, 0, 0, 0, 0, 0}))}, 10375},
    {"IdentdMismatch", {Answer(Bytes({0, 0x5d, 0, 0, 0, 0, 0, 0}))}, 10376},
    {"UnknownCode", {Answer(Bytes({0, 0x01, 0, 0, 0, 0, 0, 0}))}, 10373},
    {"SplitFourAndFour",
     {Answer(Bytes({0, 0x5a, 0, 0x50})), Pause(300), Answer(Bytes({10, 0, 0, 1}))},
     10369},
    {"TooShortThenClosed", {Answer(Bytes({0, 0x5a, 0})), Pause(100), Hangup()}, 10369},
    // A SOCKS5 refusal, as microsocks answers SOCKS4.
    {"SocksFiveRefusal", {Answer(Bytes({5, 0xff})), Hangup()}, 10369},
    {"ClosedWithoutReply", {Hangup()}, 10371},
};
INSTANTIATE_TEST_SUITE_P(Codes, Socks4Reply, testing::ValuesIn(kReplyCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Socks4, GrantedReplyFillsSeenAddressAndOpenedCarriesIt) {
  ScriptedProxy proxy({Expect(9), Answer(Bytes({0, 0x5a, 0, 0x50, 10, 0, 0, 1}))});
  RecordedClient client;
  client.UseProxy(proxy.port(), SOCKS_V4);
  // The requested port 8080 differs from the 80 in the reply (00 50), so a mix-up between the
  // remote and the seen values would show.
  ASSERT_EQ(client.socket->wsOpen(u"127.0.0.1", 8080), 1);
  ASSERT_TRUE(PumpUntil([&] { return client.Saw("Opened"); }));
  EXPECT_EQ(client.events.back(), "Opened 127.0.0.1 8080 \"10.0.0.1\" 80 False");
  EXPECT_EQ(client.socket->SOCKSSeenIP(), u"10.0.0.1");
  EXPECT_EQ(client.socket->SOCKSSeenPort(), 80);
  EXPECT_EQ(client.socket->RemoteIP(), u"127.0.0.1");
  EXPECT_EQ(client.socket->RemotePort(), 8080);
  // In a proxied session the local address and port also read as the ones in the reply.
  EXPECT_EQ(client.socket->LocalPeer(), u"10.0.0.1");
  EXPECT_EQ(client.socket->LocalPort(), 80);
  client.socket->wsClose();
  // Closing clears the seen values, so they have to be read before wsClose.
  EXPECT_EQ(client.socket->SOCKSSeenIP(), u"");
  EXPECT_EQ(client.socket->SOCKSSeenPort(), 0);
  ExpectNothingLeft();
}

TEST_F(Socks4, GrantedReplyWithPortZeroReadsSeenPortZero) {
  ScriptedProxy proxy({Expect(9), Answer(Bytes({0, 0x5a, 0, 0, 0, 0, 0, 0}))});
  RecordedClient client;
  client.UseProxy(proxy.port(), SOCKS_V4);
  ASSERT_EQ(client.socket->wsOpen(u"127.0.0.1", 80), 1);
  ASSERT_TRUE(PumpUntil([&] { return client.Saw("Opened"); }));
  EXPECT_EQ(client.socket->SOCKSSeenIP(), u"0.0.0.0");
  EXPECT_EQ(client.socket->SOCKSSeenPort(), 0);
  client.socket->wsClose();
}

// A destination that speaks first: its greeting arrives in the same segment as the
// proxy's reply, and reaches DataRead after Opened, whole.
TEST_F(Socks4, DataRightBehindTheReplyArrivesAfterOpened) {
  const std::string greeting = "220 mail.test ESMTP\r\n";
  // Joining the greeting to the reply in one Answer is what puts both in the same write. The final
  // Expect(4) waits for the client's "QUIT".
  ScriptedProxy proxy(
      {Expect(9), Answer(Bytes({0, 0x5a, 0, 0x19, 127, 0, 0, 1}) + greeting), Expect(4)});
  RecordedClient client;
  client.UseProxy(proxy.port(), SOCKS_V4);
  // Sends from inside the Opened handler, before the greeting has been delivered, so sending must
  // already work at that point.
  client.on_event = [&](const std::string& line) {
    if (line.rfind("Opened", 0) == 0) client.socket->wsSend(Variant(u"QUIT"));
  };
  ASSERT_EQ(client.socket->wsOpen(u"127.0.0.1", 25), 1);
  ASSERT_TRUE(PumpUntil([&] { return client.data.size() >= greeting.size() && proxy.done(); }))
      << testing::PrintToString(client.events);
  EXPECT_EQ(client.data, greeting);
  // A single DataRead means the 8 reply bytes were taken off and the rest was handed over in one
  // piece.
  EXPECT_THAT(client.events, ElementsAre("StateChanged 6", "StateChanged 11", "StateChanged 7",
                                         StartsWith("Opened"), StartsWith("DataRead")));
  EXPECT_EQ(proxy.received().substr(9), "QUIT");
  client.socket->wsClose();
  ExpectNothingLeft();
}

// --- BIND ------------------------------------------------------------------------------

TEST_F(Socks4, BindReportsBothRepliesThenOpens) {
  // The port bytes 2, 3 are 2 * 256 + 3 = 515, and 0x04, 0xd2 are 1234. The pause holds the second
  // reply back long enough to check the listening state in between.
  ScriptedProxy proxy({Expect(9), Answer(Bytes({0, 0x5a, 2, 3, 0, 0, 0, 0})), Pause(200),
                       Answer(Bytes({0, 0x5a, 0x04, 0xd2, 127, 0, 0, 5}) + "hi")});
  RecordedClient client;
  client.UseProxy(proxy.port(), SOCKS_V4, SOCKSBind);
  ASSERT_EQ(client.socket->wsOpen(u"127.0.0.9", 4000), 1);
  ASSERT_TRUE(PumpUntil([&] { return client.Saw("Binded"); }));
  EXPECT_EQ(client.socket->State(), SOCKS_Listening);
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
  EXPECT_EQ(client.socket->SOCKSIndirectHost(), u"");
  EXPECT_EQ(client.socket->SOCKSIndirectPort(), 0);
  ExpectNothingLeft();
}

// Both BIND replies in one segment: the second one is not lost with the first.
TEST_F(Socks4, BindRepliesInOneSegmentAreBothHandled) {
  // All 16 bytes arrive at once and nothing follows. If the bytes after the first 8 were dropped,
  // Opened would never come.
  ScriptedProxy proxy(
      {Expect(9), Answer(Bytes({0, 0x5a, 2, 3, 127, 0, 0, 1, 0, 0x5a, 0x04, 0xd2, 127, 0, 0, 5}))});
  RecordedClient client;
  client.UseProxy(proxy.port(), SOCKS_V4, SOCKSBind);
  ASSERT_EQ(client.socket->wsOpen(u"127.0.0.5", 4000), 1);
  ASSERT_TRUE(PumpUntil([&] { return client.Saw("Opened"); }))
      << testing::PrintToString(client.events);
  EXPECT_EQ(client.socket->SOCKSBindedPort(), 515);
  EXPECT_EQ(client.socket->SOCKSIndirectPort(), 1234);
  client.socket->wsClose();
}

struct BindFailureCase {
  const char* name;
  std::vector<ProxyStep> answer;
  int32_t code;
  bool bound_first;  // the first reply was taken: Binded came before the failure
};

class Socks4BindFailure : public SocksTest, public testing::WithParamInterface<BindFailureCase> {};

TEST_P(Socks4BindFailure, EndsTheSession) {
  const BindFailureCase& c = GetParam();
  std::vector<ProxyStep> script = {Expect(9)};
  script.insert(script.end(), c.answer.begin(), c.answer.end());
  ScriptedProxy proxy(script);
  RecordedClient client;
  client.UseProxy(proxy.port(), SOCKS_V4, SOCKSBind);
  ASSERT_EQ(client.socket->wsOpen(u"127.0.0.1", 4000), 1);
  ASSERT_TRUE(PumpUntil([&] { return client.Saw("StateChanged 0"); }))
      << testing::PrintToString(client.events);
  // Once bound, the trace has to show state 12 and Binded ahead of the error, so the plain
  // failed-session check does not fit.
  if (c.bound_first) {
    EXPECT_THAT(client.events,
                ElementsAre("StateChanged 6", "StateChanged 11", "StateChanged 12",
                            "Binded 515 True", StartsWith("Error " + std::to_string(c.code) + " "),
                            "StateChanged 8", "StateChanged 0"));
  } else {
    ExpectFailedSession(client, c.code);
  }
  ExpectNothingLeft();
}

// Port zero, harmless in a CONNECT reply, fails either BIND reply with 10377. A refusal code means
// the same in the second reply as in a CONNECT: 0x5b gives 10374. A close while bound has its own
// code, 10378. The pauses keep the second step from arriving together with the first reply.
const BindFailureCase kBindFailureCases[] = {
    {"FirstReplyPortZero", {Answer(Bytes({0, 0x5a, 0, 0, 127, 0, 0, 1}))}, 10377, false},
    {"SecondReplyPortZero",
     {Answer(Bytes({0, 0x5a, 2, 3, 127, 0, 0, 1})), Pause(100),
      Answer(Bytes({0, 0x5a, 0, 0, 127, 0, 0, 1}))},
     10377,
     true},
    {"SecondReplyRefused",
     {Answer(Bytes({0, 0x5a, 2, 3, 127, 0, 0, 1})), Pause(100),
      Answer(Bytes({0, 0x5b, 0, 0, 0, 0, 0, 0}))},
     10374,
     true},
    {"ClosedWhileBound",
     {Answer(Bytes({0, 0x5a, 2, 3, 127, 0, 0, 1})), Pause(100), Hangup()},
     10378,
     true},
};
INSTANTIATE_TEST_SUITE_P(Codes, Socks4BindFailure, testing::ValuesIn(kBindFailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Time-outs and a request that had to wait --------------------------------------------

// Once the request is out a SOCKS4 exchange is not timed: a proxy that never answers
// keeps the socket waiting, and the tick subscription ends.
TEST_F(Socks4, SilentProxyIsNotTimedOut) {
  ScriptedProxy proxy({Expect(9)});
  RecordedClient client;
  client.UseProxy(proxy.port(), SOCKS_V4);
  // Both limits are set before the open, so they would apply to the whole exchange if it were
  // timed.
  client.socket->SOCKSTimeout(2);
  client.socket->ConnectionTimeout(2);
  ASSERT_EQ(client.socket->wsOpen(u"127.0.0.1", 80), 1);
  ASSERT_TRUE(PumpUntil([&] { return proxy.done(); }));
  for (int tick = 0; tick < 20; ++tick) TickAndRun();
  PumpFor(20);
  EXPECT_EQ(client.socket->State(), SOCKS_Connected);
  EXPECT_TRUE(client.errors.empty());
  client.socket->wsClose();
  ExpectNothingLeft();
}

// The request is refused with would-block when the socket's send buffer is full; it goes
// out when FD_WRITE says there is room again, once, whole.
TEST_F(Socks4, RequestRefusedWithWouldBlockIsSentOnWrite) {
  const std::string request = Bytes({4, 1, 0, 0x50, 127, 0, 0, 1, 0});
  // The opening pause leaves the proxy not reading, which lets the buffers fill up. The amount of
  // filler is not known in advance, so the script waits for the request as the end of the stream
  // rather than for a byte count.
  ScriptedProxy proxy(
      {Pause(500), ExpectSuffix(request), Answer(Bytes({0, 0x5a, 0, 0x50, 127, 0, 0, 1}))});
  RecordedClient client;
  std::size_t filler = 0;
  // This relies on event 11 being raised after the connection is up and before the request is
  // sent. The handler must be in place before wsOpen.
  client.on_event = [&](const std::string& line) {
    if (line != "StateChanged 11") return;
    // Fill what the kernel will take before the request is sent; the scripted proxy
    // does not read yet.
    const int fd = DescriptorForTesting(client.socket->SocketHandle());
    // The byte 0xee does not occur in the request, so filler cannot be mistaken for part of it.
    std::string block(65536, '\xee');
    // The bound, 2048 blocks of 64 KiB or 128 MiB, ends the loop even if the kernel keeps
    // accepting data.
    for (int i = 0; i < 2048; ++i) {
      // MSG_DONTWAIT turns a full buffer into an error return that ends the loop; a blocking send
      // would hang here, as the proxy is not reading. A send may take only part of a block, so the
      // total adds up n and not the block size.
      ssize_t n = ::send(fd, block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n <= 0) break;
      filler += static_cast<std::size_t>(n);
    }
  };
  client.UseProxy(proxy.port(), SOCKS_V4);
  ASSERT_EQ(client.socket->wsOpen(u"127.0.0.1", 80), 1);
  ASSERT_TRUE(
      PumpUntil([&] { return client.Saw("Opened") || client.Saw("StateChanged 0"); }, 10000))
      << testing::PrintToString(client.events) << " " << proxy.failure();
  EXPECT_TRUE(client.Saw("Opened"));
  // With no filler the buffer was never filled and the test would prove nothing about waiting.
  EXPECT_GT(filler, 0u);
  const std::string got = proxy.received();
  // The exact total rules out a request sent twice or only in part.
  ASSERT_EQ(got.size(), filler + request.size());
  EXPECT_EQ(Hex(got.substr(filler)), Hex(request));
  client.socket->wsClose();
}

}  // namespace
}  // namespace KorvexLib
