#include "platform/message_window.h"

#include <atomic>

#include "platform/clock.h"

namespace KorvexLib {
namespace {

thread_local MessageWindow* t_window = nullptr;

// Window handles are unique in the process, so two threads' windows never share one.
std::atomic<uint32_t> g_next_handle{0x100};

uint32_t NextWindowHandle() {
  uint32_t handle = g_next_handle.fetch_add(1, std::memory_order_relaxed);
  // Zero comes up only when the 32-bit counter wraps; it is skipped because FromHandle treats 0 as
  // no window.
  return handle == 0 ? g_next_handle.fetch_add(1, std::memory_order_relaxed) : handle;
}

}  // namespace

void MessageWindow::MessageRing::push_back(const Message& m) {
  if (count_ == slots_.size()) {
    std::vector<Message> grown(slots_.empty() ? 64 : slots_.size() * 2);
    // Unrolls the ring so the oldest message lands in slot 0. With 64 full slots and head_ at 10,
    // slot 10 moves to 0 and slot 9 to 63; the new message then goes to (0 + 64) % 128 = 64.
    for (std::size_t i = 0; i < count_; ++i) grown[i] = slots_[(head_ + i) % slots_.size()];
    slots_ = std::move(grown);
    head_ = 0;
  }
  slots_[(head_ + count_) % slots_.size()] = m;
  ++count_;
}

// The ring must not be empty: count_ would wrap below zero, and with no storage yet the modulo
// would divide by zero.
void MessageWindow::MessageRing::pop_front() {
  head_ = (head_ + 1) % slots_.size();
  --count_;
}

MessageWindow* MessageWindow::Create(WindowProcFn window_proc) {
  if (t_window) return nullptr;
  auto* window = new MessageWindow(window_proc);
  if (!window->reactor_.ok()) {
    delete window;
    return nullptr;
  }
  t_window = window;
  return window;
}

MessageWindow* MessageWindow::Current() { return t_window; }

MessageWindow* MessageWindow::FromHandle(uint32_t hwnd) {
  return (t_window && hwnd != 0 && t_window->handle_ == hwnd) ? t_window : nullptr;
}

void MessageWindow::DestroyCurrent() {
  delete t_window;
  t_window = nullptr;
}

MessageWindow::MessageWindow(WindowProcFn window_proc)
    : handle_(NextWindowHandle()), window_proc_(window_proc) {}

// The deadline is withdrawn here because reactor_ is still alive in the destructor body; members
// are destroyed after it.
MessageWindow::~MessageWindow() { reactor_.SetDeadline(this, std::nullopt); }

void MessageWindow::SetProp(std::string_view key, intptr_t value) {
  auto it = props_.find(key);
  if (it != props_.end()) {
    if (it->second == value) return;
    it->second = value;
  } else {
    props_.emplace(std::string(key), value);
  }
  ++props_generation_;
}

intptr_t MessageWindow::GetProp(std::string_view key) const {
  auto it = props_.find(key);
  return it == props_.end() ? 0 : it->second;
}

void MessageWindow::RemoveProp(std::string_view key) {
  auto it = props_.find(key);
  if (it == props_.end()) return;
  props_.erase(it);
  ++props_generation_;
}

std::vector<std::pair<std::string, intptr_t>> MessageWindow::PropsForTesting() const {
  return {props_.begin(), props_.end()};
}

void MessageWindow::Post(uint32_t msg, int32_t wparam, int32_t lparam,
                         DispatchedFn on_dispatched) {
  queue_.push_back({msg, wparam, lparam, false, next_sequence_++, on_dispatched});
  // Inside our own dispatch the loop sees the queue itself; outside it (a client's
  // foreign loop called into the library) the external descriptor must wake that loop.
  if (depth_ == 0) reactor_.SetWorkPending(true);
}

// Calls the procedure directly, so it overtakes messages already posted and leaves the queue and
// depth_ alone.
int32_t MessageWindow::Send(uint32_t msg, int32_t wparam, int32_t lparam) {
  return window_proc_(handle_, msg, wparam, lparam);
}

void MessageWindow::SetTimer(uint32_t timer_id, uint32_t interval_ms, TimerProcFn callback) {
  uint64_t due = MonotonicMs() + interval_ms;
  auto it = timers_.find(timer_id);
  if (it != timers_.end()) {
    // The set is keyed by (due, id), so the entry must be taken out under the old due time before
    // due_ms is overwritten. Both containers have to agree on it, or later lookups by due time
    // miss.
    auto node = timer_order_.extract({it->second.due_ms, timer_id});
    it->second.interval_ms = interval_ms;
    it->second.due_ms = due;
    it->second.callback = callback;
    node.value() = {due, timer_id};
    timer_order_.insert(std::move(node));
  } else {
    timers_.emplace(timer_id, Timer{interval_ms, due, callback, false});
    timer_order_.emplace(due, timer_id);
  }
  ScheduleNextTimerDeadline();
}

bool MessageWindow::KillTimer(uint32_t timer_id) {
  auto it = timers_.find(timer_id);
  if (it == timers_.end()) return false;
  // A message of this timer still in the queue finds no timer and is dropped.
  timer_order_.erase({it->second.due_ms, timer_id});
  timers_.erase(it);
  ScheduleNextTimerDeadline();
  return true;
}

void MessageWindow::ScheduleNextTimerDeadline() {
  if (timer_order_.empty()) {
    reactor_.SetDeadline(this, std::nullopt);
  } else {
    reactor_.SetDeadline(this, timer_order_.begin()->first);
  }
}

void MessageWindow::OnDeadline() {
  uint64_t now = MonotonicMs();
  while (!timer_order_.empty() && timer_order_.begin()->first <= now) {
    auto node = timer_order_.extract(timer_order_.begin());
    uint32_t id = node.value().second;
    Timer& timer = timers_.at(id);
    if (!timer.message_waiting) {
      timer.message_waiting = true;
      queue_.push_back({WM_TIMER, static_cast<int32_t>(id), 0, true, next_sequence_++, nullptr});
    }
    // After a stall the timer is simply due again one interval from now: no pile-up.
    uint64_t next = timer.due_ms + timer.interval_ms;
    // Keeps the original rhythm when it can: due 1000, interval 100 and now 1050 give 1100, but
    // now 1350 gives 1450. An interval of 0 becomes now + 1; the result always lies past now,
    // which lets the loop end.
    timer.due_ms = next > now ? next : now + (timer.interval_ms ? timer.interval_ms : 1);
    node.value().first = timer.due_ms;
    timer_order_.insert(std::move(node));
  }
  ScheduleNextTimerDeadline();
}

void MessageWindow::Dispatch(const Message& m) {
  if (!m.from_timer) {
    window_proc_(handle_, m.msg, m.wparam, m.lparam);
    if (m.on_dispatched) m.on_dispatched(m.msg, m.wparam, m.lparam);
    return;
  }
  uint32_t id = static_cast<uint32_t>(m.wparam);
  auto it = timers_.find(id);
  if (it == timers_.end()) return;  // killed while its message waited
  // Cleared before the handler runs, so a nested pump inside it can queue this timer again. The
  // handler may also kill the timer, so the iterator is not used after the call.
  it->second.message_waiting = false;
  if (TimerProcFn callback = it->second.callback) {
    callback(handle_, WM_TIMER, id, GetTickCount());
  } else {
    window_proc_(handle_, WM_TIMER, m.wparam, 0);
  }
}

void MessageWindow::DispatchUntil(uint64_t end_sequence) {
  // Nested passes take from the same front, so each message is handled exactly once
  // whichever pass reaches it; this pass ends where its own snapshot ended.
  while (!queue_.empty() && queue_.front().sequence < end_sequence) {
    // Copied because a handler that posts can overwrite the freed slot or make the ring
    // reallocate.
    Message m = queue_.front();
    queue_.pop_front();
    Dispatch(m);
  }
}

void MessageWindow::PumpPending() {
  if (depth_ >= kMaxDispatchDepth) return;
  ++depth_;
  reactor_.Poll(0);
  // The limit is read after the poll, so timer messages queued during it belong to this pass.
  DispatchUntil(next_sequence_);
  --depth_;
  if (depth_ == 0) UpdateExternalWorkFlag();
}

void MessageWindow::DispatchQueued() {
  if (depth_ >= kMaxDispatchDepth) return;
  ++depth_;
  DispatchUntil(next_sequence_);
  --depth_;
  if (depth_ == 0) UpdateExternalWorkFlag();
}

bool MessageWindow::PumpOnce(int timeout_ms) {
  if (quit_requested_) return false;
  if (depth_ >= kMaxDispatchDepth) return true;
  ++depth_;
  // Waits only with an empty queue; otherwise messages already queued would sit until something
  // else woke the reactor.
  reactor_.Poll(queue_.empty() ? timeout_ms : 0);
  DispatchUntil(next_sequence_);
  --depth_;
  if (depth_ == 0) UpdateExternalWorkFlag();
  return !quit_requested_;
}

void MessageWindow::Run() {
  while (PumpOnce(-1)) {
  }
  // Consumes the quit request, so a later Run does not end at once.
  quit_requested_ = false;
}

int MessageWindow::ExternalFd() {
  int fd = reactor_.ExternalFd();
  // Brings the flag up to date for messages queued before the caller began watching the
  // descriptor.
  UpdateExternalWorkFlag();
  return fd;
}

void MessageWindow::DoPendingWork() { PumpPending(); }

void MessageWindow::UpdateExternalWorkFlag() {
  // A foreign loop waits on the epoll set itself, so the set is narrowed before control
  // goes back to it; with messages still queued it does not wait at all (the work flag
  // wakes it at once), and the interest those messages ask back costs nothing then.
  if (reactor_.external_mode() && queue_.empty()) reactor_.Settle();
  reactor_.SetWorkPending(!queue_.empty());
}

}  // namespace KorvexLib
