#include "platform/message_window.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/clock.h"

namespace KorvexLib {
namespace {

using ::testing::ElementsAre;

constexpr uint32_t kTestMsg = WM_USER + 100;

struct Seen {
  uint32_t msg;
  int32_t wparam;
  int32_t lparam;
  bool operator==(const Seen&) const = default;
};

// What the window procedure saw, and what it should do for each message.
std::vector<Seen> g_seen;
// A bare function pointer accepts only lambdas without captures, so hooks reach the window through
// MessageWindow::Current() and keep their data in statics. Null means that messages are just
// recorded.
void (*g_on_message)(const Seen&) = nullptr;

// The record is stored before the hook runs, so a hook that pumps finds its own message already
// counted. The hook gets a reference into g_seen, which nested dispatches may reallocate: it must
// read its argument before it pumps. The result is the number of records so far, which lets a test
// recognise the return value of Send.
int32_t RecordingProc(uint32_t, uint32_t msg, int32_t wparam, int32_t lparam) {
  g_seen.push_back({msg, wparam, lparam});
  if (g_on_message) g_on_message(g_seen.back());
  return static_cast<int32_t>(g_seen.size());
}

class MessageWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_seen.clear();
    g_on_message = nullptr;
    window_ = MessageWindow::Create(&RecordingProc);
    ASSERT_NE(window_, nullptr);
  }
  // A window left behind would make Create return null in the next test's SetUp, because a thread
  // can have just one.
  void TearDown() override {
    MessageWindow::DestroyCurrent();
    g_on_message = nullptr;
  }

  // Pumps until `done` holds, at most `limit_ms` of real time.
  template <typename Done>
  bool PumpUntil(Done done, int limit_ms = 3000) {
    // The condition is tested before the clock in every round, so success reached by the last pump
    // counts even if the limit has passed by then.
    uint64_t end = MonotonicMs() + static_cast<uint64_t>(limit_ms);
    while (!done()) {
      if (MonotonicMs() > end) return false;
      window_->PumpOnce(10);
    }
    return true;
  }

  MessageWindow* window_ = nullptr;
};

TEST_F(MessageWindowTest, OneWindowPerThreadWithItsOwnHandle) {
  EXPECT_NE(window_->handle(), 0u);
  EXPECT_EQ(MessageWindow::Current(), window_);
  EXPECT_EQ(MessageWindow::FromHandle(window_->handle()), window_);
  EXPECT_EQ(MessageWindow::FromHandle(0), nullptr);
  EXPECT_EQ(MessageWindow::Create(&RecordingProc), nullptr);

  uint32_t other_handle = 0;
  // Starts at the failing value, so the check below passes only if the other thread really did the
  // lookup.
  bool other_sees_ours = true;
  // Joining at once keeps the captured locals and window_ free of races. The thread destroys its
  // own window, since DestroyCurrent works per thread.
  std::thread([&] {
    MessageWindow* other = MessageWindow::Create(&RecordingProc);
    other_handle = other ? other->handle() : 0;
    other_sees_ours = MessageWindow::FromHandle(window_->handle()) != nullptr;
    MessageWindow::DestroyCurrent();
  }).join();
  EXPECT_NE(other_handle, 0u);
  EXPECT_NE(other_handle, window_->handle());
  EXPECT_FALSE(other_sees_ours) << "a window is reachable only from its own thread";
}

TEST_F(MessageWindowTest, PropertiesReadZeroWhenAbsent) {
  EXPECT_EQ(window_->GetProp("SCK#1"), 0);
  window_->SetProp("SCK#1", 42);
  window_->SetProp("SCK#1", 43);  // replaces
  window_->SetProp("DNS#-1", -7);
  EXPECT_EQ(window_->GetProp("SCK#1"), 43);
  EXPECT_EQ(window_->GetProp("DNS#-1"), -7);
  EXPECT_EQ(window_->PropCount(), 2u);
  window_->RemoveProp("SCK#1");
  // Removing an unknown name changes nothing: the count drops from 2 to 1 through SCK#1 alone.
  window_->RemoveProp("never-set");
  EXPECT_EQ(window_->GetProp("SCK#1"), 0);
  EXPECT_EQ(window_->PropCount(), 1u);
}

TEST_F(MessageWindowTest, PostedMessagesArriveInOrderAndSendIsImmediate) {
  window_->Post(kTestMsg, 1, 10);
  window_->Post(kTestMsg, 2, 20);
  // The result 1 is the procedure's own return value and shows that neither posted message had
  // been recorded yet.
  EXPECT_EQ(window_->Send(kTestMsg, 3, 30), 1);  // before the posted ones
  window_->PumpPending();
  EXPECT_THAT(g_seen, ElementsAre(Seen{kTestMsg, 3, 30}, Seen{kTestMsg, 1, 10},
                                  Seen{kTestMsg, 2, 20}));
}

