#include "runtime/handle_registry.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <korvex/korvex.h>

#include "platform/clock.h"
#include "platform/message_window.h"
#include "runtime/library.h"
#include "support/allocation_counter.h"

namespace KorvexLib {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A tick subscriber that records into a shared log and runs a scripted action.
class Subscriber final : public LibraryObject, public _kxSubclass {
 public:
  static Ref<Subscriber> Create(std::string name, std::vector<std::string>* log) {
    return Ref<Subscriber>(new Subscriber(std::move(name), log));
  }
  int32_t WindowProc(int32_t, int32_t iMsg, int32_t, int32_t) override {
    if (iMsg == static_cast<int32_t>(WM_TIMER)) {
      // Name and count are recorded before the action runs, because the action may unsubscribe or
      // release this very object; nothing after it touches a member.
      log_->push_back(name_);
      ++ticks;
      if (on_tick) on_tick();
    }
    return 0;
  }
  std::function<void()> on_tick;
  int ticks = 0;

 private:
  Subscriber(std::string name, std::vector<std::string>* log)
      : name_(std::move(name)), log_(log) {}
  std::string name_;
  // Borrowed, not owned: the log must outlive every tick this subscriber can still receive.
  std::vector<std::string>* log_;
};

class TickWalk : public ::testing::Test {
 protected:
  // The real tick is stopped: every tick of these tests is one the test sends.
  void SetUp() override {
    EnsureLibraryStarted();
    window()->KillTimer(kTickTimerId);
  }
  void TearDown() override {
    // Also reaches subscribers a test has already removed or never added, for which the removal
    // changes nothing.
    for (auto& [name, s] : subscribers_) RemoveTimerSubscriber(*s);
    // Puts back the real tick, which other tests on this thread count on: one expects exactly one
    // timer to be left, another measures the wakeups.
    window()->SetTimer(kTickTimerId, kTickIntervalMs, nullptr);
  }

  Subscriber& Make(const std::string& name) {
    // The map holds the reference, so the returned Subscriber& is good only while its entry stays
    // in the map.
    subscribers_[name] = Subscriber::Create(name, &log_);
    return *subscribers_[name];
  }
  Subscriber& Subscribe(const std::string& name) {
    Subscriber& s = Make(name);
    AddTimerSubscriber(s);
    return s;
  }
  // The tick, as a test drives it: WM_TIMER with wParam 100 sent to the window itself.
  std::vector<std::string> Tick() {
    // Clearing first means the returned copy holds this tick alone; Send has run the whole walk by
    // the time it returns.
    log_.clear();
    window()->Send(WM_TIMER, static_cast<int32_t>(kTickTimerId), 0);
    return log_;
  }
  MessageWindow* window() { return MessageWindow::Current(); }
  intptr_t Prop(const std::string& key) { return window()->GetProp(key); }
  intptr_t NumberOf(const std::string& name) {
    // The way back from object to number: the object's key followed by "#" holds its number, while
    // "obj#" followed by the number holds the key. A removal has to keep both in step.
    return Prop(std::to_string(InstanceKey(*subscribers_[name])) + "#");
  }

