// Calls back into a kxSocket from inside its own events: releasing the last reference,
// wsClose and wsOpen, from every event a client connection or a listener raises. Each
// case runs on real loopback sockets and must end in the state the call asked for, with
// nothing left behind (the fixture checks descriptors, marks, blocks and timers; the
// sanitizer build checks memory).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <korvex/korvex.h>

#include <cerrno>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/fault_injection.h"
#include "platform/net.h"
#include "platform/object_table.h"
#include "support/socket_fixture.h"

namespace KorvexLib {
namespace {

using ::testing::ElementsAre;

// How the socket is brought to raise the event.
enum class Scene {
  kDirect,   // connects to a dotted address; the peer sends and closes at once
  kByName,   // the same, by the name "localhost"
  kRefused,        // connects to a port nobody listens on: refused later, with FD_CONNECT
  kNowhere,        // connects to 0.0.0.0: refused by connect itself
  kListen,         // listens; a peer connects
  kListenInUse,    // listens on a TCP port another socket holds
  kUdpOpenInUse,   // opens UDP from a local port another socket holds
  kReadFails,      // as kDirect, but the first read fails with ENOBUFS
  kAcceptFails,    // as kListen, but accept fails with EINVAL
};

const char* SceneName(Scene scene) {
  switch (scene) {
    case Scene::kDirect:
      return "Direct";
    case Scene::kByName:
      return "ByName";
    case Scene::kRefused:
      return "Refused";
    case Scene::kNowhere:
      return "Nowhere";
    case Scene::kListen:
      return "Listen";
    case Scene::kListenInUse:
      return "ListenInUse";
    case Scene::kUdpOpenInUse:
      return "UdpOpenInUse";
    case Scene::kReadFails:
      return "ReadFails";
    case Scene::kAcceptFails:
      return "AcceptFails";
  }
  return "";
}

struct Trigger {
  const char* event;  // the first event of this name runs the action
  Scene scene;
};
const Trigger kTriggers[] = {
    {"SocketChanged", Scene::kDirect},    {"StateChanged", Scene::kDirect},
    {"Opened", Scene::kDirect},           {"DataRead", Scene::kDirect},
    {"Closed", Scene::kDirect},           {"DNSLookUpStarted", Scene::kByName},
    {"DNSLookUpDone", Scene::kByName},    {"Error", Scene::kRefused},
    {"Error", Scene::kNowhere},           {"Error", Scene::kListenInUse},
    {"Error", Scene::kUdpOpenInUse},      {"Error", Scene::kReadFails},
    {"Error", Scene::kAcceptFails},       {"Binded", Scene::kListen},
    {"AcceptConnection", Scene::kListen},
};

enum class Action { kRelease, kClose, kReopen };

const char* ActionName(Action action) {
  switch (action) {
    case Action::kRelease:
      return "Release";
    case Action::kClose:
      return "WsClose";
    case Action::kReopen:
      return "WsOpen";
  }
  return "";
}

class Reentry : public SocketTest,
                public testing::WithParamInterface<std::tuple<Trigger, Action>> {
 protected:
  void Start(Scene scene) {
    switch (scene) {
      case Scene::kDirect:
        socket_->wsOpen(u"127.0.0.1", first_.port());
        break;
      case Scene::kByName:
        socket_->wsOpen(u"localhost", first_.port());
        break;
      case Scene::kRefused:
        socket_->wsOpen(u"127.0.0.1", UnusedPort());
        break;
      case Scene::kNowhere:
        socket_->wsOpen(u"0.0.0.0", first_.port());
        break;
      case Scene::kListen:
        listen_port_ = socket_->wsBindListen(0);
        break;
      case Scene::kListenInUse:
        socket_->wsBindListen(held_tcp_.port());
        break;
      case Scene::kUdpOpenInUse:
        socket_->Protocol(sck_UDP);
        socket_->LocalPort(held_udp_.port());
        socket_->wsOpen(u"127.0.0.1", first_.port());
        break;
      case Scene::kReadFails:
        FailCallForTesting(FaultPoint::kRecv, 1, ENOBUFS);
        socket_->wsOpen(u"127.0.0.1", first_.port());
        break;
      case Scene::kAcceptFails:
        FailCallForTesting(FaultPoint::kAccept, 1, EINVAL);
        listen_port_ = socket_->wsBindListen(0);
        break;
    }
  }
  void TearDown() override {
    ResetFaultsForTesting();
    SocketTest::TearDown();
  }
  // Plays the peers' part: takes what reaches the two listeners, makes the first peer
  // send and close, and connects to the socket while it listens.
  void Serve() {
    if (first_.HasPending()) {
      PeerConnection peer = first_.Accept(0, false);
      peer.SendAll("data");
      first_peers_.push_back(std::move(peer));  // closed below, after sending
      first_peers_.back().Close();
    }
    if (second_.HasPending()) second_peer_ = second_.Accept(0, false);
    if (socket_ && !listener_peer_.valid() && socket_->State() == Sck_Listening) {
      listener_peer_ = PeerConnection::Connect(listen_port_);
    }
  }

  PeerListener first_, second_, held_tcp_;
  PeerUdp held_udp_;
  EventRecorder events_;  // before the socket: its last release still delivers
  Ref<kxSocket> socket_;
  std::vector<PeerConnection> first_peers_;
  PeerConnection second_peer_, listener_peer_;
  int listen_port_ = 0;
};

TEST_P(Reentry, EndsAsTheCallAskedAndLeavesNothing) {
  const auto& [trigger, action] = GetParam();
  socket_ = kxSocket::Create();
  const uint32_t id = socket_->object_id();
  events_.Attach(*socket_);
  bool triggered = false;
  events_.On(trigger.event, [&] {
    if (triggered) return;
    triggered = true;
    switch (action) {
      case Action::kRelease:
        socket_.Reset();
        break;
      case Action::kClose:
        socket_->wsClose();
        break;
      case Action::kReopen:
        // Always a TCP connection, whatever the scene's socket was.
        socket_->Protocol(sck_TCP);
        socket_->LocalPort(0);
        socket_->wsOpen(u"127.0.0.1", second_.port());
        break;
    }
  });
  Start(trigger.scene);

  auto settled = [&] {
    Serve();
    if (!triggered) return false;
    switch (action) {
      case Action::kRelease:
        return FindLiveObject(id) == nullptr;
      case Action::kClose:
        return socket_->SocketHandle() == -1 && socket_->State() == Sck_Closed;
      case Action::kReopen:
        return second_peer_.valid() && socket_->State() == Sck_Connected;
    }
    return false;
  };
  ASSERT_TRUE(PumpUntil(settled)) << "last event: "
                                  << (events_.lines.empty() ? "none" : events_.lines.back());
  // Give whatever could still come (a deferred open, a late notification) its chance.
  PumpFor(60);
  Serve();

  switch (action) {
    case Action::kRelease:
      EXPECT_EQ(SocketCountForTesting(), 0) << "the released socket's connection is closed";
      break;
    case Action::kClose:
      EXPECT_EQ(socket_->State(), Sck_Closed);
      EXPECT_EQ(socket_->SocketHandle(), -1);
      EXPECT_EQ(SocketCountForTesting(), 0);
      break;
    case Action::kReopen:
      EXPECT_EQ(socket_->State(), Sck_Connected) << "the connection opened inside the event stands";
      EXPECT_EQ(socket_->RemotePort(), second_.port());
      {
        // The first connection's own Opened came before the call when it was made from
        // a later event of that connection.
        const std::string event = trigger.event;
        const bool after_first_opened = event == "Opened" || event == "DataRead" ||
                                        event == "Closed" || trigger.scene == Scene::kReadFails;
        EXPECT_EQ(events_.Count("Opened"), after_first_opened ? 2u : 1u);
      }
      ASSERT_TRUE(second_peer_.SendAll("to the new connection"));
      ASSERT_TRUE(PumpUntil([&] { return events_.received.ends_with("to the new connection"); }));
      socket_->wsClose();
      EXPECT_TRUE(second_peer_.SeesEndOfStream());
      break;
  }
  if (trigger.scene == Scene::kByName) {
    EXPECT_TRUE(first_peers_.empty()) << "the call wins over the look-up and deferred open";
  }
  if (trigger.scene == Scene::kListen && listener_peer_.valid()) {
    EXPECT_TRUE(listener_peer_.SeesEndOfStream()) << "the offer nobody adopted is closed";
  }
}
INSTANTIATE_TEST_SUITE_P(
    Cases, Reentry,
    testing::Combine(testing::ValuesIn(kTriggers),
                     testing::Values(Action::kRelease, Action::kClose, Action::kReopen)),
    [](const auto& info) {
      const Trigger& trigger = std::get<0>(info.param);
      return std::string(SceneName(trigger.scene)) + "In" + trigger.event +
             ActionName(std::get<1>(info.param));
    });

// The last reference going while connected: the close and its events run while the
// object is whole; nothing may start a new connection from them, and a reference taken
// inside them keeps the object.
class LastRelease : public SocketTest, public testing::WithParamInterface<bool> {};

TEST_P(LastRelease, ClosesWithEventsAndRefusesANewConnection) {
  const bool keep_inside = GetParam();
  PeerListener listener, other;
  EventRecorder events;
  Ref<kxSocket> socket = kxSocket::Create();
  events.Attach(*socket);
  PeerConnection peer = OpenTo(*socket, events, listener);
  ASSERT_TRUE(peer.valid());
  events.Clear();
  kxSocket* raw = socket.get();
  const uint32_t id = raw->object_id();
  int32_t open_result = -1, listen_result = 0;
  Ref<kxSocket> kept;
  events.On("Closed", [&] {
    open_result = raw->wsOpen(u"127.0.0.1", other.port());
    listen_result = raw->wsBindListen(0);
    if (keep_inside) kept = Ref<kxSocket>(raw);
  });
  socket.Reset();
  EXPECT_THAT(events.lines,
              ElementsAre("StateChanged 8", "StateChanged 0",
                          "Closed 127.0.0.1 " + std::to_string(listener.port()) +
                              " False True False"));
  EXPECT_EQ(open_result, 0);
  EXPECT_EQ(listen_result, -1);
  EXPECT_EQ(SocketCountForTesting(), 0);
  EXPECT_FALSE(other.HasPending(20)) << "no connection may start from a dying socket";
  EXPECT_TRUE(peer.SeesEndOfStream());
  if (keep_inside) {
    EXPECT_NE(FindLiveObject(id), nullptr) << "the reference taken inside keeps it";
    EXPECT_EQ(kept->State(), Sck_Closed);
    kept.Reset();
  }
  EXPECT_EQ(FindLiveObject(id), nullptr);
}
INSTANTIATE_TEST_SUITE_P(Kept, LastRelease, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Kept" : "Gone"; });

// A close asked for from inside the close's own events returns at once: the close under
// way finishes, once.
class Reentrancy : public SocketTest {};

TEST_F(Reentrancy, CloseInsideTheCloseReturnsAtOnce) {
  PeerListener listener;
  EventRecorder events;
  Ref<kxSocket> socket = kxSocket::Create();
  events.Attach(*socket);
  PeerConnection peer = OpenTo(*socket, events, listener);
  ASSERT_TRUE(peer.valid());
  events.Clear();
  std::vector<int32_t> nested;
  auto close_again = [&] { nested.push_back(socket->wsClose()); };
  events.On("StateChanged", close_again);
  events.On("Closed", close_again);
  EXPECT_EQ(socket->wsClose(), 0);
  EXPECT_THAT(events.lines,
              ElementsAre("StateChanged 8", "StateChanged 0",
                          "Closed 127.0.0.1 " + std::to_string(listener.port()) +
                              " False True False"));
  EXPECT_THAT(nested, ElementsAre(0, 0, 0));
  EXPECT_EQ(socket->State(), Sck_Closed);
  EXPECT_TRUE(peer.SeesEndOfStream());
}

// A handler that throws: the library finishes its own steps first, and the exception
// comes out of the client's own call (the method it called, or the loop call), once.
class ThrowingHandler : public SocketTest {
 protected:
  // Pumps until `done`, bounded in rounds and time; the exceptions that came out.
  static int PumpCatching(const std::function<bool()>& done) {
    int caught = 0;
    for (int round = 0; round < 2000 && !done(); ++round) {
      try {
        PumpOnce(5);
      } catch (const std::runtime_error&) {
        ++caught;
      }
    }
    return caught;
  }
};

TEST_F(ThrowingHandler, InsideWsOpenTheOpenGoesOnAndTheCallThrows) {
  PeerListener listener;
  EventRecorder events;
  Ref<kxSocket> socket = kxSocket::Create();
  events.Attach(*socket);
  bool throwing = true;
  events.On("StateChanged", [&] {
    if (throwing) throw std::runtime_error("from StateChanged");
  });
  EXPECT_THROW(socket->wsOpen(u"127.0.0.1", listener.port()), std::runtime_error);
  EXPECT_EQ(socket->State(), Sck_Connecting);
  EXPECT_NE(socket->SocketHandle(), -1);
  // StateChanged(Sck_Connected) throws again, out of the loop call this time.
  EXPECT_EQ(PumpCatching([&] { return events.Count("Opened") == 1; }), 1);
  EXPECT_EQ(socket->State(), Sck_Connected);
  EXPECT_TRUE(listener.Accept().valid());
  throwing = false;  // the close at the end of the test
}

TEST_F(ThrowingHandler, InsideDataReadTheBytesAreKeptAndTheLoopCallThrows) {
  PeerListener listener;
  EventRecorder events;
  Ref<kxSocket> socket = kxSocket::Create();
  events.Attach(*socket);
  socket->UseBuffer(kTrue);
  PeerConnection peer = OpenTo(*socket, events, listener);
  ASSERT_TRUE(peer.valid());
  events.On("DataRead", [] { throw std::runtime_error("from DataRead"); });
  ASSERT_TRUE(peer.SendAll("first"));
  EXPECT_EQ(PumpCatching([&] { return events.Count("DataRead") == 1; }), 1);
  EXPECT_EQ(socket->BufferExists(), 5) << "stored before the event, as always";
  ASSERT_TRUE(peer.SendAll("second"));
  EXPECT_EQ(PumpCatching([&] { return events.Count("DataRead") == 2; }), 1);
  Variant got;
  EXPECT_EQ(socket->wsGet(got), kTrue);
  EXPECT_EQ(got.bstr(), u"firstsecond");
  EXPECT_EQ(socket->State(), Sck_Connected);
}

// ReportWinsockError swallows what its Error handler throws: the close after a refused
// connection still runs, and nothing comes out of the loop.
TEST_F(ThrowingHandler, InsideTheErrorOfARefusedConnectionItIsSwallowed) {
  EventRecorder events;
  Ref<kxSocket> socket = kxSocket::Create();
  events.Attach(*socket);
  events.On("Error", [] { throw std::runtime_error("from Error"); });
  ASSERT_EQ(socket->wsOpen(u"127.0.0.1", UnusedPort()), 1);
  EXPECT_EQ(PumpCatching([&] { return socket->State() == Sck_Closed; }), 0);
  EXPECT_THAT(events.Without({"SocketChanged"}),
              ElementsAre("StateChanged 6", "Error 10061 Connection refused", "StateChanged 8",
                          "StateChanged 0"));
  EXPECT_EQ(socket->SocketHandle(), -1);
}

TEST_F(ThrowingHandler, InsideClosedTheCloseCompletesAndWsCloseThrows) {
  PeerListener listener;
  EventRecorder events;
  Ref<kxSocket> socket = kxSocket::Create();
  events.Attach(*socket);
  socket->UseBuffer(kTrue);
  PeerConnection peer = OpenTo(*socket, events, listener);
  ASSERT_TRUE(peer.valid());
  ASSERT_TRUE(peer.SendAll("held"));
  ASSERT_TRUE(PumpUntil([&] { return socket->BufferExists() == 4; }));
  events.On("Closed", [] { throw std::runtime_error("from Closed"); });
  EXPECT_THROW(socket->wsClose(), std::runtime_error);
  EXPECT_EQ(socket->State(), Sck_Closed);
  EXPECT_EQ(socket->SocketHandle(), -1);
  EXPECT_EQ(socket->BufferExists(), 0) << "the buffer is flushed after Closed all the same";
  EXPECT_EQ(socket->LocalPort(), 0);
  EXPECT_TRUE(peer.SeesEndOfStream());
  EXPECT_NO_THROW(DoEvents()) << "thrown once";
}

}  // namespace
}  // namespace KorvexLib
