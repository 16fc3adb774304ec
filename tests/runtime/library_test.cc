/*
 * Checks the per-thread runtime from two sides. The `Library` tests start it, most of them on
 * fresh threads, by creating the first object there, then compare what kxWinsockInfo reports after
 * a normal start, a failed start and a stop. The `MessageRouting` tests stay on the test's own
 * thread: they register a Recorder under a handle and a prefix, hand a message to
 * MessageWindowProc or post it for DoEvents, and look at what the recorder got. Registrations are
 * kept on that thread's window, so each routing test removes the handles it added before it ends.
 */
#include "runtime/library.h"

#include <sys/resource.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <korvex/korvex.h>

#include "platform/client_exception.h"
#include "platform/message_window.h"
#include "platform/object_table.h"
#include "platform/winsock_startup.h"
#include "runtime/handle_registry.h"

namespace KorvexLib {
namespace {

// Runs `body` on a fresh thread, so it sees the library as a new thread would.
template <typename Body>
void OnNewThread(Body body) {
  // Joining at once lets a body capture the caller's locals by reference. A failed ASSERT inside
  // the body returns from the body alone, and an exception that leaves it would end the process.
  std::thread(body).join();
}

struct Facts {
  VariantBool started;
  std::u16string description, status, library;
  int32_t handle, major, minor, max_sockets, max_udp;
};

// The braces fill Facts by position, so the calls must follow its field order. Five neighbours are
// all int32_t, and swapping two of them would still compile.
Facts ReadFacts(const kxWinsockInfo& info) {
  return {info.WinsockStarted(), info.WinsockDescription(), info.WinsockSystemStatus(),
          info.WinsockLibrary(),  info.MessageHandle(),      info.VersionMajor(),
          info.VersionMinor(),    info.MaximumSockets(),     info.MaximumUDPData()};
}

TEST(Library, StartsWithTheThreadsFirstObjectAndDescribesThisLayer) {
  OnNewThread([] {
    // These two checks must come before Create, because creating the thread's first object is what
    // makes the window.
    EXPECT_EQ(Library().MessageHandle, 0);
    EXPECT_EQ(MessageWindow::Current(), nullptr);
    Ref<kxWinsockInfo> info = kxWinsockInfo::Create();
    Facts f = ReadFacts(*info);
    EXPECT_EQ(f.started, kTrue);
    EXPECT_NE(f.handle, 0);
    // The property is signed and the window's own handle unsigned; the cast compares the same 32
    // bits even if the top one is set.
    EXPECT_EQ(static_cast<uint32_t>(f.handle), MessageWindow::Current()->handle());
    EXPECT_EQ(f.description, u"Korvex sockets on Linux epoll");
    EXPECT_EQ(f.status, u"Running");
    EXPECT_EQ(f.library, u"ws2_32.dll");
    EXPECT_EQ(f.major, 2);
    EXPECT_EQ(f.minor, 2);
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // A soft limit of 1024 gives 1024, while 1048576 or RLIM_INFINITY gives 65535. The minimum is
    // taken in rlim_t, before the narrowing to int32_t.
    EXPECT_EQ(f.max_sockets, static_cast<int32_t>(std::min<rlim_t>(limit.rlim_cur, 65535)));
    EXPECT_EQ(f.max_udp, 65507);
    EXPECT_EQ(MessageWindow::Current()->TimerCount(), 1u) << "the one-second tick";
  });
}

TEST(Library, SocketLimitFollowsTheDescriptorLimit) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // One value below the cap, one on it and one above: 200 reads back as 200, 65535 as 65535 and
  // 70000 as 65535.
  const rlim_t kCases[] = {200, 65535, 70000};
  for (rlim_t soft : kCases) {
    // setrlimit refuses a soft limit above the hard one, so a machine with a low hard limit leaves
    // out the cases it cannot set.
    if (soft > saved.rlim_max) continue;
    rlimit limit = saved;
    limit.rlim_cur = soft;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    int32_t seen = 0;
    // Each case needs its own thread, so that the library starts anew under the limit just set.
    OnNewThread([&] { seen = kxWinsockInfo::Create()->MaximumSockets(); });
    EXPECT_EQ(seen, static_cast<int32_t>(std::min<rlim_t>(soft, 65535))) << soft;
  }
  // The limit belongs to the whole process, so it has to be put back for the tests that run
  // afterwards.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
}

TEST(Library, FailedStartupLeavesOnlyTheWindow) {
  OnNewThread([] {
    // The failure must be armed before the first object, whose creation runs the startup, and is
    // disarmed right after it so that later starts succeed again.
    FailWinsockStartupForTesting(10091);
    Ref<kxWinsockInfo> info = kxWinsockInfo::Create();
    FailWinsockStartupForTesting(0);
    Facts f = ReadFacts(*info);
    EXPECT_EQ(f.started, kFalse);
    EXPECT_NE(f.handle, 0);
    EXPECT_EQ(f.description, u"");
    EXPECT_EQ(f.status, u"");
    // The library name is reported although the startup failed; the version, by contrast, stays
    // 0.0 because no startup supplied one.
    EXPECT_EQ(f.library, u"ws2_32.dll");
    EXPECT_EQ(f.major, 0);
    EXPECT_EQ(f.minor, 0);
    EXPECT_EQ(f.max_sockets, 0);
    EXPECT_EQ(f.max_udp, 0);
    EXPECT_EQ(MessageWindow::Current()->TimerCount(), 0u) << "no tick ever arrives";
  });
}

TEST(Library, StopClearsTheFactsButKeepsTheVersion) {
  OnNewThread([] {
    Ref<kxWinsockInfo> info = kxWinsockInfo::Create();
    // `info` is still alive here, so the checks show what an existing object reports once the
    // runtime under it is gone.
    StopLibraryForThread();
    Facts f = ReadFacts(*info);
    EXPECT_EQ(f.started, kFalse);
    EXPECT_EQ(f.handle, 0);
    EXPECT_EQ(f.description, u"");
    EXPECT_EQ(f.status, u"");
    EXPECT_EQ(f.max_sockets, 0);
    EXPECT_EQ(f.max_udp, 0);
    EXPECT_EQ(f.major, 2);
    EXPECT_EQ(f.minor, 2);
    EXPECT_EQ(MessageWindow::Current(), nullptr);
    EXPECT_FALSE(IsWinsockStartedForThread());
  });
}

TEST(Library, TwoThreadsGetTwoWindowsAndAgreeWithinEach) {
  // Each result is written by one thread and read after both joins, so no lock is needed. Nothing
  // holds the threads alive together: the first may be finished before the second makes its
  // window, and the handles must differ even then.
  int32_t first = 0, second = 0;
  bool instances_agree = false;
  std::thread a([&] {
    Ref<kxWinsockInfo> one = kxWinsockInfo::Create();
    Ref<kxWinsockInfo> two = kxWinsockInfo::Create();
    first = one->MessageHandle();
    instances_agree = one->MessageHandle() == two->MessageHandle() &&
                      one->WinsockDescription() == two->WinsockDescription();
  });
  std::thread b([&] { second = kxWinsockInfo::Create()->MessageHandle(); });
  a.join();
  b.join();
  EXPECT_NE(first, 0);
  EXPECT_NE(second, 0);
  EXPECT_NE(first, second);
  EXPECT_TRUE(instances_agree);
}

TEST(Library, ByteHelpersSplitTheVersionWord) {
  EXPECT_EQ(LowByte(0x0202), 2);
  EXPECT_EQ(HighByte(0x0202), 2);
  EXPECT_EQ(LowByte(0x0101), 1);
  EXPECT_EQ(HighByte(0x0101), 1);
  // With two different bytes a swap of the helpers shows, which 0x0202 could not reveal. The
  // expected 205 and 171 also rule out a result that is sign-extended from a byte.
  EXPECT_EQ(LowByte(0xABCD), 0xCD);
  EXPECT_EQ(HighByte(0xABCD), 0xAB);
}

// An object of the library that the window can route to, recording what it gets.
class Recorder final : public LibraryObject, public _kxSubclass {
 public:
  static Ref<Recorder> Create() { return Ref<Recorder>(new Recorder); }
  // The call is recorded before the hook runs, so it is counted whatever the hook does. The fixed
  // 77 tells "this object answered" from the 0 that a message reaching nobody returns.
  int32_t WindowProc(int32_t, int32_t iMsg, int32_t wParam, int32_t lParam) override {
    seen.push_back({iMsg, wParam, lParam});
    if (on_message) on_message(*this);
    return 77;
  }
  struct Call {
    int32_t msg, wparam, lparam;
    bool operator==(const Call&) const = default;
  };
  std::vector<Call> seen;
  // Runs inside WindowProc, letting a test re-register, drop references or throw in the middle of
  // a delivery.
  std::function<void(Recorder&)> on_message;

