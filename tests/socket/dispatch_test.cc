// What reaches a kxSocket after an operation returned: the completion of a connection,
// the network events and notifications with errors, and the connection time-out counted
// in sent ticks against a connect that never completes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <korvex/korvex.h>

#include <string>

#include "platform/net.h"
#include "runtime/library.h"
#include "support/socket_fixture.h"

namespace KorvexLib {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr int kTickLimit = 120;

std::string Port(int port) { return std::to_string(port); }

class Dispatch : public SocketTest {
 protected:
  // Sends ticks, each followed by the messages it made, until `events` shows the
  // connection time-out; the number of the tick that brought it, or 0.
  static int TicksUntilTimeout(EventRecorder& events, int limit,
                               const std::function<void(int)>& after_tick = nullptr) {
    for (int tick = 1; tick <= limit; ++tick) {
      Tick();
      DoEvents();
      if (events.Count("Error") > 0) return tick;
      if (after_tick) after_tick(tick);
    }
    return 0;
  }
  void Post(int32_t handle, uint32_t event, int error) {
    Window().Post(WM_SOCKETEVENT, handle, MakeSelectLParam(event, error));
  }
};

TEST_F(Dispatch, ConnectCompletionEntersConnectedThenOpens) {
  PeerListener listener;
  EventRecorder events;
  int32_t state_inside = -1;
  int32_t local_port_inside = -1;
  std::u16string local_peer_inside = u"unset";
  Ref<kxSocket> socket = kxSocket::Create();
  events.Attach(*socket);
  events.On("StateChanged", [&] {
    if (events.lines.back() != "StateChanged 7") return;
    state_inside = socket->State();
    local_port_inside = socket->LocalPort();
    local_peer_inside = socket->LocalPeer();
  });
  PeerConnection peer = OpenTo(*socket, events, listener);
  ASSERT_TRUE(peer.valid());
  const int local = peer.remote_port();
  EXPECT_GT(local, 32767) << "an ephemeral port, above the signed 16-bit range";
  EXPECT_THAT(events.Without({"SocketChanged"}),
              ElementsAre("StateChanged 6", "StateChanged 7",
                          "Opened 127.0.0.1 " + Port(listener.port()) + " 127.0.0.1 " +
                              Port(local) + " False"));
  // A StateChanged handler still sees the local end as it was before.
  EXPECT_EQ(state_inside, Sck_Connecting);
  EXPECT_EQ(local_port_inside, 0);
  EXPECT_EQ(local_peer_inside, u"");
  EXPECT_EQ(socket->LocalPort(), local);
  EXPECT_EQ(socket->LocalPeer(), u"127.0.0.1");
}

TEST_F(Dispatch, WriteAndReadNotificationsSetTheMarks) {
  PeerListener listener;
  EventRecorder events;
  Ref<kxSocket> socket = kxSocket::Create();
  events.Attach(*socket);
  EXPECT_EQ(socket->IsWriteable(), kFalse);
  PeerConnection peer = OpenTo(*socket, events, listener);
  ASSERT_TRUE(peer.valid());
  ASSERT_TRUE(PumpUntil([&] { return socket->IsWriteable() == kTrue; }));
  EXPECT_EQ(socket->IsReadable(), kFalse) << "nothing has arrived yet";
  ASSERT_TRUE(peer.SendAll("x"));
  ASSERT_TRUE(PumpUntil([&] { return events.Count("DataRead") == 1; }));
  EXPECT_EQ(socket->IsReadable(), kTrue);
  socket->wsClose();
  EXPECT_EQ(socket->IsWriteable(), kFalse);
  EXPECT_EQ(socket->IsReadable(), kFalse);
}

// Notifications with an error, as the platform posts them for a connected socket.
struct ErrorCase {
  const char* name;
  uint32_t event;
  int error;
  std::vector<std::string> error_lines;  // what comes before the close
  const char* closed_flags;              // bRemoteClosure, bGrace, bKeptData
};
const ErrorCase kErrorCases[] = {
    {"ReadWithReset",
     FD_READ,
     10054,
     {"Error 10054 Connection reset by peer"},
     "False False False"},
    {"CloseWithReset",
     FD_CLOSE,
     10054,
     {"Error 10054 Connection reset by peer"},
     "True False False"},
    // Would-block is no error to report, but the notification still ends the connection.
    {"ReadWithWouldBlock", FD_READ, 10035, {}, "False False False"},
    // A connection whose retransmissions or keep-alives timed out: not the library's own
    // time-out, so it closes like any other error.
    {"CloseWithTimeOut", FD_CLOSE, 10060, {"Error 10060 Connection timed out"}, "True False False"},
};
class ErrorNotification : public Dispatch, public testing::WithParamInterface<ErrorCase> {};

TEST_P(ErrorNotification, ReportsAndCloses) {
  const ErrorCase& c = GetParam();
  PeerListener listener;
  EventRecorder events;
  Ref<kxSocket> socket = kxSocket::Create();
  events.Attach(*socket);
  PeerConnection peer = OpenTo(*socket, events, listener);
  ASSERT_TRUE(peer.valid());
  events.Clear();
  Post(socket->SocketHandle(), c.event, c.error);
  ASSERT_TRUE(PumpUntil([&] { return socket->State() == Sck_Closed; }));
  std::vector<std::string> expected = c.error_lines;
  expected.insert(expected.end(),
                  {"StateChanged 8", "StateChanged 0",
                   "Closed 127.0.0.1 " + Port(listener.port()) + " " + c.closed_flags});
  EXPECT_EQ(events.lines, expected);
  EXPECT_TRUE(peer.SeesEndOfStream());
}
INSTANTIATE_TEST_SUITE_P(Cases, ErrorNotification, testing::ValuesIn(kErrorCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A completion for a connect that has not completed: the peer's address cannot be read,
// so there is no Opened; the error is reported and the socket closed.
TEST_F(Dispatch, CompletionWhosePeerCannotBeReadReportsAndCloses) {
  FullListener full;
  ASSERT_TRUE(full.ready());
  EventRecorder events;
  Ref<kxSocket> socket = kxSocket::Create();
  events.Attach(*socket);
  ASSERT_EQ(socket->wsOpen(u"127.0.0.1", full.port()), 1);
  events.Clear();
  Post(socket->SocketHandle(), FD_CONNECT, 0);
  DoEvents();
  EXPECT_THAT(events.lines, ElementsAre("Error 10057 Socket is not connected", "StateChanged 8",
                                        "StateChanged 0"));
  EXPECT_EQ(socket->SocketHandle(), -1);
}

// The frame lets pending messages run before it looks at its own; one of them may close
// the socket. The outer message, meant for the handle that is gone, is then dropped.
TEST_F(Dispatch, MessageForAHandleClosedWhilePendingMessagesRanIsDropped) {
  PeerListener listener;
  EventRecorder events;
  Ref<kxSocket> socket = kxSocket::Create();
  events.Attach(*socket);
  PeerConnection peer = OpenTo(*socket, events, listener);
  ASSERT_TRUE(peer.valid());
  events.Clear();
  // Both for the live handle: the first one's frame runs the second, which closes. A
  // completion handled after that would fail on the closed handle (10038).
  const int32_t handle = socket->SocketHandle();
  Post(handle, FD_CONNECT, 0);
  Post(handle, FD_CLOSE, 10054);
  DoEvents();
  EXPECT_THAT(events.lines,
              ElementsAre("Error 10054 Connection reset by peer", "StateChanged 8",
                          "StateChanged 0",
                          "Closed 127.0.0.1 " + Port(listener.port()) + " True False False"))
      << "no second Opened for the closed handle";
  EXPECT_EQ(socket->State(), Sck_Closed);
}

TEST_F(Dispatch, UnknownEventIsIgnoredButEndsTheWaitForTheConnection) {
  FullListener full;
  ASSERT_TRUE(full.ready());
  EventRecorder events;
  Ref<kxSocket> socket = kxSocket::Create();
  events.Attach(*socket);
  socket->ConnectionTimeout(2);
  ASSERT_EQ(socket->wsOpen(u"127.0.0.1", full.port()), 1);
  Post(socket->SocketHandle(), 64, 0);
  DoEvents();
  EXPECT_EQ(TicksUntilTimeout(events, kTickLimit), 0);
  EXPECT_EQ(socket->State(), Sck_Connecting);
  EXPECT_THAT(PropKeys("#c#timer"), IsEmpty()) << "no longer subscribed to the tick";
  socket->wsClose();
}

// The connection time-out: the negotiation budget (SOCKSTimeout) is counted first, then
// ConnectionTimeout; a change of ConnectionTimeout restarts its count, the same value
// does not.
struct TimeoutCase {
  const char* name;
  int socks_timeout;
  int connection_timeout;
  int change_after_tick;  // 0: no change
  int new_value;
  int fires_on_tick;  // 0: never
};
const TimeoutCase kTimeoutCases[] = {
    {"DefaultBudgetThenTen", 50, 10, 0, 0, 61},
    {"NoBudgetThenTen", 0, 10, 0, 0, 11},
    {"NoBudgetThenOne", 0, 1, 0, 0, 2},
    {"SameValueKeepsTheCount", 50, 10, 55, 10, 61},
    {"NewValueRestartsTheCount", 50, 10, 55, 20, 76},
    {"ChangeWithinTheBudget", 50, 10, 20, 3, 54},
    {"NegativeBecomesOne", 50, 10, 58, -3, 60},
    {"ZeroNeverTimesOut", 50, 0, 0, 0, 0},
    {"BothZeroNeverTimesOut", 0, 0, 0, 0, 0},
};
class ConnectionTimeout : public Dispatch, public testing::WithParamInterface<TimeoutCase> {};

TEST_P(ConnectionTimeout, FiresOnTheTickItsCountsGive) {
  const TimeoutCase& c = GetParam();
  FullListener full;
  ASSERT_TRUE(full.ready());
  EventRecorder events;
  Ref<kxSocket> socket = kxSocket::Create();
  events.Attach(*socket);
  socket->SOCKSTimeout(c.socks_timeout);
  socket->ConnectionTimeout(c.connection_timeout);
  ASSERT_EQ(socket->wsOpen(u"127.0.0.1", full.port()), 1);
  int fired = TicksUntilTimeout(events, kTickLimit, [&](int tick) {
    if (tick == c.change_after_tick) socket->ConnectionTimeout(c.new_value);
  });
  EXPECT_EQ(fired, c.fires_on_tick);
  if (c.fires_on_tick != 0) {
    EXPECT_THAT(events.Without({"SocketChanged"}),
                ElementsAre("StateChanged 6", "Error 10060 Connection timed out", "StateChanged 8",
                            "StateChanged 0"))
        << "no Closed: the socket never connected";
    EXPECT_EQ(socket->SocketHandle(), -1);
  } else {
    EXPECT_EQ(socket->State(), Sck_Connecting);
    socket->wsClose();
  }
}
INSTANTIATE_TEST_SUITE_P(Cases, ConnectionTimeout, testing::ValuesIn(kTimeoutCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Dispatch, BothTimeoutsZeroLeavesTheTickAtTheFirstTick) {
  FullListener full;
  ASSERT_TRUE(full.ready());
  EventRecorder events;
  Ref<kxSocket> socket = kxSocket::Create();
  events.Attach(*socket);
  socket->SOCKSTimeout(0);
  ASSERT_EQ(socket->wsOpen(u"127.0.0.1", full.port()), 1);
  EXPECT_THAT(PropKeys("#c#timer"), ElementsAre("#c#timer"));
  Tick();
  EXPECT_THAT(PropKeys("#c#timer"), IsEmpty());
  socket->wsClose();
}

// A time-out posted just before the connection completed arrives when the wait it ends
// is already over: the connection stands.
TEST_F(Dispatch, TimeoutPostedBeforeTheConnectionCompletedIsIgnored) {
  FullListener full;
  ASSERT_TRUE(full.ready());
  EventRecorder events;
  Ref<kxSocket> socket = kxSocket::Create();
  events.Attach(*socket);
  socket->SOCKSTimeout(0);
  socket->ConnectionTimeout(1);
  ASSERT_EQ(socket->wsOpen(u"127.0.0.1", full.port()), 1);
  Tick();
  DoEvents();
  const std::size_t queued = Window().QueuedCount();
  Tick();  // posts the time-out; it waits in the queue
  ASSERT_EQ(Window().QueuedCount(), queued + 1);
  // Make room without running the library: the kernel completes the third connect at
  // its next SYN, so its FD_CONNECT comes in behind the posted time-out.
  PeerConnection first = full.listener().Accept(0, false);
  PeerConnection second = full.listener().Accept(0, false);
  ASSERT_TRUE(first.valid() && second.valid());
  ASSERT_TRUE(full.listener().HasPending(5000)) << "the third connect did not complete";
  ASSERT_TRUE(PumpUntil([&] { return events.Count("Opened") == 1; }));
  PumpFor(20);
  EXPECT_EQ(events.Count("Error"), 0u);
  EXPECT_EQ(socket->State(), Sck_Connected);
  EXPECT_TRUE(full.listener().Accept().valid());
}

}  // namespace
}  // namespace KorvexLib
