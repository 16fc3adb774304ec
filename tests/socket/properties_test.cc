// The plain properties of kxSocket on real loopback sockets: what a new object reads,
// the switches kept exactly as given, the port rules in every state a socket can be
// brought into, RemotePeer and RemoteIP, ConnectionTimeout and its tick count,
// DNSTimeout reaching the socket's look-ups, Protocol closing an open socket, and
// AcceptQueue as the backlog Linux holds for the next listen.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <korvex/korvex.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/listen_backlog.h"
#include "support/socket_fixture.h"

namespace KorvexLib {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr int32_t kInt32Max = std::numeric_limits<int32_t>::max();
constexpr int32_t kInt32Min = std::numeric_limits<int32_t>::min();
constexpr int kTickLimit = 40;

std::string Port(int port) { return std::to_string(port); }


class Properties : public SocketTest {
 protected:
  // Sends ticks, each followed by the messages it made, until `events` shows an Error;
  // the number of the tick that brought it, or 0.
  static int TicksUntilError(EventRecorder& events, int limit,
                             const std::function<void(int)>& after_tick = nullptr) {
    for (int tick = 1; tick <= limit; ++tick) {
      Tick();
      DoEvents();
      if (events.Count("Error") > 0) return tick;
      if (after_tick) after_tick(tick);
    }
    return 0;
  }
};

// --- A new object ----------------------------------------------------------------------

TEST_F(Properties, ANewObjectReadsItsInitialValues) {
  Ref<kxSocket> socket = kxSocket::Create();
  EXPECT_EQ(socket->SocketHandle(), -1);
  EXPECT_EQ(socket->State(), Sck_Closed);
  EXPECT_EQ(socket->Protocol(), sck_TCP);
  EXPECT_EQ(socket->IsReadable(), kFalse);
  EXPECT_EQ(socket->IsWriteable(), kFalse);
  EXPECT_EQ(socket->DNSTimeout(), 50);
  EXPECT_EQ(socket->ConnectionTimeout(), 0);
  EXPECT_EQ(socket->AcceptQueue(), 0);
  EXPECT_EQ(socket->LocalPort(), 0);
  EXPECT_EQ(socket->RemotePort(), 0);
  EXPECT_EQ(socket->LocalPeer(), u"");
  EXPECT_EQ(socket->RemotePeer(), u"");
  EXPECT_EQ(socket->RemoteIP(), u"");
  EXPECT_EQ(socket->BytesSent(), 0);
  EXPECT_EQ(socket->BytesReceived(), 0);
  EXPECT_EQ(socket->UseEvents(), kTrue);
  EXPECT_EQ(socket->UseBuffer(), kFalse);
  EXPECT_EQ(socket->UseByteCount(), kFalse);
  EXPECT_EQ(socket->UseSocketOptionInheritance(), kFalse);
}

// --- The switches ------------------------------------------------------------------------

struct SwitchCase {
  const char* name;
  void (*put)(kxSocket&, VariantBool);
  VariantBool (*get)(const kxSocket&);
};

const SwitchCase kSwitches[] = {
    {"UseByteCount", [](kxSocket& s, VariantBool v) { s.UseByteCount(v); },
     [](const kxSocket& s) { return s.UseByteCount(); }},
    {"UseEvents", [](kxSocket& s, VariantBool v) { s.UseEvents(v); },
     [](const kxSocket& s) { return s.UseEvents(); }},
    {"UseBuffer", [](kxSocket& s, VariantBool v) { s.UseBuffer(v); },
     [](const kxSocket& s) { return s.UseBuffer(); }},
    {"UseSocketOptionInheritance",
     [](kxSocket& s, VariantBool v) { s.UseSocketOptionInheritance(v); },
     [](const kxSocket& s) { return s.UseSocketOptionInheritance(); }},
};

class SwitchTest : public Properties, public testing::WithParamInterface<SwitchCase> {};

// Each switch keeps the 16-bit value as given, on a closed and on a connected socket;
// the code that reads a switch decides what a value other than True and False means.
TEST_P(SwitchTest, KeepsEveryValueExactlyAsGiven) {
  const SwitchCase& c = GetParam();
  const VariantBool kValues[] = {kTrue, kFalse, 1, 2, -2, 0x7FFF, -32768, kTrue};
  PeerListener listener;
  EventRecorder events;
  Ref<kxSocket> socket = kxSocket::Create();
  events.Attach(*socket);
  for (VariantBool value : kValues) {
    c.put(*socket, value);
    EXPECT_EQ(c.get(*socket), value) << "closed, " << value;
  }
  PeerConnection peer = OpenTo(*socket, events, listener);
  ASSERT_TRUE(peer.valid());
  for (VariantBool value : kValues) {
    c.put(*socket, value);
    EXPECT_EQ(c.get(*socket), value) << "connected, " << value;
  }
  EXPECT_EQ(socket->State(), Sck_Connected) << "a switch never touches the connection";
  EXPECT_THAT(events.Of("Error"), IsEmpty());
  socket->wsClose();
}

INSTANTIATE_TEST_SUITE_P(Switches, SwitchTest, testing::ValuesIn(kSwitches),
                         [](const auto& info) { return std::string(info.param.name); });

// --- LocalPort and RemotePort --------------------------------------------------------------

// What a put of LocalPort and of RemotePort stores where ports may change.
struct PortClamp {
  int32_t put;
  int32_t local;   // LocalPort reads this afterwards
  int32_t remote;  // RemotePort reads this afterwards
};

const PortClamp kPortClamps[] = {
    {4321, 4321, 4321},
    {0, 0, 1},
    {1, 1, 1},
    {-5, 0, 1},
    {-7, 0, 1},
    {kInt32Min, 0, 1},
    {65535, 65535, 65535},
    // Above the port range they are held at its top instead of wrapping to another port.
    {65536, 65535, 65535},
    {65561, 65535, 65535},
    {kInt32Max, 65535, 65535},
    {80, 80, 80},
};

// The peers a state needs, alive for the whole test.
struct StatePeers {
  PeerListener listener;
  std::unique_ptr<FullListener> full;
  PeerConnection proxy_side;
};

struct StateCase {
  const char* name;
  kxSocketState state;
  bool ports_locked;
  // Brings the socket into `state`; the puts are made right after it returns.
  void (*arrange)(kxSocket& socket, EventRecorder& events, StatePeers& peers);
};

void UseProxy(kxSocket& socket, StatePeers& peers, int32_t method) {
  socket.UseSOCKS(kTrue);
  socket.SOCKSHost(u"127.0.0.1");
  socket.SOCKSPort(peers.listener.port());
  socket.SOCKSProtocol(SOCKS_V4);
  socket.SOCKSMethod(method);
  socket.SOCKSTimeout(0);
}

const StateCase kStateCases[] = {
    {"Closed", Sck_Closed, false, [](kxSocket&, EventRecorder&, StatePeers&) {}},
    {"Open", Sck_Open, true,
     [](kxSocket& s, EventRecorder&, StatePeers&) {
       s.Protocol(sck_UDP);
       s.wsOpen(u"127.0.0.1", 9);
     }},
    {"Listening", Sck_Listening, true,
     [](kxSocket& s, EventRecorder&, StatePeers&) { s.wsBindListen(0); }},
    {"Connecting", Sck_Connecting, true,
     [](kxSocket& s, EventRecorder&, StatePeers& p) {
       p.full = std::make_unique<FullListener>();
       if (p.full->ready()) s.wsOpen(u"127.0.0.1", p.full->port());
     }},
    {"Connected", Sck_Connected, true,
     [](kxSocket& s, EventRecorder& e, StatePeers& p) { p.proxy_side = OpenTo(s, e, p.listener); }},
    // The name is looked up in the hosts file; nothing is pumped, so it stays pending.
    {"ResolvingHost", Sck_ResolvingHost, false,
     [](kxSocket& s, EventRecorder&, StatePeers& p) { s.wsOpen(u"localhost", p.listener.port()); }},
    // The look-up is done and the deferred open waits for its timer, which only a pump
    // can fire: the pump stops as soon as the state is reached.
    {"ResolvedHost", Sck_ResolvedHost, false,
     [](kxSocket& s, EventRecorder&, StatePeers& p) {
       if (s.wsOpen(u"localhost", p.listener.port()) != 0) return;
       PumpUntil([&] { return s.State() != Sck_ResolvingHost; });
     }},
    // Connected to a proxy that has not answered yet.
    {"SocksConnected", SOCKS_Connected, false,
     [](kxSocket& s, EventRecorder&, StatePeers& p) {
       UseProxy(s, p, SOCKSBind);
       if (s.wsOpen(u"127.0.0.1", 7000) != 1) return;
       p.proxy_side = p.listener.Accept();
       PumpUntil([&] { return s.State() == SOCKS_Connected; });
     }},
    // The proxy granted the BIND with its first reply and waits for a connection.
    {"SocksListening", SOCKS_Listening, false,
     [](kxSocket& s, EventRecorder&, StatePeers& p) {
       UseProxy(s, p, SOCKSBind);
       if (s.wsOpen(u"127.0.0.1", 7000) != 1) return;
       p.proxy_side = p.listener.Accept();
       std::string request = p.proxy_side.Receive(9);  // 8 bytes and the empty user id
       if (request.size() != 9) return;
       p.proxy_side.SendAll(std::string("\x00\x5a\x1f\x90\x7f\x00\x00\x01", 8));
       PumpUntil([&] { return s.State() == SOCKS_Listening; });
     }},
};

class PortStateTest : public Properties, public testing::WithParamInterface<StateCase> {};

TEST_P(PortStateTest, PortsChangeOnlyOutsideOpenListeningConnectingAndConnected) {
  const StateCase& c = GetParam();
  StatePeers peers;
  EventRecorder events;
  Ref<kxSocket> socket = kxSocket::Create();
  events.Attach(*socket);
  c.arrange(*socket, events, peers);
  ASSERT_EQ(socket->State(), c.state);
  const int32_t local_before = socket->LocalPort();
  const int32_t remote_before = socket->RemotePort();
  for (const PortClamp& clamp : kPortClamps) {
    socket->LocalPort(clamp.put);
    socket->RemotePort(clamp.put);
    EXPECT_EQ(socket->LocalPort(), c.ports_locked ? local_before : clamp.local) << clamp.put;
    EXPECT_EQ(socket->RemotePort(), c.ports_locked ? remote_before : clamp.remote) << clamp.put;
  }
  EXPECT_EQ(socket->State(), c.state) << "a port put never changes the state";
  EXPECT_THAT(events.Of("Error"), IsEmpty());
  socket->wsClose();
}

INSTANTIATE_TEST_SUITE_P(States, PortStateTest, testing::ValuesIn(kStateCases),
                         [](const auto& info) { return std::string(info.param.name); });

// During the close the state is Sck_Closing, and ports may change again.
TEST_F(Properties, PortsChangeWhileClosing) {
  PeerListener listener;
  EventRecorder events;
  Ref<kxSocket> socket = kxSocket::Create();
  events.Attach(*socket);
  PeerConnection peer = OpenTo(*socket, events, listener);
  ASSERT_TRUE(peer.valid());
  int32_t state_seen = -1, local_seen = -1, remote_seen = -1;
  events.On("StateChanged", [&] {
    if (events.lines.back() != "StateChanged 0") return;
    state_seen = socket->State();  // the close has not finished yet
    socket->LocalPort(-5);
    socket->RemotePort(-7);
    local_seen = socket->LocalPort();
    remote_seen = socket->RemotePort();
  });
  socket->wsClose();
  EXPECT_EQ(state_seen, Sck_Closing);
  EXPECT_EQ(local_seen, 0);
  EXPECT_EQ(remote_seen, 1);
  // The Closed that follows reports the port stored during the close.
  EXPECT_THAT(events.Of("Closed"), ElementsAre("Closed 127.0.0.1 1 False True False"));
}

// A local port stored while closed is the one the next connection comes from.
TEST_F(Properties, ALocalPortStoredWhileClosedIsTheNextConnectionsSourcePort) {
  PeerListener listener;
  EventRecorder events;
  const int local = UnusedPort();
  ASSERT_NE(local, 0);
  Ref<kxSocket> socket = kxSocket::Create();
  events.Attach(*socket);
  socket->LocalPort(local);
  PeerConnection peer = OpenTo(*socket, events, listener);
  ASSERT_TRUE(peer.valid());
  EXPECT_EQ(peer.remote_port(), local);
  EXPECT_EQ(socket->LocalPort(), local);
  socket->wsClose();
}

// --- RemotePeer and RemoteIP ---------------------------------------------------------------

struct PeerTextCase {
  const char* name;
  std::u16string text;
  std::u16string remote_ip;  // after the put, starting from RemoteIP "1.2.3.4"
};

const PeerTextCase kPeerTexts[] = {
    {"DottedAddress", u"10.0.0.1", u"10.0.0.1"},
    {"ShortBsdForm", u"127.1", u"127.1"},  // inet_addr takes it, so it is an address
    {"HexAndOctalParts", u"0x7f.0.0.01", u"0x7f.0.0.01"},
    {"AllBitsSet", u"255.255.255.255", u"255.255.255.255"},
    {"HostName", u"localhost", u""},
    {"PartOutOfRange", u"10.0.0.256", u""},
    {"Spaces", u" 10.0.0.1", u""},
    {"NulInside", std::u16string(u"10.0.0.1\0x", 10), u""},
    {"CaseMatters", u"LOCALHOST", u""},
};

class RemotePeerTest : public Properties, public testing::WithParamInterface<PeerTextCase> {};

TEST_P(RemotePeerTest, SetsRemoteIPToTheTextOnlyForAnAddress) {
  const PeerTextCase& c = GetParam();
  Ref<kxSocket> socket = kxSocket::Create();
  socket->RemotePeer(u"1.2.3.4");
  ASSERT_EQ(socket->RemoteIP(), u"1.2.3.4");
  socket->RemotePeer(c.text);
  EXPECT_EQ(socket->RemotePeer(), c.text);
  EXPECT_EQ(socket->RemoteIP(), c.remote_ip);
}

INSTANTIATE_TEST_SUITE_P(Texts, RemotePeerTest, testing::ValuesIn(kPeerTexts),
                         [](const auto& info) { return std::string(info.param.name); });

// While connected a change only changes what the two report; the same text again
// changes nothing, so the connection's address stays in RemoteIP.
TEST_F(Properties, RemotePeerWhileConnectedChangesOnlyWhatIsReported) {
  PeerListener listener;
  EventRecorder events;
  Ref<kxSocket> socket = kxSocket::Create();
  events.Attach(*socket);
  ASSERT_EQ(socket->wsOpen(u"localhost", listener.port()), 0);
  ASSERT_TRUE(PumpUntil([&] { return events.Count("Opened") == 1; }));
  PeerConnection peer = listener.Accept();
  ASSERT_TRUE(peer.valid());
  ASSERT_EQ(socket->RemotePeer(), u"localhost");
  ASSERT_EQ(socket->RemoteIP(), u"127.0.0.1");

  socket->RemotePeer(u"localhost");
  EXPECT_EQ(socket->RemoteIP(), u"127.0.0.1") << "the same text leaves RemoteIP alone";
  socket->RemotePeer(u"Localhost");
  EXPECT_EQ(socket->RemoteIP(), u"") << "compared case by case";
  socket->RemotePeer(u"10.9.8.7");
  EXPECT_EQ(socket->RemotePeer(), u"10.9.8.7");
  EXPECT_EQ(socket->RemoteIP(), u"10.9.8.7");

  EXPECT_EQ(socket->State(), Sck_Connected);
  EXPECT_EQ(socket->wsSend(Variant(u"still here")), 10);
  EXPECT_EQ(peer.Receive(10), "still here");
  socket->wsClose();
}

// --- ConnectionTimeout ---------------------------------------------------------------------

struct StoredCase {
  const char* name;
  std::vector<int32_t> puts;
  int32_t stored;
};

const StoredCase kConnectionTimeoutCases[] = {
    {"Positive", {5}, 5},
    {"Largest", {kInt32Max}, kInt32Max},
    {"NegativeBecomesOne", {-3}, 1},
    {"LowestBecomesOne", {kInt32Min}, 1},
    {"ZeroStaysZero", {7, 0}, 0},
    {"LastOneCounts", {7, -1, 9}, 9},
};

class ConnectionTimeoutValueTest : public Properties,
                                   public testing::WithParamInterface<StoredCase> {};

TEST_P(ConnectionTimeoutValueTest, StoresTheClampedValue) {
  Ref<kxSocket> socket = kxSocket::Create();
  for (int32_t value : GetParam().puts) socket->ConnectionTimeout(value);
  EXPECT_EQ(socket->ConnectionTimeout(), GetParam().stored);
}

INSTANTIATE_TEST_SUITE_P(Values, ConnectionTimeoutValueTest,
                         testing::ValuesIn(kConnectionTimeoutCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A connect that never completes, counted in sent ticks with no proxy budget in front:
// a time-out of T ticks fires on tick T + 1 after the count (re)started.
struct RestartCase {
  const char* name;
  int32_t first;
  int change_after_tick;
  int32_t second;
  int fires_on_tick;  // 0: not within the limit
};

const RestartCase kRestartCases[] = {
    {"NoChange", 4, 0, 0, 5},
    {"SameValueKeepsTheCount", 4, 2, 4, 5},
    {"NewValueRestartsTheCount", 4, 2, 6, 9},
    {"ShorterValueRestartsTheCount", 4, 3, 1, 5},
    {"NegativeRestartsWithOne", 4, 2, -3, 4},
    {"ZeroEndsTheWait", 4, 2, 0, 0},
};

class ConnectionTimeoutRestartTest : public Properties,
                                     public testing::WithParamInterface<RestartCase> {};

TEST_P(ConnectionTimeoutRestartTest, APutOfANewValueRestartsTheCount) {
  const RestartCase& c = GetParam();
  FullListener full;
  ASSERT_TRUE(full.ready());
  EventRecorder events;
  Ref<kxSocket> socket = kxSocket::Create();
  events.Attach(*socket);
  socket->SOCKSTimeout(0);
  socket->ConnectionTimeout(c.first);
  ASSERT_EQ(socket->wsOpen(u"127.0.0.1", full.port()), 1);
  const int fired = TicksUntilError(events, kTickLimit, [&](int tick) {
    if (tick == c.change_after_tick) socket->ConnectionTimeout(c.second);
  });
  EXPECT_EQ(fired, c.fires_on_tick);
  if (c.fires_on_tick != 0) {
    EXPECT_THAT(events.Of("Error"), ElementsAre("Error 10060 Connection timed out"));
    EXPECT_EQ(socket->State(), Sck_Closed);
  } else {
    EXPECT_EQ(socket->State(), Sck_Connecting);
  }
  socket->wsClose();
}

INSTANTIATE_TEST_SUITE_P(Cases, ConnectionTimeoutRestartTest, testing::ValuesIn(kRestartCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- DNSTimeout ------------------------------------------------------------------------------

const StoredCase kDnsTimeoutCases[] = {
    {"Positive", {7}, 7},
    {"Zero", {0}, 0},
    {"NegativeBecomesOne", {-5}, 1},
    {"LowestBecomesOne", {kInt32Min}, 1},
    {"Largest", {kInt32Max}, kInt32Max},
};

class DnsTimeoutValueTest : public Properties, public testing::WithParamInterface<StoredCase> {};

TEST_P(DnsTimeoutValueTest, StoresWhatTheResolverMakesOfIt) {
  Ref<kxSocket> socket = kxSocket::Create();
  for (int32_t value : GetParam().puts) socket->DNSTimeout(value);
  EXPECT_EQ(socket->DNSTimeout(), GetParam().stored);
}

INSTANTIATE_TEST_SUITE_P(Values, DnsTimeoutValueTest, testing::ValuesIn(kDnsTimeoutCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The socket's own look-up is bounded by DNSTimeout: against a server that never
// answers, a time-out of 2 is reported on the third tick.
TEST_F(Properties, DnsTimeoutBoundsTheSocketsLookUp) {
  PeerUdp silent_server;
  ASSERT_EQ(SetDnsServersForThread("127.0.0.1:" + Port(silent_server.port())), 0);
  EventRecorder events;
  Ref<kxSocket> socket = kxSocket::Create();
  events.Attach(*socket);
  socket->DNSTimeout(2);
  ASSERT_EQ(socket->wsOpen(u"never-answered.test", 80), 0);
  ASSERT_EQ(socket->State(), Sck_ResolvingHost);
  EXPECT_EQ(TicksUntilError(events, kTickLimit), 3);
  EXPECT_THAT(events.Of("Error"), ElementsAre("Error 10060 Connection timed out"));
  socket->wsClose();
}

// --- Protocol --------------------------------------------------------------------------------

TEST_F(Properties, ProtocolStoresAnyValueWithoutASocket) {
  EventRecorder events;
  Ref<kxSocket> socket = kxSocket::Create();
  events.Attach(*socket);
  for (int32_t value :
       {int32_t{sck_UDP}, int32_t{sck_TCP}, 7, 0, -1, kInt32Max, int32_t{sck_UDP}}) {
    socket->Protocol(value);
    EXPECT_EQ(socket->Protocol(), value);
  }
  EXPECT_THAT(events.lines, IsEmpty());
}

// Changing the protocol closes the socket there is, with the events of a local close;
// the protocol already set changes nothing.
struct ProtocolCloseCase {
  const char* name;
  int32_t protocol;  // the socket's
  bool listen;       // listening instead of connected / open
  int32_t put;
  std::vector<std::string> events;  // with "PORT" for the peer's port
};

const ProtocolCloseCase kProtocolCloseCases[] = {
    {"ConnectedTcpToUdp",
     sck_TCP,
     false,
     sck_UDP,
     {"StateChanged 8", "StateChanged 0", "Closed 127.0.0.1 PORT False True False"}},
    {"OpenUdpToTcp",
     sck_UDP,
     false,
     sck_TCP,
     {"StateChanged 8", "StateChanged 0", "Closed 127.0.0.1 PORT False True False"}},
    {"ConnectedTcpToUnknown",
     sck_TCP,
     false,
     5,
     {"StateChanged 8", "StateChanged 0", "Closed 127.0.0.1 PORT False True False"}},
    {"ListeningTcpToUdp", sck_TCP, true, sck_UDP, {"StateChanged 8", "StateChanged 0"}},
    {"ListeningUdpToTcp", sck_UDP, true, sck_TCP, {"StateChanged 8", "StateChanged 0"}},
    {"ConnectedTcpSameProtocol", sck_TCP, false, sck_TCP, {}},
    {"OpenUdpSameProtocol", sck_UDP, false, sck_UDP, {}},
    {"ListeningTcpSameProtocol", sck_TCP, true, sck_TCP, {}},
};

class ProtocolCloseTest : public Properties,
                          public testing::WithParamInterface<ProtocolCloseCase> {};

TEST_P(ProtocolCloseTest, ClosesAnOpenSocketOnlyForANewValue) {
  const ProtocolCloseCase& c = GetParam();
  PeerListener listener;
  PeerUdp udp_peer;
  EventRecorder events;
  Ref<kxSocket> socket = kxSocket::Create();
  events.Attach(*socket);
  socket->Protocol(c.protocol);
  PeerConnection peer;
  int port = 0;
  if (c.listen) {
    ASSERT_GT(socket->wsBindListen(0), 0);
  } else if (c.protocol == sck_TCP) {
    peer = OpenTo(*socket, events, listener);
    ASSERT_TRUE(peer.valid());
    port = listener.port();
  } else {
    ASSERT_EQ(socket->wsOpen(u"127.0.0.1", udp_peer.port()), 1);
    port = udp_peer.port();
  }
  const kxSocketState before = socket->State();
  const int32_t handle = socket->SocketHandle();
  events.Clear();

  socket->Protocol(c.put);
  EXPECT_EQ(socket->Protocol(), c.put);
  std::vector<std::string> expected;
  for (std::string line : c.events) {
    if (auto at = line.find("PORT"); at != std::string::npos) line.replace(at, 4, Port(port));
    expected.push_back(line);
  }
  EXPECT_EQ(events.lines, expected);
  if (c.events.empty()) {
    EXPECT_EQ(socket->State(), before);
    EXPECT_EQ(socket->SocketHandle(), handle);
  } else {
    EXPECT_EQ(socket->State(), Sck_Closed);
    EXPECT_EQ(socket->SocketHandle(), -1);
    if (peer.valid()) {
      EXPECT_TRUE(peer.SeesEndOfStream());
    }
  }
  socket->wsClose();
}

INSTANTIATE_TEST_SUITE_P(Cases, ProtocolCloseTest, testing::ValuesIn(kProtocolCloseCases),
                         [](const auto& info) { return std::string(info.param.name); });

// After the change the next open uses the new protocol.
TEST_F(Properties, TheNextOpenUsesTheNewProtocol) {
  PeerListener listener;
  PeerUdp udp_peer;
  EventRecorder events;
  Ref<kxSocket> socket = kxSocket::Create();
  events.Attach(*socket);
  PeerConnection peer = OpenTo(*socket, events, listener);
  ASSERT_TRUE(peer.valid());
  socket->Protocol(sck_UDP);
  ASSERT_EQ(socket->wsOpen(u"127.0.0.1", udp_peer.port()), 1);
  EXPECT_EQ(socket->State(), Sck_Open);
  ASSERT_EQ(socket->wsSend(Variant(u"datagram")), 8);
  std::string got;
  int from = 0;
  ASSERT_TRUE(udp_peer.ReceiveFrom(&got, &from));
  EXPECT_EQ(got, "datagram");
  EXPECT_EQ(from, socket->LocalPort());
  socket->wsClose();
}

// A protocol change from inside the socket's own events: inside Opened it closes the
// connection that just opened, once; inside the close it only stores the value, since a
// close is already under way.
TEST_F(Properties, ProtocolChangedInsideOpenedClosesThatConnectionOnce) {
  PeerListener listener;
  EventRecorder events;
  Ref<kxSocket> socket = kxSocket::Create();
  events.Attach(*socket);
  events.On("Opened", [&] { socket->Protocol(sck_UDP); });
  ASSERT_EQ(socket->wsOpen(u"127.0.0.1", listener.port()), 1);
  ASSERT_TRUE(PumpUntil([&] { return events.Count("Closed") == 1; }));
  PeerConnection peer = listener.Accept();
  ASSERT_TRUE(peer.valid());
  EXPECT_TRUE(peer.SeesEndOfStream());
  PumpFor(20);
  EXPECT_THAT(events.Without({"SocketChanged", "Opened"}),
              ElementsAre("StateChanged 6", "StateChanged 7", "StateChanged 8", "StateChanged 0",
                          "Closed 127.0.0.1 " + Port(listener.port()) + " False True False"));
  EXPECT_EQ(socket->Protocol(), sck_UDP);
  EXPECT_EQ(socket->State(), Sck_Closed);
  EXPECT_EQ(socket->SocketHandle(), -1);
}

TEST_F(Properties, ProtocolChangedInsideTheCloseIsStoredAndTheCloseRunsOnce) {
  PeerListener listener;
  EventRecorder events;
  Ref<kxSocket> socket = kxSocket::Create();
  events.Attach(*socket);
  PeerConnection peer = OpenTo(*socket, events, listener);
  ASSERT_TRUE(peer.valid());
  events.Clear();
  events.On("StateChanged", [&] {
    if (events.lines.back() == "StateChanged 8") socket->Protocol(sck_UDP);
  });
  socket->wsClose();
  EXPECT_THAT(events.lines,
              ElementsAre("StateChanged 8", "StateChanged 0",
                          "Closed 127.0.0.1 " + Port(listener.port()) + " False True False"));
  EXPECT_EQ(socket->Protocol(), sck_UDP);
  EXPECT_EQ(socket->SocketHandle(), -1);
  EXPECT_TRUE(peer.SeesEndOfStream());
}

// --- AcceptQueue -----------------------------------------------------------------------------

struct AcceptQueueCase {
  const char* name;
  int32_t put;
  int32_t stored;
  int backlog;  // what Linux holds after the next listen; -1: the system's ceiling
};

const AcceptQueueCase kAcceptQueueCases[] = {
    {"Three", 3, 3, 3},
    {"One", 1, 1, 1},
    {"ZeroBecomesOne", 0, 1, 1},
    {"NegativeBecomesOne", -9, 1, 1},
    {"LowestBecomesOne", kInt32Min, 1, 1},
    {"Thousand", 1000, 1000, 1000},
    {"LargestMeetsTheCeiling", kInt32Max, kInt32Max, -1},
};

class AcceptQueueTest : public Properties, public testing::WithParamInterface<AcceptQueueCase> {};

TEST_P(AcceptQueueTest, IsTheBacklogOfTheNextListen) {
  const AcceptQueueCase& c = GetParam();
  Ref<kxSocket> socket = kxSocket::Create();
  socket->AcceptQueue(c.put);
  EXPECT_EQ(socket->AcceptQueue(), c.stored);
  const int32_t port = socket->wsBindListen(0);
  ASSERT_GT(port, 0);
  EXPECT_EQ(ListenBacklog(port), c.backlog == -1 ? SoMaxConn() : c.backlog);
  socket->wsClose();
}

INSTANTIATE_TEST_SUITE_P(Cases, AcceptQueueTest, testing::ValuesIn(kAcceptQueueCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Linux queues a single connection for a backlog of 0, so a burst of clients would wait
// in SYN retries: a listener whose AcceptQueue was never set gets the largest queue,
// and the property still reads 0.
TEST_F(Properties, AcceptQueueNeverSetListensWithTheLargestQueue) {
  Ref<kxSocket> socket = kxSocket::Create();
  const int32_t port = socket->wsBindListen(0);
  ASSERT_GT(port, 0);
  EXPECT_EQ(ListenBacklog(port), std::min(SOMAXCONN, SoMaxConn()));
  EXPECT_EQ(socket->AcceptQueue(), 0);
  socket->wsClose();
  EXPECT_EQ(socket->AcceptQueue(), 0);
}

TEST_F(Properties, AcceptQueueIsNotAppliedToASocketAlreadyListening) {
  Ref<kxSocket> socket = kxSocket::Create();
  socket->AcceptQueue(3);
  const int32_t port = socket->wsBindListen(0);
  ASSERT_GT(port, 0);
  socket->AcceptQueue(7);
  EXPECT_EQ(socket->AcceptQueue(), 7);
  EXPECT_EQ(ListenBacklog(port), 3);
  socket->wsClose();
  EXPECT_EQ(socket->AcceptQueue(), 7) << "a close keeps it";
  const int32_t again = socket->wsBindListen(0);
  ASSERT_GT(again, 0);
  EXPECT_EQ(ListenBacklog(again), 7);
  socket->wsClose();
}

// --- What only connections set ---------------------------------------------------------------

TEST_F(Properties, ReadOnlyValuesFollowTheConnection) {
  PeerListener listener;
  EventRecorder events;
  Ref<kxSocket> socket = kxSocket::Create();
  events.Attach(*socket);
  socket->UseByteCount(kTrue);
  PeerConnection peer = OpenTo(*socket, events, listener);
  ASSERT_TRUE(peer.valid());
  ASSERT_EQ(events.Count("SocketChanged"), 1u);
  EXPECT_EQ(events.Of("SocketChanged")[0].rfind(
                "SocketChanged " + std::to_string(socket->SocketHandle()) + " ", 0),
            0u);
  EXPECT_NE(socket->SocketHandle(), -1);
  EXPECT_EQ(socket->LocalPeer(), u"127.0.0.1");
  EXPECT_EQ(socket->LocalPort(), peer.remote_port());
  EXPECT_EQ(socket->RemoteIP(), u"127.0.0.1");
  ASSERT_TRUE(PumpUntil([&] { return socket->IsWriteable() == kTrue; }));
  ASSERT_EQ(socket->wsSend(Variant(u"abc")), 3);
  ASSERT_TRUE(peer.SendAll("hello"));
  ASSERT_TRUE(PumpUntil([&] { return socket->BytesReceived() == 5; }));
  EXPECT_EQ(socket->BytesSent(), 3);
  EXPECT_EQ(socket->IsReadable(), kTrue);

  socket->wsClose();
  EXPECT_EQ(socket->SocketHandle(), -1);
  EXPECT_EQ(socket->IsWriteable(), kFalse);
  EXPECT_EQ(socket->IsReadable(), kFalse);
  EXPECT_EQ(socket->BytesSent(), 0);
  EXPECT_EQ(socket->BytesReceived(), 0);
  EXPECT_EQ(socket->LocalPort(), 0);
}

}  // namespace
}  // namespace KorvexLib