TEST_F(MessageWindowTest, DispatchedHookRunsAfterTheProcedure) {
  static std::vector<std::string> order;
  order.clear();
  g_on_message = [](const Seen&) { order.push_back("proc"); };
  window_->Post(kTestMsg, 5, 6, [](uint32_t msg, int32_t w, int32_t l) {
    order.push_back("dispatched " + std::to_string(msg - kTestMsg) + " " + std::to_string(w) +
                    " " + std::to_string(l));
  });
  window_->PumpPending();
  EXPECT_THAT(order, ElementsAre("proc", "dispatched 0 5 6"));
}

TEST_F(MessageWindowTest, PumpPendingLeavesWhatHandlersPostForTheNextPass) {
  g_on_message = [](const Seen& m) {
    // Message 1 posts 2, 2 posts 3, and 3 posts nothing. One pass handles one link of this chain,
    // so three passes give three records.
    if (m.wparam < 3) MessageWindow::Current()->Post(kTestMsg, m.wparam + 1, 0);
  };
  window_->Post(kTestMsg, 1, 0);
  window_->PumpPending();
  EXPECT_EQ(g_seen.size(), 1u);
  window_->PumpPending();
  window_->PumpPending();
  EXPECT_EQ(g_seen.size(), 3u);
}

TEST_F(MessageWindowTest, NestedPassesHandleEachMessageExactlyOnce) {
  // Every handler lets pending messages run: the nested passes take from the same
  // queue, and no message is seen twice or skipped.
  g_on_message = [](const Seen&) { MessageWindow::Current()->PumpPending(); };
  for (int i = 0; i < 1000; ++i) window_->Post(kTestMsg, i, 0);
  window_->PumpPending();
  ASSERT_EQ(g_seen.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(g_seen[static_cast<size_t>(i)].wparam, i);
}

TEST_F(MessageWindowTest, DispatchQueuedRunsTheQueueWithoutPolling) {
  // What a socket's frame runs before its own message: the queue as it stands, in order.
  // Readiness is left to the loop's next poll.
  struct Counter : Reactor::IoHandler {
    void OnIoReady(int, uint32_t) override { ++calls; }
    int calls = 0;
  } handler;
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  ASSERT_EQ(window_->reactor().Watch(fds[0], EPOLLIN, &handler), 0);
  window_->Post(kTestMsg, 1, 0);
  window_->Post(kTestMsg, 2, 0);
  window_->DispatchQueued();
  EXPECT_THAT(g_seen, ElementsAre(Seen{kTestMsg, 1, 0}, Seen{kTestMsg, 2, 0}));
  EXPECT_EQ(handler.calls, 0);
  window_->PumpPending();
  EXPECT_EQ(handler.calls, 1);
  window_->reactor().Unwatch(fds[0]);
  close(fds[0]);
  close(fds[1]);
}

TEST_F(MessageWindowTest, NestingIsBoundedSoHandlersCannotOverflowTheStack) {
  static int deepest = 0;
  deepest = 0;
  // Each handler posts a successor and lets it run at once: without a bound this
  // recursion would go as deep as there are messages.
  g_on_message = [](const Seen& m) {
    MessageWindow* w = MessageWindow::Current();
    deepest = std::max(deepest, w->dispatch_depth());
    // Values 0 to 100000 make 100001 messages, the total awaited below. The argument is read
    // before PumpPending, which may move the records.
    if (m.wparam < 100000) w->Post(kTestMsg, m.wparam + 1, 0);
    w->PumpPending();
  };
  window_->Post(kTestMsg, 0, 0);
  ASSERT_TRUE(PumpUntil([] { return g_seen.size() == 100001; }, 20000));
  // Equality shows that the bound was actually reached, not merely respected.
  EXPECT_EQ(deepest, MessageWindow::kMaxDispatchDepth);
}

TEST_F(MessageWindowTest, TimerWithoutCallbackReachesTheProcedure) {
  window_->SetTimer(7, 10, nullptr);
  ASSERT_TRUE(PumpUntil([] { return g_seen.size() >= 2; }));
  EXPECT_EQ(g_seen[0], (Seen{WM_TIMER, 7, 0}));
  EXPECT_EQ(g_seen[1], (Seen{WM_TIMER, 7, 0}));  // periodic until killed
  EXPECT_TRUE(window_->KillTimer(7));
  EXPECT_FALSE(window_->KillTimer(7));
}

TEST_F(MessageWindowTest, TimerWithCallbackNeverReachesTheProcedure) {
  static std::vector<uint32_t> fired;
  fired.clear();
  window_->SetTimer(9, 5, [](uint32_t hwnd, uint32_t msg, uint32_t id, uint32_t) {
    EXPECT_EQ(hwnd, MessageWindow::Current()->handle());
    EXPECT_EQ(msg, WM_TIMER);
    fired.push_back(id);
    MessageWindow::Current()->KillTimer(id);  // one shot
  });
  ASSERT_TRUE(PumpUntil([] { return !fired.empty(); }));
  // Thirty more milliseconds cover several 5 ms periods, so a timer that survived its kill would
  // show up as a second entry.
  window_->PumpOnce(30);
  EXPECT_THAT(fired, ElementsAre(9u));
  EXPECT_TRUE(g_seen.empty());
  EXPECT_EQ(window_->TimerCount(), 0u);
}

TEST_F(MessageWindowTest, StalledTimerDoesNotPileUp) {
  window_->SetTimer(3, 10, nullptr);
  // Stall for many periods without dispatching, then let everything run once.
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  // The stall spans about twelve 10 ms periods. The second pass would bring out any backlog that
  // the first had left.
  window_->PumpPending();
  window_->PumpPending();
  EXPECT_EQ(g_seen.size(), 1u) << "one timer message, not one per missed period";
}

TEST_F(MessageWindowTest, KilledTimerDropsItsWaitingMessage) {
  window_->SetTimer(4, 1, nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The first pass turns the due timer into a queued message; a handler ahead of it
  // kills the timer.
  g_on_message = [](const Seen& m) {
    if (m.msg == kTestMsg) MessageWindow::Current()->KillTimer(4);
  };
  window_->Post(kTestMsg, 0, 0);
  window_->PumpPending();
  window_->PumpPending();
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(g_seen[0].msg, kTestMsg);
}

// A zero time-out asks for the present state without waiting.
bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

TEST_F(MessageWindowTest, ExternalDescriptorSignalsPostedWorkAndTimers) {
  int fd = window_->ExternalFd();
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(Readable(fd));
  window_->Post(kTestMsg, 1, 0);
  EXPECT_TRUE(Readable(fd));
  window_->DoPendingWork();
  EXPECT_EQ(g_seen.size(), 1u);
  // The descriptor has to go quiet once the work is done, or a foreign loop polling it would spin.
  EXPECT_FALSE(Readable(fd));

  window_->SetTimer(5, 20, nullptr);
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 2000), 1) << "a due timer wakes a foreign loop";
  window_->DoPendingWork();
  ASSERT_EQ(g_seen.size(), 2u);
  EXPECT_EQ(g_seen[1].msg, WM_TIMER);
  window_->KillTimer(5);
  window_->DoPendingWork();
  EXPECT_FALSE(Readable(fd));
}