  std::map<std::string, Ref<Subscriber>> subscribers_;
  std::vector<std::string> log_;
};

TEST_F(TickWalk, FirstSubscriberIsNumberOneAndTheCountGoesWithTheLast) {
  Subscriber& a = Subscribe("A");
  EXPECT_EQ(Prop("#c#timer"), 1);
  EXPECT_EQ(NumberOf("A"), 1);
  EXPECT_EQ(Prop("obj#1"), InstanceKey(a));
  RemoveTimerSubscriber(a);
  EXPECT_EQ(window()->GetProp("#c#timer"), 0);
  EXPECT_EQ(window()->PropCount(), 0u) << "no key of the list is left behind";
}

TEST_F(TickWalk, RemovingAMiddleSubscriberKeepsEveryOtherOnce) {
  Subscribe("A");
  Subscriber& b = Subscribe("B");
  Subscribe("C");
  RemoveTimerSubscriber(b);
  EXPECT_EQ(Prop("#c#timer"), 2);
  EXPECT_EQ(NumberOf("C"), 2) << "the last-numbered subscriber took the freed number";
  EXPECT_THAT(Tick(), ElementsAre("A", "C"));
  Subscribe("D");
  EXPECT_EQ(NumberOf("D"), 3);
  EXPECT_THAT(Tick(), ElementsAre("A", "C", "D"));
}

TEST_F(TickWalk, RemovingOneThatNeverSubscribedChangesNothing) {
  Subscribe("A");
  Subscriber& stranger = Make("X");
  // The full set of properties is compared, so a changed count, a moved number or a stray key
  // would each show up.
  auto before = window()->PropsForTesting();
  RemoveTimerSubscriber(stranger);
  EXPECT_EQ(window()->PropsForTesting(), before);
}

TEST_F(TickWalk, SubscriberLeavingInsideItsTickIsNotCalledAgain) {
  Subscribe("A");
  Subscriber& b = Subscribe("B");
  Subscribe("C");
  b.on_tick = [&] { RemoveTimerSubscriber(b); };
  // C moves into B's number, which the walk has passed: it waits for the next tick.
  EXPECT_THAT(Tick(), ElementsAre("A", "B"));
  EXPECT_THAT(Tick(), ElementsAre("A", "C"));
}

TEST_F(TickWalk, RemovingAnotherInsideATickCallsNobodyTwice) {
  struct Case {
    const char* remover;
    const char* removed;
    std::vector<std::string> first_tick;
    std::vector<std::string> second_tick;
  };
  // Numbers start as A1 B2 C3 D4. When A removes B, D takes number 2, so the walk goes on to D at
  // 2 and C at 3, giving A, D, C. When C removes A, D takes number 1, which is behind the walk, so
  // D misses this tick and leads the next one: D, B, C.
  const Case kCases[] = {
      // Not yet visited and last: simply not called.
      {"A", "D", {"A", "B", "C"}, {"A", "B", "C"}},
      // Not yet visited, middle: the last one moves into its number and is reached there.
      {"A", "B", {"A", "D", "C"}, {"A", "D", "C"}},
      // Already visited: the last one moves into a passed number and waits.
      {"C", "A", {"A", "B", "C"}, {"D", "B", "C"}},
  };
  for (const Case& c : kCases) {
    // Each case needs the numbers 1 to 4 afresh. The subscribers are removed before the map is
    // cleared, since dropping a reference does not take its entry off the list.
    for (auto& [name, s] : subscribers_) RemoveTimerSubscriber(*s);
    subscribers_.clear();
    for (const char* name : {"A", "B", "C", "D"}) Subscribe(name);
    Subscriber& removed = *subscribers_[c.removed];
    Subscriber& remover = *subscribers_[c.remover];
    // The action acts in the first tick only, so the second tick shows the order the list has
    // settled into.
    remover.on_tick = [&] {
      RemoveTimerSubscriber(removed);
      remover.on_tick = nullptr;
    };
    EXPECT_EQ(Tick(), c.first_tick) << c.remover << " removes " << c.removed;
    EXPECT_EQ(Tick(), c.second_tick) << c.remover << " removes " << c.removed;
  }
}

TEST_F(TickWalk, SubscriberJoiningInsideATickStartsWithTheNext) {
  Subscriber& a = Subscribe("A");
  Subscribe("B");
  a.on_tick = [&] {
    // N becomes number 3 while the walk is still at number 1, yet the walk must not reach it in
    // this tick.
    AddTimerSubscriber(Make("N"));
    a.on_tick = nullptr;
  };
  EXPECT_THAT(Tick(), ElementsAre("A", "B"));
  EXPECT_THAT(Tick(), ElementsAre("A", "B", "N"));
}

TEST_F(TickWalk, SubscriberReleasedByTheClientInsideItsTickIsSafe) {
  Subscriber& a = Subscribe("A");
  Subscribe("B");
  a.on_tick = [&] {
    // This local reference keeps the object valid through the removal and the erase. After the
    // Reset, only the walk's own reference keeps alive both the subscriber and the action still
    // running inside it.
    Ref<Subscriber> self = subscribers_["A"];
    RemoveTimerSubscriber(*self);
    subscribers_.erase("A");  // the client's last reference; the walk still holds one
    self.Reset();
  };
  // B moved into A's number, already passed: it waits for the next tick.
  EXPECT_THAT(Tick(), ElementsAre("A"));
  EXPECT_THAT(Tick(), ElementsAre("B"));
}

TEST_F(TickWalk, ManySubscribersEachLettingMessagesRunSeeOneTickEach) {
  // Every subscriber and every queued message calls DoEvents again. If each nested call dispatched
  // one more message inside the last, the calls could go 10000 deep and exhaust the stack.
  constexpr int kSubscribers = 10000;
  constexpr int kQueued = 10000;
  std::vector<Ref<Subscriber>> many;
  many.reserve(kSubscribers);
  for (int i = 0; i < kSubscribers; ++i) {
    many.push_back(Subscriber::Create("s", &log_));
    many.back()->on_tick = [] { DoEvents(); };
    AddTimerSubscriber(*many.back());
  }
  // Messages queued behind the tick, each counted by the object they are routed to.
  static int handled = 0;
  // The handler's class is local and cannot use the function's automatic variables, hence a
  // static. It keeps its value between runs in one process, so it is reset here.
  handled = 0;
  class Counter final : public LibraryObject, public _kxSubclass {
   public:
    int32_t WindowProc(int32_t, int32_t, int32_t, int32_t) override {
      ++handled;
      DoEvents();  // nested dispatch from every message too
      return 0;
    }
  };
  Ref<Counter> counter(new Counter);
  RegisterHandle(2, *counter, "SCK");
  window()->Post(WM_TIMER, static_cast<int32_t>(kTickTimerId), 0);
  for (int i = 0; i < kQueued; ++i) window()->Post(WM_SOCKETEVENT, 2, 0);
  // One pump need not empty the queue. The limit of ten rounds turns a lost message into a failed
  // expectation instead of an endless loop.
  for (int round = 0; round < 10 && handled < kQueued; ++round) window()->PumpPending();
  EXPECT_EQ(handled, kQueued);
  // These subscribers are not in subscribers_, so TearDown would not take them off the list. One
  // tick each shows that nested dispatch neither restarted the walk nor cut it short.
  for (const Ref<Subscriber>& s : many) {
    ASSERT_EQ(s->ticks, 1);
    RemoveTimerSubscriber(*s);
  }
  UnregisterHandle(2, "SCK");
}

TEST_F(TickWalk, DirectoryLookupsAllocateNothingPerMessage) {
  // Room for the log is taken up front, so that the ticks measured below do not grow it and count
  // as allocations.
  log_.reserve(100000);
  Subscribe("A");
  Subscriber& target = Make("T");
  RegisterHandle(77, target, "SCK");
  // Warm up: the queue and the tables reach their working size.
  for (int i = 0; i < 100; ++i) window()->Post(WM_SOCKETEVENT, 77, 0);
  window()->PumpPending();
  Tick();
  std::size_t before = AllocationCountForTesting();
  for (int round = 0; round < 100; ++round) {
    for (int i = 0; i < 100; ++i) window()->Post(WM_SOCKETEVENT, 77, 0);
    window()->PumpPending();
    // Sent directly and not through Tick(), which returns a copy of the log and would allocate.
    window()->Send(WM_TIMER, static_cast<int32_t>(kTickTimerId), 0);
  }
  // Tested before the subtraction: if counting is off, both readings are the same marker, and
  // their difference of 0 would pass without measuring anything.
  if (AllocationCountForTesting() == kAllocationCountingUnavailable) {
    GTEST_SKIP() << "allocation counting is off in sanitizer builds";
  }
  EXPECT_EQ(AllocationCountForTesting() - before, 0u);
  std::size_t control = AllocationCountForTesting();
  // A direct call, which the optimiser may not leave out as it may a new-expression.
  void* probe = ::operator new(16);
  ::operator delete(probe);
  EXPECT_EQ(AllocationCountForTesting() - control, 1u) << "the counter itself counts";
  UnregisterHandle(77, "SCK");
}

// A socket stand-in for the deferred open.
class DeferredSocket final : public LibraryObject {
 public:
  static void Open(RefCounted& object, const std::u16string& peer, int32_t port) {
    auto& self = static_cast<DeferredSocket&>(object);
    self.opens.push_back({peer, port});
    if (self.on_open) self.on_open();
  }
  DeferredOpenRecord Record(const std::u16string& address, int32_t port) const {
    return {address, port, InstanceKey(*this)};
  }
  std::vector<std::pair<std::u16string, int32_t>> opens;
  std::function<void()> on_open;
};

class DeferredOpen : public ::testing::Test {
 protected:
  void SetUp() override { EnsureLibraryStarted(); }
  // Timers are delivered only while the window is pumped, so the wait pumps in slices of at most 5
  // ms instead of sleeping.
  void PumpFor(int ms) {
    uint64_t end = MonotonicMs() + static_cast<uint64_t>(ms);
    while (MonotonicMs() < end) MessageWindow::Current()->PumpOnce(5);
  }
  void ExpectNothingPending() {
    EXPECT_EQ(MessageWindow::Current()->TimerCount(), 1u) << "only the tick is left";
    EXPECT_EQ(PendingDeferredOpenCountForTesting(), 0u);
  }
};

TEST_F(DeferredOpen, OpensOnceWithTheAddressAndPort) {
  Ref<DeferredSocket> socket(new DeferredSocket);
  StartDeferredOpen(*socket, socket->Record(u"127.0.0.1", 8080), &DeferredSocket::Open);
  PumpFor(80);
  ASSERT_EQ(socket->opens.size(), 1u);
  EXPECT_EQ(socket->opens[0].first, u"127.0.0.1");
  EXPECT_EQ(socket->opens[0].second, 8080);
  ExpectNothingPending();
}

TEST_F(DeferredOpen, RecordWithAnEmptyFieldCallsNothingAndEndsTheTimer) {
  const DeferredOpenRecord kCases[] = {
      {u"", 80, 1}, {u"127.0.0.1", 0, 1}, {u"127.0.0.1", 80, 0}};
  for (const DeferredOpenRecord& record : kCases) {
    Ref<DeferredSocket> socket(new DeferredSocket);
    StartDeferredOpen(*socket, record, &DeferredSocket::Open);
    PumpFor(60);
    EXPECT_TRUE(socket->opens.empty());
    ExpectNothingPending();
  }
}

TEST_F(DeferredOpen, SocketThatDiesFirstIsNotReached) {
  Ref<DeferredSocket> socket(new DeferredSocket);
  StartDeferredOpen(*socket, socket->Record(u"127.0.0.1", 80), &DeferredSocket::Open);
  socket.Reset();
  PumpFor(60);  // ASan: the timer must not touch the dead socket
  ExpectNothingPending();
}

TEST_F(DeferredOpen, KilledDeferredOpenNeverFires) {
  Ref<DeferredSocket> socket(new DeferredSocket);
  StartDeferredOpen(*socket, socket->Record(u"127.0.0.1", 80), &DeferredSocket::Open);
  KillDeferredOpen(*socket);
  PumpFor(60);
  EXPECT_TRUE(socket->opens.empty());
  ExpectNothingPending();
}

TEST_F(DeferredOpen, DeferredOpenStartedFromInsideTheOpenSurvives) {
  Ref<DeferredSocket> socket(new DeferredSocket);
  socket->on_open = [&] {
    if (socket->opens.size() == 1) {
      StartDeferredOpen(*socket, socket->Record(u"127.0.0.1", 81), &DeferredSocket::Open);
    }
  };
  StartDeferredOpen(*socket, socket->Record(u"127.0.0.1", 80), &DeferredSocket::Open);
  PumpFor(120);
  ASSERT_EQ(socket->opens.size(), 2u);
  EXPECT_EQ(socket->opens[1].second, 81);
  ExpectNothingPending();
}

TEST(IdleThread, WakesOnlyForTheTick) {
  EnsureLibraryStarted();
  MessageWindow* window = MessageWindow::Current();
  uint64_t before = window->reactor().WakeupCountForTesting();
  // Each pump may block for all the time that is left, so any polling inside the window would show
  // as extra wakeups.
  uint64_t end = MonotonicMs() + 3000;
  while (MonotonicMs() < end) window->PumpOnce(static_cast<int>(end - MonotonicMs()));
  uint64_t wakeups = window->reactor().WakeupCountForTesting() - before;
  // Three ticks, plus at most a couple of returns for the end of the wait itself.
  EXPECT_GE(wakeups, 2u);
  EXPECT_LE(wakeups, 6u);
}

}  // namespace
}  // namespace KorvexLib
