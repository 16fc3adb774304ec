// Opening and closing a kxSocket on real loopback sockets: direct and by-name opens,
// the failures of an open, UDP opens, the close and what it leaves, and the deferred
// open after a look-up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <korvex/korvex.h>

#include <cerrno>
#include <memory>
#include <string>

#include "platform/fault_injection.h"
#include "platform/net.h"
#include "runtime/handle_registry.h"
#include "support/dnsmasq_server.h"
#include "support/socket_fixture.h"

namespace KorvexLib {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Tests that need names with fixed answers call UseTestDns before their first wsOpen. The others
// use literal addresses or localhost and run without a server.
class Lifecycle : public SocketTest {
 protected:
  // A dnsmasq on loopback that the thread's look-ups ask instead of the system's servers.
  void UseTestDns() {
    DnsmasqConfig config;
    // loop.test has a usable address and blocked.test only the zero address. Any other name under
    // test, such as nosuch.test, has no entry here and serves as the failing look-up.
    config.hosts_lines = {"127.0.0.1 loop.test", "0.0.0.0 blocked.test"};
    std::string error;
    dns_ = DnsmasqServer::Start(config, &error);
    // A failed start leaves the helper here, before dns_ is dereferenced, and shows the text the
    // server gave.
    ASSERT_TRUE(dns_) << error;
    ASSERT_EQ(SetDnsServersForThread(dns_->ServerText()), 0);
  }
  // Held by the fixture so that the server keeps answering after UseTestDns returns, for the whole
  // test body.
  std::unique_ptr<DnsmasqServer> dns_;
};

std::string Port(int port) { return std::to_string(port); }

// Only U+0020 is trimmed from the host: a tab makes the text a name to look up, never
// the address it surrounds.
TEST_F(Lifecycle, OnlySpacesAreTrimmedFromTheHost) {
  PeerListener listener;
  EventRecorder events;
  Ref<kxSocket> socket = kxSocket::Create();
  events.Attach(*socket);
  // The result is not checked; the events below tell whether the text was taken as a name or as an
  // address.
  socket->wsOpen(u"\t127.0.0.1", listener.port());
  EXPECT_THAT(events.Of("DNSLookUpStarted"), ElementsAre("DNSLookUpStarted \t127.0.0.1 True"))
      << "the tab was trimmed";
  // A direct open raises SocketChanged inside wsOpen, so none here means that no socket was made
  // for the address between the tabs.
  EXPECT_EQ(events.Count("SocketChanged"), 0u);
  socket->wsClose();
  EXPECT_EQ(socket->State(), Sck_Closed);
}

// Walks the whole life of a TCP connection and fixes the order of its events. The recorder is
// declared before the socket here and in the other tests, so it is destroyed after it and is still
// there for events raised during release.
TEST_F(Lifecycle, DirectOpenConnectsThenCloseEndsWithClosed) {
  PeerListener listener;
  EventRecorder events;
  Ref<kxSocket> socket = kxSocket::Create();
  events.Attach(*socket);

  // 1 means that the connect is under way, not that it has finished: Opened comes only once
  // messages are pumped.
  EXPECT_EQ(socket->wsOpen(u"  127.0.0.1  ", listener.port()), 1) << "spaces are trimmed";
  ASSERT_EQ(events.Count("SocketChanged"), 1u);
  // The first field is the new handle, already readable from the socket when wsOpen returns.
  EXPECT_THAT(events.Of("SocketChanged")[0],
              StartsWith("SocketChanged " + std::to_string(socket->SocketHandle()) + " "));
  ASSERT_TRUE(PumpUntil([&] { return events.Count("Opened") == 1; }));
  PeerConnection peer = listener.Accept();
  ASSERT_TRUE(peer.valid());
  // Read only after Opened, because the local port is still 0 while the state changes to
  // connected.
  const std::string client_port = std::to_string(socket->LocalPort());
  EXPECT_THAT(events.Without({"SocketChanged"}),
              ElementsAre("StateChanged 6", "StateChanged 7",
                          "Opened 127.0.0.1 " + Port(listener.port()) + " 127.0.0.1 " +
                              client_port + " False"));
  EXPECT_EQ(socket->State(), Sck_Connected);
  EXPECT_EQ(socket->RemoteIP(), u"127.0.0.1");
  EXPECT_EQ(socket->RemotePort(), listener.port());

  // Clearing first lets the close be compared as a complete list, so an extra event would fail
  // too.
  events.Clear();
  EXPECT_EQ(socket->wsClose(), 0);
  // The three flags of Closed are remote closure, grace and kept data. A close from this side with
  // an empty buffer gives False True False.
  EXPECT_THAT(events.lines,
              ElementsAre("StateChanged 8", "StateChanged 0",
                          "Closed 127.0.0.1 " + Port(listener.port()) + " False True False"));
  EXPECT_TRUE(peer.SeesEndOfStream());
  EXPECT_EQ(socket->SocketHandle(), -1);
  EXPECT_EQ(socket->LocalPort(), 0) << "the local port goes with the connection";
  EXPECT_EQ(socket->RemoteIP(), u"127.0.0.1") << "the remote end is kept";
  EXPECT_EQ(socket->RemotePort(), listener.port());
  events.Clear();
  EXPECT_EQ(socket->wsClose(), 0);
  EXPECT_THAT(events.lines, IsEmpty()) << "a second close raises nothing";
}

TEST_F(Lifecycle, OpenWithoutArgumentsUsesRemotePeerAndRemotePort) {
  PeerListener listener;
  EventRecorder events;
  Ref<kxSocket> socket = kxSocket::Create();
  events.Attach(*socket);
  socket->RemotePeer(u"127.0.0.1");
  socket->RemotePort(listener.port());
  // With no arguments both values come from the properties set above. The connection accepted
  // below proves that they reached the connect.
  EXPECT_EQ(socket->wsOpen(), 1);
  ASSERT_TRUE(PumpUntil([&] { return events.Count("Opened") == 1; }));
  EXPECT_TRUE(listener.Accept().valid());
}

// Pairs what the properties hold with what is passed to wsOpen, since either can supply the host
// or the port.
struct MissingCase {
  const char* name;
  std::u16string remote_peer;  // the property
  int remote_port;             // the property
  std::u16string host;         // the argument
  int port;                    // the argument
  const char* error;
};
// The host is checked before the port: NothingAtAll lacks both, yet only 10351 is reported.
// OnlySpaces has a valid port 80, but its host is empty after trimming and the property offers
// none.
const MissingCase kMissingCases[] = {
    {"NothingAtAll", u"", 0, u"", 0, "Error 10351 No host was passed"},
    {"OnlySpaces", u"", 0, u"   ", 80, "Error 10351 No host was passed"},
    {"NoPort", u"", 0, u"127.0.0.1", 0, "Error 10352 No port was passed"},
    {"PropertyHostNoPort", u"127.0.0.1", 0, u"", 0, "Error 10352 No port was passed"},
};
class MissingHostOrPort : public Lifecycle, public testing::WithParamInterface<MissingCase> {};

TEST_P(MissingHostOrPort, IsReportedAndTouchesNothing) {
  const MissingCase& c = GetParam();
  EventRecorder events;
  Ref<kxSocket> socket = kxSocket::Create();
  events.Attach(*socket);
  // Empty and zero entries leave the property untouched, so those cases run against the value a
  // new socket starts with.
  if (!c.remote_peer.empty()) socket->RemotePeer(c.remote_peer);
  if (c.remote_port != 0) socket->RemotePort(c.remote_port);
  EXPECT_EQ(socket->wsOpen(c.host, c.port), 0);
  // The error is the only event: without a StateChanged, the open gave up before it left the
  // closed state.
  EXPECT_THAT(events.lines, ElementsAre(c.error));
  EXPECT_EQ(socket->State(), Sck_Closed);
  EXPECT_EQ(socket->SocketHandle(), -1);
  EXPECT_EQ(SocketCountForTesting(), 0);
}
INSTANTIATE_TEST_SUITE_P(Cases, MissingHostOrPort, testing::ValuesIn(kMissingCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Ports out of range reach the nearest real port instead of wrapping to another one.
struct PortClampCase {
  int given;
  int reached;
};
// Wrapping to 16 bits would turn 70000 into 4464 and -5 into 65531, so a listener on the clamped
// port would see no connection.
class PortClamp : public Lifecycle, public testing::WithParamInterface<PortClampCase> {};

TEST_P(PortClamp, ConnectsToTheClampedPort) {
  PeerListener listener(16, GetParam().reached);
  // Checked first because a listener on some other port would make the open fail for a reason that
  // has nothing to do with clamping.
  ASSERT_EQ(listener.port(), GetParam().reached) << "the port must be free (and we root)";
  EventRecorder events;
  Ref<kxSocket> socket = kxSocket::Create();
  events.Attach(*socket);
  EXPECT_EQ(socket->wsOpen(u"127.0.0.1", GetParam().given), 1);
  ASSERT_TRUE(PumpUntil([&] { return events.Count("Opened") == 1; })) << events.lines.back();
  EXPECT_TRUE(listener.Accept().valid());
  // The property holds the clamped port as well, not the number that was passed.
  EXPECT_EQ(socket->RemotePort(), GetParam().reached);
}
INSTANTIATE_TEST_SUITE_P(Ports, PortClamp,
                         testing::Values(PortClampCase{-5, 1}, PortClampCase{70000, 65535}));

TEST_F(Lifecycle, RefusedConnectionReportsErrorAndClosesWithoutClosed) {
  const int port = UnusedPort();
  EventRecorder events;
  Ref<kxSocket> socket = kxSocket::Create();
  events.Attach(*socket);
  // The call still returns 1, because the refusal is learnt later through a notification. Contrast
  // the zero address, where wsOpen itself returns 0.
  EXPECT_EQ(socket->wsOpen(u"127.0.0.1", port), 1);
  ASSERT_TRUE(PumpUntil([&] { return socket->State() == Sck_Closed; }));
  // Error comes before the closing states, and the list ends without Closed because the connection
  // was never made.
  EXPECT_THAT(events.Without({"SocketChanged"}),
              ElementsAre("StateChanged 6", "Error 10061 Connection refused", "StateChanged 8",
                          "StateChanged 0"));
  EXPECT_EQ(socket->SocketHandle(), -1);
}

// socket() itself fails: the error is reported (wsBindListen reports it even with
// IgnoreError, which covers only its own steps), nothing is created, nothing changes.
struct SocketFailureCase {
  const char* name;
  int error;
  bool listen;  // wsBindListen(0, IgnoreError True) instead of wsOpen
  const char* error_line;
};
// Two different system errors show that the cause is translated and not replaced by one general
// code: EMFILE becomes 10024 and ENOBUFS becomes 10055.
const SocketFailureCase kSocketFailures[] = {
    {"OpenOutOfDescriptors", EMFILE, false, "Error 10024 Too many open sockets"},
    {"OpenOutOfBuffers", ENOBUFS, false, "Error 10055 No buffer space available"},
    {"ListenOutOfDescriptors", EMFILE, true, "Error 10024 Too many open sockets"},
};
class SocketCreationFailure : public Lifecycle,
                              public testing::WithParamInterface<SocketFailureCase> {
 protected:
  // The faults are reset before the base class cleans up, so a fault that never fired cannot hit a
  // later socket call or the next test.
  void TearDown() override {
    ResetFaultsForTesting();
    Lifecycle::TearDown();
  }
};

TEST_P(SocketCreationFailure, IsReportedAndCreatesNothing) {
  const SocketFailureCase& c = GetParam();
  PeerListener listener;
  EventRecorder events;
  Ref<kxSocket> socket = kxSocket::Create();
  events.Attach(*socket);
  // Armed last, when the listener and the socket object already exist, so that the set-up cannot
  // use up the fault.
  FailCallForTesting(FaultPoint::kSocket, 1, c.error);
  if (c.listen) {
    // The two calls signal failure differently: -1 from wsBindListen, 0 from wsOpen.
    EXPECT_EQ(socket->wsBindListen(0, kTrue), -1);
  } else {
    EXPECT_EQ(socket->wsOpen(u"127.0.0.1", listener.port()), 0);
  }
  // Proves that the error came from the injected failure and not from some other step that
  // happened to fail.
  EXPECT_TRUE(FaultFiredForTesting(FaultPoint::kSocket));
  EXPECT_THAT(events.lines, ElementsAre(c.error_line));
  EXPECT_EQ(socket->State(), Sck_Closed);
  EXPECT_EQ(socket->SocketHandle(), -1);
  EXPECT_EQ(SocketCountForTesting(), 0);
  EXPECT_FALSE(listener.HasPending(20));
}
INSTANTIATE_TEST_SUITE_P(Cases, SocketCreationFailure, testing::ValuesIn(kSocketFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// A connect that fails at once (0.0.0.0 is nowhere, as on the original platform) is
// reported and closes the new socket; it never connected, so there is no Closed.
TEST_F(Lifecycle, ConnectThatFailsAtOnceReportsAndClosesWithoutClosed) {
  EventRecorder events;
  Ref<kxSocket> socket = kxSocket::Create();
  events.Attach(*socket);
  // Here 0 means failure, and the closing events have been raised by the time the call returns;
  // nothing is pumped in this test.
  EXPECT_EQ(socket->wsOpen(u"0.0.0.0", 80), 0);
  // State 6 comes before the error, so the socket had entered connecting when the connect was
  // refused. That is why the closing states follow, unlike a failure of socket() itself.
  EXPECT_THAT(events.Without({"SocketChanged"}),
              ElementsAre("StateChanged 6", "Error 10049 Can't assign requested address",
                          "StateChanged 8", "StateChanged 0"));
  EXPECT_EQ(socket->SocketHandle(), -1);
  EXPECT_EQ(SocketCountForTesting(), 0);
}

TEST_F(Lifecycle, OpenWhileConnectedClosesTheOldConnectionFirst) {
  PeerListener first, second;
  EventRecorder events;
  Ref<kxSocket> socket = kxSocket::Create();
  events.Attach(*socket);
  PeerConnection old_peer = OpenTo(*socket, events, first);
  ASSERT_TRUE(old_peer.valid());
  events.Clear();

  EXPECT_EQ(socket->wsOpen(u"127.0.0.1", second.port()), 1);
  ASSERT_TRUE(PumpUntil([&] { return events.Count("Opened") == 1; }));
  // Opened is filtered out because its local port is not known in advance. The old connection is
  // closed completely, including its Closed event with the first port, before state 6 starts the
  // new one.
  EXPECT_THAT(events.Without({"SocketChanged", "Opened"}),
              ElementsAre("StateChanged 8", "StateChanged 0",
                          "Closed 127.0.0.1 " + Port(first.port()) + " False True False",
                          "StateChanged 6", "StateChanged 7"));
  // The first peer must see the end as well: the events alone would not prove that the old handle
  // was really closed.
  EXPECT_TRUE(old_peer.SeesEndOfStream());
  EXPECT_TRUE(second.Accept().valid());
  EXPECT_EQ(socket->RemotePort(), second.port());
}

TEST_F(Lifecycle, TcpOpenBindsTheLocalPortFirst) {
  PeerListener listener;
  const int local = UnusedPort();
  EventRecorder events;
  Ref<kxSocket> socket = kxSocket::Create();
  events.Attach(*socket);
  // Set before the open, LocalPort is a request for the port to bind; afterwards it reports the
  // port in use. Here the two must be equal.
  socket->LocalPort(local);
  PeerConnection peer = OpenTo(*socket, events, listener);
  ASSERT_TRUE(peer.valid());
  EXPECT_EQ(events.Of("Opened")[0],
            "Opened 127.0.0.1 " + Port(listener.port()) + " 127.0.0.1 " + Port(local) + " False");
  EXPECT_EQ(socket->LocalPort(), local);
}

TEST_F(Lifecycle, UdpOpenBindsAPortAndOpensAtOnce) {
  PeerUdp peer;
  EventRecorder events;
  Ref<kxSocket> socket = kxSocket::Create();
  events.Attach(*socket);
  socket->Protocol(sck_UDP);
  // UDP has no handshake to wait for, so Opened and the bound port are checked below without
  // pumping any messages.
  EXPECT_EQ(socket->wsOpen(u"127.0.0.1", peer.port()), 1);
  const int local = socket->LocalPort();
  EXPECT_GT(local, 0);
  EXPECT_LE(local, 65535);
  // Opened names the RemotePeer property (empty here) and the local address as it was.
  EXPECT_THAT(events.Without({"SocketChanged"}),
              ElementsAre("StateChanged 1",
                          "Opened  " + Port(peer.port()) + "  " + Port(local) + " False"));
  // An open UDP socket stops at Sck_Open and never passes through the connecting and connected
  // states of TCP.
  EXPECT_EQ(socket->State(), Sck_Open);
  EXPECT_EQ(socket->RemoteIP(), u"127.0.0.1");

  // The peer named at open stays the peer: its datagram is data, not a new peer.
  ASSERT_TRUE(peer.SendTo(local, "ping"));
  // Receiving the datagram also proves that LocalPort named the port that was really bound.
  ASSERT_TRUE(PumpUntil([&] { return events.Count("DataRead") == 1; }));
  EXPECT_EQ(events.received, "ping");
  EXPECT_EQ(events.Count("Opened"), 1u);

  events.Clear();
  EXPECT_EQ(socket->wsClose(), 0);
  EXPECT_THAT(events.lines,
              ElementsAre("StateChanged 8", "StateChanged 0",
                          "Closed 127.0.0.1 " + Port(peer.port()) + " False True False"));
  EXPECT_EQ(socket->LocalPort(), 0);
}

TEST_F(Lifecycle, UdpOpenOnAPortInUseFails) {
  PeerUdp taken;
  EventRecorder events;
  Ref<kxSocket> socket = kxSocket::Create();
  events.Attach(*socket);
  socket->Protocol(sck_UDP);
  socket->LocalPort(taken.port());
  // Port 9 is never reached, since binding the taken local port fails first.
  EXPECT_EQ(socket->wsOpen(u"127.0.0.1", 9), 0);
  // There is no StateChanged 1, because the open state is entered only after a successful bind.
  // The socket already exists by then, so the failure still runs through states 8 and 0.
  EXPECT_THAT(events.Without({"SocketChanged"}), ElementsAre("Error 10048 Address already in use",
                                                             "StateChanged 8", "StateChanged 0"));
  EXPECT_EQ(socket->SocketHandle(), -1);
}

TEST_F(Lifecycle, OpenByNameResolvesThenConnectsAfterTheDeferredOpen) {
  PeerListener listener;
  EventRecorder events;
  Ref<kxSocket> socket = kxSocket::Create();
  events.Attach(*socket);
  // 0 alone does not mean failure: for a name it says that nothing is connecting yet. The absence
  // of an Error line tells the two apart.
  EXPECT_EQ(socket->wsOpen(u"localhost", listener.port()), 0) << "a look-up was started";
  EXPECT_THAT(events.lines, ElementsAre("DNSLookUpStarted localhost True", "StateChanged 4"));
  // No socket exists while the name is being resolved; it is created by the deferred open.
  EXPECT_EQ(socket->SocketHandle(), -1);
  ASSERT_TRUE(PumpUntil([&] { return events.Count("Opened") == 1; }));
  std::vector<std::string> seen = events.Without({"SocketChanged"});
  // Seven lines: the look-up start, state 4, the look-up result, states 5, 6 and 7, then Opened.
  // The size is checked first because the indexing below depends on it.
  ASSERT_EQ(seen.size(), 7u);
  // Only the two ends of this line are compared; what lies between them is left open.
  EXPECT_THAT(seen[2], StartsWith("DNSLookUpDone "));
  EXPECT_THAT(seen[2], EndsWith(" True localhost False 0 "));
  EXPECT_THAT(std::vector<std::string>(seen.begin() + 3, seen.end()),
              ElementsAre("StateChanged 5", "StateChanged 6", "StateChanged 7",
                          "Opened 127.0.0.1 " + Port(listener.port()) + " 127.0.0.1 " +
                              Port(socket->LocalPort()) + " False"));
  // The property keeps the name that was asked for, while Opened reports the address it resolved
  // to.
  EXPECT_EQ(socket->RemotePeer(), u"localhost");
  EXPECT_TRUE(listener.Accept().valid());
}

TEST_F(Lifecycle, FailedLookUpReportsTheResolverErrorAndStaysResolving) {
  UseTestDns();
  EventRecorder events;
  Ref<kxSocket> socket = kxSocket::Create();
  events.Attach(*socket);
  EXPECT_EQ(socket->wsOpen(u"nosuch.test", 80), 0);
  ASSERT_TRUE(PumpUntil([&] { return events.Count("Error") == 1; }));
  EXPECT_THAT(events.lines, ElementsAre("DNSLookUpStarted nosuch.test True", "StateChanged 4",
                                        StartsWith("Error 11001 ")));
  // The failure does not reset the state by itself; the caller has to close before the socket is
  // back at Sck_Closed.
  EXPECT_EQ(socket->State(), Sck_ResolvingHost);
  EXPECT_EQ(socket->SocketHandle(), -1);
  events.Clear();
  socket->wsClose();
  // With no socket to shut down, the close goes straight from resolving to 0, without state 8 and
  // without Closed.
  EXPECT_THAT(events.lines, ElementsAre("StateChanged 0"));
}

// A look-up result tagged 0 names no port: reported, nothing else happens.
TEST_F(Lifecycle, LookUpResultWithoutAPortIsReported) {
  EventRecorder events;
  Ref<kxSocket> socket = kxSocket::Create();
  events.Attach(*socket);
  // The result is handed in directly, without a look-up before it, so the test does not depend on
  // a server or on timing.
  socket->DNSNotify(1, u"loop.test", u"127.0.0.1", u"loop.test", u"", kFalse, kFalse, 0, u"", 0,
                    0);
  // Gives a wrongly scheduled open time to fire; without this wait the checks below could pass too
  // early.
  PumpFor(40);
  EXPECT_THAT(events.lines, ElementsAre("Error 10352 No port was passed"));
  EXPECT_EQ(socket->State(), Sck_Closed);
  EXPECT_EQ(PendingDeferredOpenCountForTesting(), 0u);
  EXPECT_EQ(SocketCountForTesting(), 0);
}

TEST_F(Lifecycle, NameThatResolvesToZeroAddressIsAFailedLookUp) {
  UseTestDns();
  EventRecorder events;
  Ref<kxSocket> socket = kxSocket::Create();
  events.Attach(*socket);
  EXPECT_EQ(socket->wsOpen(u"blocked.test", 80), 0);
  ASSERT_TRUE(PumpUntil([&] { return events.Count("Error") == 1; }));
  PumpFor(50);  // no deferred open may follow
  // No DNSLookUpDone appears, so the zero address is rejected as a look-up result. Passed as a
  // literal host, the same address gets as far as the connect and fails with 10049.
  EXPECT_THAT(events.lines,
              ElementsAre("DNSLookUpStarted blocked.test True", "StateChanged 4",
                          "Error 11004 Valid name, no data record of requested type"));
  EXPECT_EQ(socket->State(), Sck_ResolvingHost);
  EXPECT_EQ(SocketCountForTesting(), 0);
  socket->wsClose();
}

TEST_F(Lifecycle, DirectOpenCancelsALookUpStillPending) {
  PeerListener by_name, direct;
  EventRecorder events;
  Ref<kxSocket> socket = kxSocket::Create();
  events.Attach(*socket);
  EXPECT_EQ(socket->wsOpen(u"localhost", by_name.port()), 0);
  // Both opens run before any message is pumped, so the result of the first look-up cannot have
  // been delivered yet.
  EXPECT_EQ(socket->wsOpen(u"127.0.0.1", direct.port()), 1);
  ASSERT_TRUE(PumpUntil([&] { return events.Count("Opened") == 1; }));
  // Opened may come before a late look-up result, so pumping goes on to give the cancelled one a
  // chance to show itself.
  PumpFor(60);
  EXPECT_EQ(events.Count("DNSLookUpDone"), 0u);
  EXPECT_TRUE(direct.Accept().valid());
  EXPECT_FALSE(by_name.HasPending()) << "the old name must not be connected to";
  // The port of the abandoned open must not overwrite that of the live one.
  EXPECT_EQ(socket->RemotePort(), direct.port());
}

// The deferred open of a socket that is closed or released before its timer fires goes
// with it: nothing connects later and no timer is left.
enum class EndInResolved { kClose, kRelease };
class DeferredOpenEnd : public Lifecycle, public testing::WithParamInterface<EndInResolved> {};

TEST_P(DeferredOpenEnd, LeavesNoTimerAndConnectsNothing) {
  PeerListener listener;
  EventRecorder events;
  Ref<kxSocket> socket = kxSocket::Create();
  events.Attach(*socket);
  EXPECT_EQ(socket->wsOpen(u"localhost", listener.port()), 0);
  // Stops in the gap between the finished look-up and the deferred open, the only time when the
  // timer is pending.
  ASSERT_TRUE(PumpUntil([&] { return socket->State() == Sck_ResolvedHost; }));
  ASSERT_EQ(PendingDeferredOpenCountForTesting(), 1u);
  if (GetParam() == EndInResolved::kClose) {
    EXPECT_EQ(socket->wsClose(), 0);
    EXPECT_EQ(socket->State(), Sck_Closed);
  } else {
    // Gives up the test's reference. The checks after this use the global counts, the window and
    // the recorder, because the socket can no longer be asked.
    socket.Reset();
  }
  EXPECT_EQ(PendingDeferredOpenCountForTesting(), 0u);
  // Checked besides the list of pending opens, since an entry could be removed there while its
  // window timer went on running.
  EXPECT_EQ(Window().TimerCount(), 0u);
  PumpFor(60);
  EXPECT_FALSE(listener.HasPending());
  // No SocketChanged means that no handle was ever created, which a missing connection alone would
  // not prove.
  EXPECT_EQ(events.Count("SocketChanged"), 0u);
  EXPECT_EQ(SocketCountForTesting(), 0);
}
INSTANTIATE_TEST_SUITE_P(Ends, DeferredOpenEnd,
                         testing::Values(EndInResolved::kClose, EndInResolved::kRelease));

// A protocol with no socket type: the open fails without creating or closing anything.
TEST_F(Lifecycle, UnknownProtocolCreatesNothing) {
  PeerListener listener;
  EventRecorder events;
  Ref<kxSocket> socket = kxSocket::Create();
  events.Attach(*socket);
  socket->Protocol(3);
  // Both ways of creating a socket are tried, and each reports the error once with its own failure
  // value.
  EXPECT_EQ(socket->wsOpen(u"127.0.0.1", listener.port()), 0);
  EXPECT_EQ(socket->wsBindListen(0), -1);
  // There are no state changes between the errors: the protocol is rejected before the socket
  // leaves the closed state.
  EXPECT_THAT(events.lines, ElementsAre("Error 10043 Protocol not supported",
                                        "Error 10043 Protocol not supported"));
  EXPECT_EQ(socket->SocketHandle(), -1);
  EXPECT_EQ(socket->State(), Sck_Closed);
  EXPECT_EQ(SocketCountForTesting(), 0);
  EXPECT_FALSE(listener.HasPending(20));
}

TEST_F(Lifecycle, PeerCloseEndsWithGracefulRemoteClosure) {
  PeerListener listener;
  EventRecorder events;
  Ref<kxSocket> socket = kxSocket::Create();
  events.Attach(*socket);
  PeerConnection peer = OpenTo(*socket, events, listener);
  ASSERT_TRUE(peer.valid());
  events.Clear();
  // An orderly close by the peer is no error, so it differs from a local close only in the first
  // flag, which becomes True.
  peer.Close();
  ASSERT_TRUE(PumpUntil([&] { return events.Count("Closed") == 1; }));
  EXPECT_THAT(events.lines,
              ElementsAre("StateChanged 8", "StateChanged 0",
                          "Closed 127.0.0.1 " + Port(listener.port()) + " True True False"));
}

TEST_F(Lifecycle, PeerResetReportsErrorThenClosesWithoutGrace) {
  PeerListener listener;
  EventRecorder events;
  Ref<kxSocket> socket = kxSocket::Create();
  events.Attach(*socket);
  PeerConnection peer = OpenTo(*socket, events, listener);
  ASSERT_TRUE(peer.valid());
  events.Clear();
  peer.Reset();
  ASSERT_TRUE(PumpUntil([&] { return events.Count("Closed") == 1; }));
  ASSERT_EQ(events.lines.size(), 4u);
  EXPECT_EQ(events.lines[0], "Error 10054 Connection reset by peer");
  EXPECT_EQ(events.lines[1], "StateChanged 8");
  EXPECT_EQ(events.lines[2], "StateChanged 0");
  // The remote-closure flag is left out of the comparison on purpose. A reset can be noticed
  // through a read or through a close notification, and the flag is False for the first and True
  // for the second.
  EXPECT_THAT(events.lines[3], StartsWith("Closed 127.0.0.1 " + Port(listener.port())));
  EXPECT_THAT(events.lines[3], EndsWith(" False False")) << "no grace, no data kept";
}

TEST_F(Lifecycle, CloseKeepsTheBufferReadableInsideClosedOnly) {
  PeerListener listener;
  EventRecorder events;
  int32_t handle_inside = 0;
  Variant got;
  VariantBool got_result = kFalse;
  Ref<kxSocket> socket = kxSocket::Create();
  events.Attach(*socket);
  // The handler runs in the middle of wsClose, the only moment at which the handle is gone but the
  // data can still be read. The results are stored and checked after the call.
  events.On("Closed", [&] {
    handle_inside = socket->SocketHandle();
    got_result = socket->wsGet(got);
  });
  socket->UseBuffer(kTrue);
  PeerConnection peer = OpenTo(*socket, events, listener);
  ASSERT_TRUE(peer.valid());
  ASSERT_TRUE(peer.SendAll("twelve bytes"));
  // Waits until all 12 bytes are buffered, because the text may arrive in parts and the count
  // returned by the close depends on it.
  ASSERT_TRUE(PumpUntil([&] { return socket->BufferExists() == 12; }));
  events.Clear();

  // The handler empties the buffer during this call, so a count taken at the end would be 0 and
  // not 12.
  EXPECT_EQ(socket->wsClose(), 12) << "the count held when the close began";
  EXPECT_THAT(events.lines,
              ElementsAre("StateChanged 8", "StateChanged 0",
                          "Closed 127.0.0.1 " + Port(listener.port()) + " False True True"));
  EXPECT_EQ(handle_inside, -1);
  EXPECT_EQ(got_result, kTrue);
  EXPECT_EQ(got.bstr(), u"twelve bytes");
  // The buffer is empty once Closed has returned, so the second close below reports 0 and has
  // nothing to announce.
  EXPECT_EQ(socket->BufferExists(), 0);
  EXPECT_EQ(socket->LocalPort(), 0);
  events.Clear();
  EXPECT_EQ(socket->wsClose(), 0);
  EXPECT_THAT(events.lines, IsEmpty());
}

TEST_F(Lifecycle, ClosedDataIsFlushedWhenNobodyReadsIt) {
  PeerListener listener;
  EventRecorder events;
  Ref<kxSocket> socket = kxSocket::Create();
  events.Attach(*socket);
  socket->UseBuffer(kTrue);
  PeerConnection peer = OpenTo(*socket, events, listener);
  ASSERT_TRUE(peer.valid());
  ASSERT_TRUE(peer.SendAll("abc"));
  ASSERT_TRUE(PumpUntil([&] { return socket->BufferExists() == 3; }));
  // The data must be in the buffer before the peer closes, so that the close finds something to
  // keep.
  peer.Close();
  ASSERT_TRUE(PumpUntil([&] { return events.Count("Closed") == 1; }));
  // All three flags are True: the peer closed, it did so gracefully, and data was held when Closed
  // was raised.
  EXPECT_EQ(events.Of("Closed")[0],
            "Closed 127.0.0.1 " + Port(listener.port()) + " True True True");
  // No handler read the 3 bytes during Closed, so they are dropped afterwards and a late wsGet
  // fails instead of returning old data.
  EXPECT_EQ(socket->BufferExists(), 0);
  Variant v;
  EXPECT_EQ(socket->wsGet(v), kFalse);
}

}  // namespace
}  // namespace KorvexLib