// Interest dropped during a pass (here by the handler of a message) never wakes a
// foreign loop: once no message is left, the kernel's set is narrowed before control
// goes back to that loop, and while one is left the work flag wakes it anyway.
TEST_F(MessageWindowTest, ExternalDescriptorIgnoresInterestDroppedDuringThePass) {
  struct Counting : Reactor::IoHandler {
    void OnIoReady(int, uint32_t) override { ++calls; }
    int calls = 0;
  } handler;
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_NONBLOCK | O_CLOEXEC), 0);
  ASSERT_EQ(write(pipe_fds[1], "x", 1), 1);  // readable for good
  int fd = window_->ExternalFd();
  ASSERT_EQ(window_->reactor().Watch(pipe_fds[0], EPOLLIN, &handler), 0);
  static int read_end;
  read_end = pipe_fds[0];
  g_on_message = [](const Seen& m) {
    ASSERT_EQ(MessageWindow::Current()->reactor().Modify(read_end, 0), 0);
    if (m.wparam == 1) MessageWindow::Current()->Post(kTestMsg, 2, 0);  // for the next pass
  };
  window_->Post(kTestMsg, 1, 0);
  window_->DoPendingWork();
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_TRUE(Readable(fd)) << "a message is still queued";
  const int calls_before_the_drop = handler.calls;  // the pass polled before its message
  ASSERT_EQ(window_->reactor().Modify(read_end, EPOLLIN), 0);  // asked for again
  window_->DoPendingWork();  // its message drops the interest once more, queues nothing
  ASSERT_EQ(g_seen.size(), 2u);
  EXPECT_FALSE(Readable(fd)) << "the dropped interest reached the kernel";
  EXPECT_EQ(handler.calls, calls_before_the_drop + 1);  // only the poll before the drop
  window_->reactor().Unwatch(pipe_fds[0]);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

TEST_F(MessageWindowTest, QuitEndsRun) {
  g_on_message = [](const Seen& m) {
    if (m.wparam == 2) MessageWindow::Current()->Quit();
  };
  window_->Post(kTestMsg, 1, 0);
  window_->Post(kTestMsg, 2, 0);
  window_->Run();
  EXPECT_EQ(g_seen.size(), 2u);
  // Run uses up the quit request instead of leaving it set.
  EXPECT_FALSE(window_->quit_requested());
}

}  // namespace
}  // namespace KorvexLib
