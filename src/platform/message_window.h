// The thread's message window: a property list, a queue of posted messages, window
// timers and the loop that dispatches them, on top of the thread's reactor. One per
// thread, created by the library's start-up and used only on its own thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/reactor.h"

namespace KorvexLib {

inline constexpr uint32_t WM_TIMER = 275;
inline constexpr uint32_t WM_USER = 1024;

using WindowProcFn = int32_t (*)(uint32_t hwnd, uint32_t msg, int32_t wparam, int32_t lparam);
using TimerProcFn = void (*)(uint32_t hwnd, uint32_t msg, uint32_t timer_id, uint32_t time);
// Called right after a posted message was dispatched (whoever received it), so the
// poster learns that its notification is no longer outstanding.
using DispatchedFn = void (*)(uint32_t msg, int32_t wparam, int32_t lparam);

class MessageWindow final : private Reactor::DeadlineClient {
 public:
  // Past this depth a nested PumpPending returns at once, so handlers that each let
  // pending messages run cannot recurse without bound.
  static constexpr int kMaxDispatchDepth = 64;

  // Creates the calling thread's window; null when the thread already has one or the
  // reactor could not be made.
  static MessageWindow* Create(WindowProcFn window_proc);
  // The calling thread's window, or null.
  static MessageWindow* Current();
  // The window with this handle if it is the calling thread's, else null.
  static MessageWindow* FromHandle(uint32_t hwnd);
  // Destroys the calling thread's window; its properties, timers and queue go with it.
  static void DestroyCurrent();

  uint32_t handle() const { return handle_; }
  Reactor& reactor() { return reactor_; }

  // Property list. Absent keys read 0; removing an absent key does nothing.
  void SetProp(std::string_view key, intptr_t value);
  intptr_t GetProp(std::string_view key) const;
  void RemoveProp(std::string_view key);
  std::size_t PropCount() const { return props_.size(); }
  // Changes whenever a key is added or removed or a value changes, so a caller may keep
  // what it read for as long as this stays the same.
  uint64_t props_generation() const { return props_generation_; }
  // A copy of the list, for tests that check nothing was left behind.
  std::vector<std::pair<std::string, intptr_t>> PropsForTesting() const;

  void Post(uint32_t msg, int32_t wparam, int32_t lparam, DispatchedFn on_dispatched = nullptr);
  int32_t Send(uint32_t msg, int32_t wparam, int32_t lparam);
  std::size_t QueuedCount() const { return queue_.size(); }

  // A timer without callback makes WM_TIMER (wParam = id) for the window procedure; one
  // with a callback calls it instead. A timer message is made only when the timer is
  // due and none of its messages is still waiting. Setting an existing id restarts it.
  void SetTimer(uint32_t timer_id, uint32_t interval_ms, TimerProcFn callback);
  bool KillTimer(uint32_t timer_id);
  std::size_t TimerCount() const { return timers_.size(); }

  // Polls without waiting, fires due timers, then dispatches the messages queued so
  // far (not those their handlers post). Callable from any handler, at any depth.
  void PumpPending();
  // Dispatches the messages queued so far without polling or firing timers: what the
  // library's own handlers run before they handle their message. Readiness not yet
  // polled is no message yet; the loop's next poll posts it.
  void DispatchQueued();
  // Waits up to `timeout_ms` (-1: forever) for work, then does it. False after Quit().
  bool PumpOnce(int timeout_ms);
  // Dispatches until Quit().
  void Run();
  void Quit() { quit_requested_ = true; }
  void ClearQuit() { quit_requested_ = false; }
  bool quit_requested() const { return quit_requested_; }

  // For programs with their own event loop: readable whenever there is work, which
  // DoPendingWork then does without blocking.
  int ExternalFd();
  void DoPendingWork();

  int dispatch_depth() const { return depth_; }

 private:
  struct Message {
    uint32_t msg;
    int32_t wparam;
    int32_t lparam;
    bool from_timer;
    uint64_t sequence;
    DispatchedFn on_dispatched;
  };
  struct Timer {
    uint32_t interval_ms;
    uint64_t due_ms;
    TimerProcFn callback;
    bool message_waiting;
  };
  // A ring of messages that reuses its storage, so a steady flow allocates nothing.
  class MessageRing {
   public:
    bool empty() const { return count_ == 0; }
    std::size_t size() const { return count_; }
    const Message& front() const { return slots_[head_]; }
    void push_back(const Message& m);
    void pop_front();

   private:
    std::vector<Message> slots_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
  };
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept {
      return std::hash<std::string_view>{}(key);
    }
  };

  explicit MessageWindow(WindowProcFn window_proc);
  ~MessageWindow();
  void OnDeadline() override;
  void ScheduleNextTimerDeadline();
  void DispatchUntil(uint64_t end_sequence);
  void Dispatch(const Message& m);
  void UpdateExternalWorkFlag();

  const uint32_t handle_;
  const WindowProcFn window_proc_;
  Reactor reactor_;
  std::unordered_map<std::string, intptr_t, KeyHash, std::equal_to<>> props_;
  uint64_t props_generation_ = 1;
  MessageRing queue_;
  uint64_t next_sequence_ = 1;
  std::unordered_map<uint32_t, Timer> timers_;
  std::set<std::pair<uint64_t, uint32_t>> timer_order_;  // (due, id)
  int depth_ = 0;
  bool quit_requested_ = false;
};

}  // namespace KorvexLib

namespace KorvexLib {

// What a window does with a message nobody handles: nothing.
inline int32_t DefWindowProc(uint32_t, uint32_t, int32_t, int32_t) { return 0; }

}  // namespace KorvexLib