 private:
  Recorder() = default;
};

class MessageRouting : public ::testing::Test {
 protected:
  // Creating the recorder also starts the library on this thread if it is not yet running, so
  // hwnd() must not be used before this.
  void SetUp() override { recorder_ = Recorder::Create(); }
  uint32_t hwnd() const { return static_cast<uint32_t>(Library().MessageHandle); }
  Ref<Recorder> recorder_;
};

TEST_F(MessageRouting, NotificationReachesTheRegisteredObject) {
  struct Case {
    uint32_t msg;
    const char* prefix;
    int32_t handle;
  };
  // The handles include the largest int32_t and -1, so the way from the message parameter to the
  // registered key is tried at its edges.
  const Case kCases[] = {{WM_DNSEVENT, "DNS", 5},
                         {WM_SOCKETEVENT, "SCK", 123456},
                         {WM_SOCKSEVENT, "SOCKS", 2147483647},
                         {WM_SOCKETEVENT, "SCK", -1}};
  for (const Case& c : kCases) {
    // Clearing per case keeps the later size check exact: one call while registered and still one
    // after the handle was removed.
    recorder_->seen.clear();
    RegisterHandle(c.handle, *recorder_, c.prefix);
    EXPECT_EQ(MessageWindowProc(hwnd(), c.msg, c.handle, 0x00200001), 77) << c.prefix;
    EXPECT_THAT(recorder_->seen, ::testing::ElementsAre(Recorder::Call{
                                     static_cast<int32_t>(c.msg), c.handle, 0x00200001}));
    UnregisterHandle(c.handle, c.prefix);
    EXPECT_EQ(MessageWindowProc(hwnd(), c.msg, c.handle, 0), 0);
    EXPECT_EQ(recorder_->seen.size(), 1u) << "unregistered: nothing is called";
  }
}

TEST_F(MessageRouting, KeysAreSignedDecimalAndPrefixesDoNotMix) {
  RegisterHandle(-1, *recorder_, "SCK");
  // The key is the prefix, '#' and the signed decimal handle, so -1 is stored as "SCK#-1" and not
  // as "SCK#4294967295".
  EXPECT_EQ(GetWindowProp(hwnd(), "SCK#-1"), InstanceKey(*recorder_));
  EXPECT_EQ(MessageWindowProc(hwnd(), WM_SOCKSEVENT, -1, 0), 0);
  // 4294967295 has the same 32 bits as -1, so the unsigned message parameter finds the entry made
  // with the signed handle.
  EXPECT_EQ(MessageWindowProc(hwnd(), WM_SOCKETEVENT, 4294967295u, 0), 77);
  UnregisterHandle(-1, "SCK");
  EXPECT_EQ(GetWindowProp(hwnd(), "SCK#-1"), 0);
}

TEST_F(MessageRouting, SecondRegistrationReplacesTheFirst) {
  Ref<Recorder> second = Recorder::Create();
  RegisterHandle(9, *recorder_, "SCK");
  // The entry is overwritten, not added to, which is why a single UnregisterHandle at the end is
  // enough.
  RegisterHandle(9, *second, "SCK");
  MessageWindowProc(hwnd(), WM_SOCKETEVENT, 9, 0);
  EXPECT_TRUE(recorder_->seen.empty());
  EXPECT_EQ(second->seen.size(), 1u);
  UnregisterHandle(9, "SCK");
}

// The window remembers where the last notifications went; every change of the directory
// must show at the very next notification, whatever was delivered before it.
TEST_F(MessageRouting, ChangedRegistrationShowsAtTheNextNotification) {
  Ref<Recorder> second = Recorder::Create();
  // 2^16 handles apart: where the window keeps the first one's route, it keeps this one's.
  constexpr int32_t kFar = 40 + (1 << 16);
  struct Step {
    const char* what;
    std::function<void()> change;
    uint32_t msg;
    int32_t handle;
    Recorder* expected;  // null: nobody
  };
  // The rows build on each other: each one starts from the registrations the rows before it left,
  // so their order is part of the test.
  const Step kSteps[] = {
      {"first registration", [&] { RegisterHandle(40, *recorder_, "SCK"); }, WM_SOCKETEVENT, 40,
       recorder_.get()},
      {"same again, nothing changed", [] {}, WM_SOCKETEVENT, 40, recorder_.get()},
      {"replaced by another object", [&] { RegisterHandle(40, *second, "SCK"); }, WM_SOCKETEVENT,
       40, second.get()},
      {"the same handle of another kind", [] {}, WM_SOCKSEVENT, 40, nullptr},
      {"a handle sharing its place in the window's memory", [] {}, WM_SOCKETEVENT, kFar, nullptr},
      {"that handle registered", [&] { RegisterHandle(kFar, *recorder_, "SCK"); },
       WM_SOCKETEVENT, kFar, recorder_.get()},
      {"and the first one still where it was", [] {}, WM_SOCKETEVENT, 40, second.get()},
      {"set through the property list itself",
       [&] { SetWindowProp(hwnd(), "SCK#40", InstanceKey(*recorder_)); }, WM_SOCKETEVENT, 40,
       recorder_.get()},
      {"unregistered", [] { UnregisterHandle(40, "SCK"); }, WM_SOCKETEVENT, 40, nullptr},
  };
  for (const Step& step : kSteps) {
    // Exactly one notification follows each change. A route remembered from the previous step
    // would therefore show at once as a call to the wrong recorder.
    step.change();
    recorder_->seen.clear();
    second->seen.clear();
    int32_t result = MessageWindowProc(hwnd(), step.msg, step.handle, 0);
    EXPECT_EQ(result, step.expected ? 77 : 0) << step.what;
    EXPECT_EQ(recorder_->seen.size(), step.expected == recorder_.get() ? 1u : 0u) << step.what;
    EXPECT_EQ(second->seen.size(), step.expected == second.get() ? 1u : 0u) << step.what;
  }
  // The last step removed handle 40, but the far handle is still registered from the sixth.
  UnregisterHandle(kFar, "SCK");
}

TEST_F(MessageRouting, HandlerThatMovesItsHandleSendsTheNextNotificationOn) {
  Ref<Recorder> successor = Recorder::Create();
  // The entry is replaced while its own message is being delivered. The running call stays with
  // the old object, and the second message must go to the successor, one call each.
  recorder_->on_message = [&](Recorder&) { RegisterHandle(41, *successor, "SCK"); };
  RegisterHandle(41, *recorder_, "SCK");
  MessageWindowProc(hwnd(), WM_SOCKETEVENT, 41, 0);
  MessageWindowProc(hwnd(), WM_SOCKETEVENT, 41, 0);
  EXPECT_EQ(recorder_->seen.size(), 1u);
  EXPECT_EQ(successor->seen.size(), 1u);
  UnregisterHandle(41, "SCK");
}

TEST_F(MessageRouting, DestroyedObjectIsNotReachedThroughItsStaleEntry) {
  RegisterHandle(11, *recorder_, "SCK");
  recorder_.Reset();  // gone without unregistering: the entry names a dead id
  EXPECT_EQ(MessageWindowProc(hwnd(), WM_SOCKETEVENT, 11, 0), 0);
  // Removal needs just the handle and the prefix, so the stale entry can still be cleared after
  // its object is gone.
  UnregisterHandle(11, "SCK");
}

TEST_F(MessageRouting, ObjectMayDropItsLastReferenceInsideItsOwnWindowProc) {
  // Static storage lets the hook reach the reference without capturing it. After the move this is
  // the sole reference, since registering a handle does not keep the object alive.
  static Ref<Recorder> client_reference;
  client_reference = std::move(recorder_);
  client_reference->on_message = [](Recorder& self) {
    client_reference.Reset();
    // The window still holds the object for the rest of this call.
    self.seen.push_back({0, 0, 0});
  };
  RegisterHandle(12, *client_reference, "SCK");
  // The id is read beforehand because the object no longer exists when the lookup below needs it.
  uint32_t id = client_reference->object_id();
  EXPECT_EQ(MessageWindowProc(hwnd(), WM_SOCKETEVENT, 12, 0), 77);
  EXPECT_FALSE(client_reference);
  EXPECT_EQ(FindLiveObject(id), nullptr) << "released once the call returned";
  UnregisterHandle(12, "SCK");
}

TEST_F(MessageRouting, OtherMessagesGoToTheDefault) {
  RegisterHandle(13, *recorder_, "SCK");
  // The handle is registered, yet the message is not one of the three notification kinds, so the
  // recorder must not be consulted.
  EXPECT_EQ(MessageWindowProc(hwnd(), WM_USER + 13, 13, 0), 0);
  EXPECT_TRUE(recorder_->seen.empty());
  UnregisterHandle(13, "SCK");
}

TEST_F(MessageRouting, HandlerExceptionComesOutOfTheClientsLoopCall) {
  recorder_->on_message = [](Recorder&) {
    CallClient([] { throw std::runtime_error("from a handler"); });
  };
  RegisterHandle(14, *recorder_, "SCK");
  MessageWindow::Current()->Post(WM_SOCKETEVENT, 14, 0);
  MessageWindow::Current()->Post(WM_SOCKETEVENT, 14, 1);
  // Both deliveries throw, yet the first DoEvents handles both messages and then throws once;
  // nothing is left over for the second DoEvents.
  EXPECT_THROW(DoEvents(), std::runtime_error);
  EXPECT_EQ(recorder_->seen.size(), 2u) << "the library finished its own pass first";
  EXPECT_NO_THROW(DoEvents()) << "rethrown once";
  UnregisterHandle(14, "SCK");
}

}  // namespace
}  // namespace KorvexLib
