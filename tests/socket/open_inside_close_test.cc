// Opening, listening and adopting from inside a close, or while an earlier open still
// looks its name up: the call made inside the event stands, a close under way is not
// re-entered, a stale look-up never takes the socket over later, and a connection made
// from inside Closed starts without the old connection's fields. Real loopback sockets
// and a dnsmasq on loopback for the names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <korvex/korvex.h>

#include <string>
#include <vector>

#include "platform/net.h"
#include "support/dnsmasq_server.h"
#include "support/message_passes.h"
#include "support/socket_fixture.h"

namespace KorvexLib {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

std::string Port(int port) { return std::to_string(port); }

class NestedOpen : public SocketTest {
 protected:
  void UseTestDns() {
    DnsmasqConfig config;
    config.hosts_lines = {"127.0.0.1 peer.test", "127.0.0.1 other.test"};
    std::string error;
    dns_ = DnsmasqServer::Start(config, &error);
    ASSERT_TRUE(dns_) << error;
    ASSERT_EQ(SetDnsServersForThread(dns_->ServerText()), 0);
  }
  std::unique_ptr<DnsmasqServer> dns_;
};

// What the handler of one of the close's own events asks for.
enum class Nested { kOpen, kOpenThroughProxy, kOpenByName, kListen };

struct InsideCloseCase {
  const char* name;
  const char* event;  // the line whose event runs the call
  Nested call;
};

class InsideTheClose : public NestedOpen, public testing::WithParamInterface<InsideCloseCase> {};

// The close finishes as if nothing had been asked: the nested call is refused, announces
// no handle, starts no look-up, registers nothing and connects nowhere.
TEST_P(InsideTheClose, IsRefusedAndTheCloseFinishes) {
  const InsideCloseCase& c = GetParam();
  UseTestDns();
  PeerListener first, second, proxy;
  EventRecorder events;
  Ref<kxSocket> socket = kxSocket::Create();
  events.Attach(*socket);
  PeerConnection peer = OpenTo(*socket, events, first);
  ASSERT_TRUE(peer.valid());
  events.Clear();
  bool asked = false;
  int32_t nested_result = 7;
  events.On("StateChanged", [&] {
    if (asked || events.lines.back() != c.event) return;
    asked = true;
    switch (c.call) {
      case Nested::kOpen:
        nested_result = socket->wsOpen(u"127.0.0.1", second.port());
        break;
      case Nested::kOpenThroughProxy:
        socket->UseSOCKS(kTrue);
        socket->SOCKSProtocol(SOCKS_V5);
        socket->SOCKSHost(u"127.0.0.1");
        socket->SOCKSPort(proxy.port());
        nested_result = socket->wsOpen(u"127.0.0.1", second.port());
        break;
      case Nested::kOpenByName:
        nested_result = socket->wsOpen(u"peer.test", second.port());
        break;
      case Nested::kListen:
        nested_result = socket->wsBindListen(0) > 0 ? 1 : 0;
        break;
    }
  });
  socket->wsClose();
  ASSERT_TRUE(asked);
  EXPECT_EQ(nested_result, 0);
  EXPECT_THAT(events.lines,
              ElementsAre("StateChanged 8", "StateChanged 0",
                          "Closed 127.0.0.1 " + Port(first.port()) + " False True False"));
  EXPECT_EQ(socket->State(), Sck_Closed);
  EXPECT_EQ(socket->SocketHandle(), -1);
  EXPECT_EQ(SocketCountForTesting(), 0);
  EXPECT_THAT(PropKeys("SOCKS#"), IsEmpty());
  // A look-up the refused call might have started would answer within this pump.
  PumpFor(200);
  EXPECT_THAT(events.lines, ::testing::SizeIs(3)) << events.lines.back();
  EXPECT_FALSE(second.HasPending());
  EXPECT_FALSE(proxy.HasPending());
  EXPECT_TRUE(peer.SeesEndOfStream());
}
const InsideCloseCase kInsideClose[] = {
    {"OpenInClosing", "StateChanged 8", Nested::kOpen},
    {"OpenInClosedState", "StateChanged 0", Nested::kOpen},
    {"ProxyOpenInClosing", "StateChanged 8", Nested::kOpenThroughProxy},
    {"OpenByNameInClosing", "StateChanged 8", Nested::kOpenByName},
    {"ListenInClosing", "StateChanged 8", Nested::kListen},
    {"ListenInClosedState", "StateChanged 0", Nested::kListen},
};
INSTANTIATE_TEST_SUITE_P(Cases, InsideTheClose, testing::ValuesIn(kInsideClose),
                         [](const auto& info) { return std::string(info.param.name); });

// An open whose first step closes a live connection: the open by name made from inside
// that connection's Closed stands, and the outer open stops, whether it was by address
// or by name itself.
class OuterOpen : public NestedOpen, public testing::WithParamInterface<bool> {};

TEST_P(OuterOpen, StopsWhenTheClosedHandlerOpensByName) {
  const bool outer_by_name = GetParam();
  UseTestDns();
  PeerListener first, second, wanted;
  EventRecorder events;
  Ref<kxSocket> socket = kxSocket::Create();
  events.Attach(*socket);
  PeerConnection peer = OpenTo(*socket, events, first);
  ASSERT_TRUE(peer.valid());
  events.Clear();
  bool asked = false;
  events.On("Closed", [&] {
    if (asked) return;
    asked = true;
    socket->wsOpen(u"peer.test", wanted.port());
  });
  EXPECT_EQ(socket->wsOpen(outer_by_name ? u"other.test" : u"127.0.0.1", second.port()), 0);
  ASSERT_TRUE(asked);
  ASSERT_TRUE(PumpUntil([&] { return events.Count("Opened") == 1; }))
      << "last event: " << events.lines.back();
  PeerConnection wanted_peer = wanted.Accept();
  ASSERT_TRUE(wanted_peer.valid());
  EXPECT_EQ(socket->State(), Sck_Connected);
  EXPECT_EQ(socket->RemotePort(), wanted.port());
  EXPECT_FALSE(second.HasPending()) << "the outer open went on";
  EXPECT_EQ(events.Count("Closed"), 1u);
  // The connection that stands is whole: bytes both ways, and its close is reported.
  ASSERT_TRUE(wanted_peer.SendAll("kept"));
  ASSERT_TRUE(PumpUntil([&] { return events.received == "kept"; }));
  socket->wsClose();
  EXPECT_EQ(events.Count("Closed"), 2u);
  EXPECT_TRUE(wanted_peer.SeesEndOfStream());
}
INSTANTIATE_TEST_SUITE_P(Outer, OuterOpen, testing::Bool(),
                         [](const auto& info) { return info.param ? "ByName" : "ByAddress"; });

// An open from inside the SocketChanged of an open: the nested connection stands, and the
// outer open stops instead of connecting or binding that handle a second time.
class InsideSocketChanged : public NestedOpen, public testing::WithParamInterface<bool> {};

TEST_P(InsideSocketChanged, TheNestedOpenStandsAndTheOuterStops) {
  const bool outer_listens = GetParam();
  PeerListener first, second;
  EventRecorder events;
  Ref<kxSocket> socket = kxSocket::Create();
  events.Attach(*socket);
  bool asked = false;
  events.On("SocketChanged", [&] {
    if (asked) return;
    asked = true;
    EXPECT_EQ(socket->wsOpen(u"127.0.0.1", second.port()), 1);
  });
  if (outer_listens) {
    EXPECT_EQ(socket->wsBindListen(0), -1);
  } else {
    EXPECT_EQ(socket->wsOpen(u"127.0.0.1", first.port()), 0);
  }
  ASSERT_TRUE(asked);
  ASSERT_TRUE(PumpUntil([&] { return events.Count("Opened") == 1; }))
      << "last event: " << events.lines.back();
  PeerConnection peer = second.Accept();
  ASSERT_TRUE(peer.valid());
  EXPECT_EQ(events.Count("Error"), 0u) << events.Of("Error").front();
  EXPECT_EQ(events.Count("Binded"), 0u);
  EXPECT_EQ(socket->State(), Sck_Connected);
  EXPECT_EQ(socket->RemotePort(), second.port());
  EXPECT_FALSE(first.HasPending());
  EXPECT_EQ(SocketCountForTesting(), 1) << "the outer open's own handle is closed";
}
INSTANTIATE_TEST_SUITE_P(Outer, InsideSocketChanged, testing::Bool(),
                         [](const auto& info) { return info.param ? "Listen" : "Open"; });

// A wsOpen refused at once (no host given) from inside an event changes nothing: the
// open or adoption that raised the event goes on to Opened.
class RefusedInside : public NestedOpen, public testing::WithParamInterface<bool> {};

TEST_P(RefusedInside, TheOuterStepGoesOn) {
  const bool adopted = GetParam();
  PeerListener target;
  EventRecorder events, listener_events;
  Ref<kxSocket> socket = kxSocket::Create();
  Ref<kxSocket> listener = kxSocket::Create();
  events.Attach(*socket);
  listener_events.Attach(*listener);
  const std::string line = adopted ? "StateChanged 7" : "StateChanged 6";
  bool asked = false;
  events.On("StateChanged", [&] {
    if (asked || events.lines.back() != line) return;
    asked = true;
    EXPECT_EQ(socket->wsOpen(u"", 0), 0);
  });
  PeerConnection peer;
  if (adopted) {
    const int32_t port = listener->wsBindListen(0);
    ASSERT_GT(port, 0);
    listener_events.On("AcceptConnection", [&] {
      const std::string& offer = listener_events.lines.back();
      socket->wsAccept(std::stoi(offer.substr(offer.rfind(' ') + 1)));
    });
    peer = PeerConnection::Connect(port);
  } else {
    EXPECT_EQ(socket->wsOpen(u"127.0.0.1", target.port()), 1);
  }
  ASSERT_TRUE(PumpUntil([&] { return events.Count("Opened") == 1; }))
      << "last event: " << events.lines.back();
  EXPECT_TRUE(asked);
  EXPECT_THAT(events.Of("Error"), ElementsAre("Error 10351 No host was passed"));
  if (!adopted) peer = target.Accept();
  ASSERT_TRUE(peer.valid());
  ASSERT_TRUE(peer.SendAll("on"));
  ASSERT_TRUE(PumpUntil([&] { return events.received == "on"; }));
}
INSTANTIATE_TEST_SUITE_P(Outer, RefusedInside, testing::Bool(),
                         [](const auto& info) { return info.param ? "Adopt" : "Open"; });

// Listening or adopting while an earlier wsOpen still looks its name up: the look-up is
// dropped, so its answer neither closes what the socket now holds nor connects it to the
// old name.
class WhileLookingUp : public NestedOpen, public testing::WithParamInterface<bool> {};

TEST_P(WhileLookingUp, ListenOrAcceptDropsTheLookUp) {
  const bool accept = GetParam();
  UseTestDns();
  PeerListener target, witness_target;
  EventRecorder events, listener_events, witness_events;
  Ref<kxSocket> socket = kxSocket::Create();
  Ref<kxSocket> listener = kxSocket::Create();
  Ref<kxSocket> witness = kxSocket::Create();
  events.Attach(*socket);
  listener_events.Attach(*listener);
  witness_events.Attach(*witness);
  PeerConnection client;
  if (accept) {
    const int32_t port = listener->wsBindListen(0);
    ASSERT_GT(port, 0);
    listener_events.On("AcceptConnection", [&] {
      ASSERT_EQ(socket->wsOpen(u"peer.test", target.port()), 0);
      ASSERT_EQ(socket->State(), Sck_ResolvingHost);
      const std::string& line = listener_events.lines.back();
      socket->wsAccept(std::stoi(line.substr(line.rfind(' ') + 1)));
    });
    client = PeerConnection::Connect(port);
    ASSERT_TRUE(client.valid());
    ASSERT_TRUE(PumpUntil([&] { return events.Count("Opened") == 1; }));
  } else {
    ASSERT_EQ(socket->wsOpen(u"peer.test", target.port()), 0);
    ASSERT_EQ(socket->State(), Sck_ResolvingHost);
    ASSERT_GT(socket->wsBindListen(0), 0);
  }
  const kxSocketState held = accept ? Sck_Connected : Sck_Listening;
  ASSERT_EQ(socket->State(), held);
  // Asked after the socket's look-up: once the witness has connected by the same name,
  // the socket's answer and its deferred open had their turn.
  ASSERT_EQ(witness->wsOpen(u"peer.test", witness_target.port()), 0);
  ASSERT_TRUE(PumpUntil([&] { return witness_events.Count("Opened") == 1; }));
  PumpFor(50);
  EXPECT_EQ(socket->State(), held) << "the stale look-up took the socket over";
  EXPECT_FALSE(target.HasPending()) << "and connected to the old name";
  EXPECT_EQ(events.Count("DNSLookUpDone"), 0u);
  if (accept) {
    ASSERT_TRUE(client.SendAll("adopted"));
    ASSERT_TRUE(PumpUntil([&] { return events.received == "adopted"; }));
  }
}
INSTANTIATE_TEST_SUITE_P(Call, WhileLookingUp, testing::Bool(),
                         [](const auto& info) { return info.param ? "Accept" : "BindListen"; });

// A call made by a handler that runs while the socket's resolver lets messages run, in
// the pass before it takes the socket's request or in the one after. Either way the call
// stands: the socket ends where it put it, the outer name is never connected to, and no
// look-up is left running for it.
enum class InsideLookUp { kClose, kOpenByAddress, kOpenByName, kListen };

struct InsideLookUpCase {
  const char* name;
  bool through_proxy;  // the outer open looks up the proxy's name (only a close is made)
  InsideLookUp call;
  int pass;
};

class WhileItsLookUpStarts : public NestedOpen,
                             public testing::WithParamInterface<InsideLookUpCase> {};

TEST_P(WhileItsLookUpStarts, TheCallStandsAndTheOuterNameIsNotConnected) {
  const InsideLookUpCase& c = GetParam();
  UseTestDns();
  PeerListener outer_target, nested_target, witness_target, proxy;
  EventRecorder events, witness_events;
  Ref<kxSocket> socket = kxSocket::Create();
  Ref<kxSocket> witness = kxSocket::Create();
  events.Attach(*socket);
  witness_events.Attach(*witness);
  if (c.through_proxy) {
    socket->UseSOCKS(kTrue);
    socket->SOCKSProtocol(SOCKS_V5);
    socket->SOCKSHost(u"other.test");
    socket->SOCKSPort(proxy.port());
  }
  int32_t listening_port = 0;
  RunInPass(c.pass, [&] {
    switch (c.call) {
      case InsideLookUp::kClose:
        socket->wsClose();
        break;
      case InsideLookUp::kOpenByAddress:
        socket->wsOpen(u"127.0.0.1", nested_target.port());
        break;
      case InsideLookUp::kOpenByName:
        socket->wsOpen(u"peer.test", nested_target.port());
        break;
      case InsideLookUp::kListen:
        listening_port = socket->wsBindListen(0);
        break;
    }
  });
  socket->wsOpen(c.through_proxy ? u"127.0.0.1" : u"other.test", outer_target.port());
  ASSERT_FALSE(PassActionWaiting()) << "the call did not run inside wsOpen";

  // Asked after the socket's look-up: once the witness has connected by name, every
  // answer for the socket and its deferred open had their turn.
  ASSERT_EQ(witness->wsOpen(u"peer.test", witness_target.port()), 0);
  ASSERT_TRUE(PumpUntil([&] { return witness_events.Count("Opened") == 1; }));
  if (c.call == InsideLookUp::kOpenByAddress || c.call == InsideLookUp::kOpenByName) {
    ASSERT_TRUE(PumpUntil([&] { return events.Count("Opened") == 1; }))
        << "the nested open never connected; last event: " << events.lines.back();
  }
  PumpFor(50);
  EXPECT_FALSE(outer_target.HasPending()) << "the outer open connected after all";
  EXPECT_FALSE(proxy.HasPending()) << "the outer open reached the proxy after all";
  switch (c.call) {
    case InsideLookUp::kClose:
      EXPECT_EQ(socket->State(), Sck_Closed);
      EXPECT_EQ(socket->SocketHandle(), -1);
      break;
    case InsideLookUp::kOpenByAddress:
    case InsideLookUp::kOpenByName: {
      EXPECT_EQ(socket->State(), Sck_Connected);
      EXPECT_EQ(socket->RemotePort(), nested_target.port());
      PeerConnection peer = nested_target.Accept();
      ASSERT_TRUE(peer.valid());
      ASSERT_TRUE(peer.SendAll("nested"));
      EXPECT_TRUE(PumpUntil([&] { return events.received == "nested"; }));
      break;
    }
    case InsideLookUp::kListen:
      ASSERT_GT(listening_port, 0);
      EXPECT_EQ(socket->State(), Sck_Listening);
      break;
  }
  EXPECT_EQ(events.Count("DNSLookUpDone"), c.call == InsideLookUp::kOpenByName ? 1u : 0u);
  EXPECT_THAT(PropKeys("DNS#"), IsEmpty()) << "a look-up was left running";
  socket->wsClose();
  witness->wsClose();
}

constexpr InsideLookUpCase kInsideLookUpCases[] = {
    {"CloseFirstPass", false, InsideLookUp::kClose, 1},
    {"CloseSecondPass", false, InsideLookUp::kClose, 2},
    {"OpenByAddressFirstPass", false, InsideLookUp::kOpenByAddress, 1},
    {"OpenByAddressSecondPass", false, InsideLookUp::kOpenByAddress, 2},
    {"OpenByNameFirstPass", false, InsideLookUp::kOpenByName, 1},
    {"OpenByNameSecondPass", false, InsideLookUp::kOpenByName, 2},
    {"ListenFirstPass", false, InsideLookUp::kListen, 1},
    {"ListenSecondPass", false, InsideLookUp::kListen, 2},
    {"ProxyNameCloseFirstPass", true, InsideLookUp::kClose, 1},
    {"ProxyNameCloseSecondPass", true, InsideLookUp::kClose, 2},
};
INSTANTIATE_TEST_SUITE_P(Call, WhileItsLookUpStarts, testing::ValuesIn(kInsideLookUpCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The proxy's name is still being looked up when the socket is closed: its answer must
// not come from inside the close's own events (here a failed one, which would report
// that the proxy's name did not resolve on a socket the client is closing).
TEST_F(NestedOpen, CloseDropsTheProxyLookUpBeforeItsFirstEvent) {
  UseTestDns();
  PeerListener target;
  EventRecorder events;
  Ref<kxSocket> socket = kxSocket::Create();
  events.Attach(*socket);
  socket->UseSOCKS(kTrue);
  socket->SOCKSProtocol(SOCKS_V5);
  socket->SOCKSHost(u"missing.test");
  socket->SOCKSPort(1080);
  socket->wsOpen(u"127.0.0.1", target.port());
  ASSERT_NE(socket->SocketHandle(), -1);
  ASSERT_FALSE(PropKeys("DNS#").empty()) << "the proxy's name is being looked up";
  // The handler runs the loop until no look-up is left: one still pending answers there.
  bool pumped = false;
  events.On("StateChanged", [&] {
    if (pumped) return;
    pumped = true;
    EXPECT_TRUE(PumpUntil([&] { return PropKeys("DNS#").empty(); }));
  });
  events.Clear();
  socket->wsClose();
  ASSERT_TRUE(pumped);
  EXPECT_THAT(events.lines, ElementsAre("StateChanged 8", "StateChanged 0"));
  EXPECT_EQ(socket->State(), Sck_Closed);
  EXPECT_FALSE(target.HasPending());
}

// Changing Protocol closes an open connection. A listener opened from inside that close's
// Closed stands with the protocol it was opened with; only when nothing was opened does
// the socket take the new protocol.
TEST_F(NestedOpen, ProtocolChangeYieldsToAListenerOpenedFromItsClose) {
  for (const bool listen_in_closed : {false, true}) {
    SCOPED_TRACE(listen_in_closed ? "listener opened in Closed" : "nothing opened in Closed");
    PeerListener first;
    EventRecorder events;
    Ref<kxSocket> socket = kxSocket::Create();
    events.Attach(*socket);
    PeerConnection peer = OpenTo(*socket, events, first);
    ASSERT_TRUE(peer.valid());
    int32_t port = 0;
    const int32_t wanted_port = UnusedPort();
    if (listen_in_closed) events.On("Closed", [&] { port = socket->wsBindListen(wanted_port); });
    socket->Protocol(sck_UDP);
    EXPECT_EQ(events.Count("Closed"), 1u);
    if (!listen_in_closed) {
      EXPECT_EQ(socket->Protocol(), sck_UDP);
      EXPECT_EQ(socket->State(), Sck_Closed);
      continue;
    }
    ASSERT_EQ(port, wanted_port) << testing::PrintToString(events.lines);
    EXPECT_EQ(socket->Protocol(), sck_TCP);
    EXPECT_EQ(socket->State(), Sck_Listening);
    // The listener still works as the TCP listener it is.
    PeerConnection client = PeerConnection::Connect(port);
    ASSERT_TRUE(client.valid());
    EXPECT_TRUE(PumpUntil([&] { return events.Count("AcceptConnection") == 1; }));
    socket->wsClose();
  }
}

// An open or listen closes the socket's connection first; a Protocol with no socket type
// set from inside that close's events stops it with 10043, as it would have before the
// close, instead of making a socket whose protocol is not its own.
TEST_F(NestedOpen, UnsupportedProtocolSetInsideTheCloseOfAnOpenIsRefused) {
  for (const bool listen : {false, true}) {
    SCOPED_TRACE(listen ? "wsBindListen" : "wsOpen");
    PeerUdp peer;
    EventRecorder events;
    Ref<kxSocket> socket = kxSocket::Create();
    events.Attach(*socket);
    socket->Protocol(sck_UDP);
    ASSERT_EQ(socket->wsOpen(u"127.0.0.1", peer.port()), 1);
    events.On("StateChanged", [&] {
      if (events.lines.back() == "StateChanged 8") socket->Protocol(3);
    });
    events.Clear();
    if (listen) {
      EXPECT_EQ(socket->wsBindListen(UnusedPort()), -1);
    } else {
      EXPECT_EQ(socket->wsOpen(u"127.0.0.1", peer.port()), 0);
    }
    EXPECT_THAT(events.Without({"Closed"}),
                ElementsAre("StateChanged 8", "StateChanged 0", StartsWith("Error 10043")));
    EXPECT_EQ(socket->Protocol(), 3);
    EXPECT_EQ(socket->SocketHandle(), -1);
    EXPECT_EQ(socket->State(), Sck_Closed);
  }
}

// A UDP listener opened from inside the old UDP connection's Closed starts as any new
// listener does: its first sender becomes its peer, with StateChanged and Opened.
TEST_F(NestedOpen, UdpListenerFromClosedTakesItsFirstSender) {
  PeerUdp old_peer, sender;
  EventRecorder events;
  Ref<kxSocket> socket = kxSocket::Create();
  events.Attach(*socket);
  socket->Protocol(sck_UDP);
  socket->UseByteCount(kTrue);
  ASSERT_EQ(socket->wsOpen(u"127.0.0.1", old_peer.port()), 1);
  int32_t port = 0;
  events.On("Closed", [&] {
    if (port == 0) port = socket->wsBindListen(0);
  });
  socket->wsClose();
  ASSERT_GT(port, 0);
  events.Clear();
  socket->UseBuffer(kTrue);
  ASSERT_TRUE(sender.SendTo(port, "hello"));
  ASSERT_TRUE(PumpUntil([&] { return events.Count("DataRead") == 1; }));
  ASSERT_FALSE(events.lines.empty());
  EXPECT_THAT(events.lines.front(), StartsWith("StateChanged 1"));
  EXPECT_EQ(events.Count("Opened"), 1u);
  EXPECT_EQ(socket->RemotePort(), sender.port());
  EXPECT_EQ(socket->BytesReceived(), 5);
  events.Clear();
  socket->wsClose();
  EXPECT_THAT(events.Of("Closed"),
              ElementsAre("Closed 127.0.0.1 " + Port(sender.port()) + " False True True"));
}

// A connection adopted from inside the old connection's Closed starts from zero: the
// old one's byte counts are not carried over.
TEST_F(NestedOpen, ConnectionAdoptedFromClosedStartsFromZero) {
  PeerListener first;
  EventRecorder events, listener_events;
  Ref<kxSocket> socket = kxSocket::Create();
  Ref<kxSocket> listener = kxSocket::Create();
  events.Attach(*socket);
  listener_events.Attach(*listener);
  socket->UseByteCount(kTrue);
  PeerConnection old_peer = OpenTo(*socket, events, first);
  ASSERT_TRUE(old_peer.valid());
  ASSERT_TRUE(old_peer.SendAll("old bytes"));
  ASSERT_TRUE(PumpUntil([&] { return events.received == "old bytes"; }));
  ASSERT_EQ(socket->BytesReceived(), 9);
  const int32_t port = listener->wsBindListen(0);
  ASSERT_GT(port, 0);
  int32_t adopted = -1;
  listener_events.On("AcceptConnection", [&] {
    const std::string& line = listener_events.lines.back();
    const int32_t id = std::stoi(line.substr(line.rfind(' ') + 1));
    events.On("Closed", [&, id] {
      if (adopted == -1) adopted = socket->wsAccept(id);
    });
    socket->wsClose();
  });
  PeerConnection client = PeerConnection::Connect(port);
  ASSERT_TRUE(client.valid());
  ASSERT_TRUE(PumpUntil([&] { return adopted != -1; }));
  EXPECT_EQ(adopted, 1);
  ASSERT_TRUE(PumpUntil([&] { return events.Count("Opened") == 2; }));
  EXPECT_EQ(socket->State(), Sck_Connected);
  EXPECT_EQ(socket->BytesReceived(), 0);
  ASSERT_TRUE(client.SendAll("new"));
  ASSERT_TRUE(PumpUntil([&] { return events.received == "old bytesnew"; }));
  EXPECT_EQ(socket->BytesReceived(), 3);
  EXPECT_EQ(socket->RemotePort(), client.local_port());
  EXPECT_TRUE(old_peer.SeesEndOfStream());
}

// An adoption that first closes the socket's own connection, whose Closed handler opens
// another: the open stands, wsAccept returns 0, and the offered connection is closed
// rather than left open with no owner.
TEST_F(NestedOpen, AdoptionYieldsToAnOpenFromTheClosedItRaised) {
  PeerListener first, wanted;
  EventRecorder events, listener_events;
  Ref<kxSocket> socket = kxSocket::Create();
  Ref<kxSocket> listener = kxSocket::Create();
  events.Attach(*socket);
  listener_events.Attach(*listener);
  PeerConnection old_peer = OpenTo(*socket, events, first);
  ASSERT_TRUE(old_peer.valid());
  const int32_t port = listener->wsBindListen(0);
  ASSERT_GT(port, 0);
  bool opened_inside = false;
  events.On("Closed", [&] {
    if (opened_inside) return;
    opened_inside = true;
    EXPECT_EQ(socket->wsOpen(u"127.0.0.1", wanted.port()), 1);
  });
  int32_t adopted = -1;
  listener_events.On("AcceptConnection", [&] {
    const std::string& line = listener_events.lines.back();
    adopted = socket->wsAccept(std::stoi(line.substr(line.rfind(' ') + 1)));
  });
  PeerConnection offered = PeerConnection::Connect(port);
  ASSERT_TRUE(offered.valid());
  ASSERT_TRUE(PumpUntil([&] { return adopted != -1; }));
  EXPECT_EQ(adopted, 0);
  ASSERT_TRUE(opened_inside);
  PeerConnection wanted_peer = wanted.Accept();
  ASSERT_TRUE(wanted_peer.valid());
  ASSERT_TRUE(PumpUntil([&] { return socket->State() == Sck_Connected; }));
  EXPECT_EQ(socket->RemotePort(), wanted.port());
  EXPECT_TRUE(offered.SeesEndOfStream()) << "the offered connection was left open";
  socket->wsClose();
  listener->wsClose();
  EXPECT_EQ(SocketCountForTesting(), 0) << "a platform socket is left with no owner";
}

}  // namespace
}  // namespace KorvexLib
