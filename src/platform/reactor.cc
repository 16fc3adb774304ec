#include "platform/reactor.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "platform/clock.h"
#include "platform/fault_injection.h"

namespace KorvexLib {
namespace {

constexpr int kMaxEventsPerPoll = 256;
// Generations are 30 bits wide and never 0.
constexpr uint32_t kLastGeneration = 0x3FFFFFFF;
// The interest bits a slot keeps (see Reactor::Slot).
constexpr uint32_t kSlotInterestBits = 0xFFFF;

// The descriptor takes the low 32 bits and the generation the high 32: descriptor 5 in generation
// 2 gives 0x200000005. Poll takes it apart the same way.
uint64_t PackToken(int fd, uint32_t generation) {
  return static_cast<uint32_t>(fd) | (static_cast<uint64_t>(generation) << 32);
}

// Adding and changing interest are the epoll_ctl calls that can fail for want of kernel
// memory or of room under the watch limit; removal cannot, and is not counted.
int ChangeInterest(int epoll_fd, int op, int fd, epoll_event* ev) {
  if (int injected = InjectedFailure(FaultPoint::kEpollCtl)) {
    errno = injected;
    return -1;
  }
  return epoll_ctl(epoll_fd, op, fd, ev);
}

}  // namespace

Reactor::Reactor() { epoll_fd_ = epoll_create1(EPOLL_CLOEXEC); }

Reactor::~Reactor() {
  if (timer_fd_ >= 0) close(timer_fd_);
  if (work_fd_ >= 0) close(work_fd_);
  if (epoll_fd_ >= 0) close(epoll_fd_);
}

int Reactor::Watch(int fd, uint32_t events, IoHandler* handler, uint32_t soon) {
  if (fd < 0 || !ok() || ((events | soon) & ~kSlotInterestBits)) return EBADF;
  if (static_cast<size_t>(fd) >= slots_.size()) slots_.resize(static_cast<size_t>(fd) + 1);
  Slot& slot = slots_[static_cast<size_t>(fd)];
  // A fresh generation makes events still in flight for an earlier descriptor with the
  // same number unrecognisable.
  slot.generation = next_generation_;
  next_generation_ = next_generation_ == kLastGeneration ? 1 : next_generation_ + 1;
  const uint32_t armed = events | soon;
  epoll_event ev{};
  ev.events = armed;
  ev.data.u64 = PackToken(fd, slot.generation);
  const bool listed = slot.settle_listed;
  if (ChangeInterest(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    slot = Slot{};
    slot.settle_listed = listed;
    return errno;
  }
  slot.handler = handler;
  slot.events = static_cast<uint16_t>(events);
  slot.armed = static_cast<uint16_t>(armed);
  slot.armed_ahead = slot.events != slot.armed;
  if (slot.events != slot.armed && !slot.settle_listed) {
    slot.settle_listed = true;
    to_settle_.push_back(fd);
  }
  return 0;
}

int Reactor::Modify(int fd, uint32_t events) {
  if (!IsWatched(fd) || (events & ~kSlotInterestBits)) return EBADF;
  Slot& slot = slots_[static_cast<size_t>(fd)];
  if (slot.events == events) return 0;
  slot.armed_ahead = false;
  if ((events & ~slot.armed) == 0) {
    // Within what the kernel already watches: filtered here until the next Settle.
    slot.events = static_cast<uint16_t>(events);
    if (slot.events != slot.armed && !slot.settle_listed) {
      slot.settle_listed = true;
      to_settle_.push_back(fd);
    }
    return 0;
  }
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = PackToken(fd, slot.generation);
  if (ChangeInterest(epoll_fd_, EPOLL_CTL_MOD, fd, &ev) != 0) return errno;
  slot.events = slot.armed = static_cast<uint16_t>(events);
  return 0;
}

void Reactor::Unwatch(int fd) {
  if (!IsWatched(fd)) return;
  epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  // A listed descriptor stays listed; Settle finds it unwatched or re-watched and
  // leaves it.
  const bool listed = slots_[static_cast<size_t>(fd)].settle_listed;
  slots_[static_cast<size_t>(fd)] = Slot{};
  slots_[static_cast<size_t>(fd)].settle_listed = listed;
}

void Reactor::Narrow(int fd, Slot& slot) {
  if (slot.handler == nullptr || slot.events == slot.armed) return;
  epoll_event ev{};
  ev.events = slot.events;
  ev.data.u64 = PackToken(fd, slot.generation);
  // Narrowing asks the kernel for nothing new, like a removal; should it fail all the
  // same, the wider set stays and is still filtered.
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev) == 0) slot.armed = slot.events;
  slot.armed_ahead = false;
}

void Reactor::Settle() {
  for (int fd : to_settle_) {
    Slot& slot = slots_[static_cast<size_t>(fd)];
    slot.settle_listed = false;
    Narrow(fd, slot);
  }
  to_settle_.clear();
}

bool Reactor::IsWatched(int fd) const {
  return fd >= 0 && static_cast<size_t>(fd) < slots_.size() &&
         slots_[static_cast<size_t>(fd)].handler != nullptr;
}

uint32_t Reactor::InterestOf(int fd) const {
  return IsWatched(fd) ? slots_[static_cast<size_t>(fd)].events : 0;
}

void Reactor::SetDeadline(DeadlineClient* client, std::optional<uint64_t> due_ms) {
  auto it = std::find_if(deadlines_.begin(), deadlines_.end(),
                         [client](const Deadline& d) { return d.client == client; });
  // Clearing a deadline that was not set does nothing.
  if (!due_ms) {
    if (it != deadlines_.end()) deadlines_.erase(it);
  } else if (it != deadlines_.end()) {
    it->due_ms = *due_ms;
  } else {
    deadlines_.push_back({client, *due_ms});
  }
  // A foreign loop waits on the descriptor alone, so the timer follows at once.
  if (external_mode()) ArmExternalTimer();
}

std::optional<uint64_t> Reactor::EarliestDeadline() const {
  std::optional<uint64_t> earliest;
  for (const Deadline& d : deadlines_) {
    if (!earliest || d.due_ms < *earliest) earliest = d.due_ms;
  }
  return earliest;
}

void Reactor::Poll(int timeout_ms) {
  if (!ok()) return;
  int wait_ms = timeout_ms;
  if (std::optional<uint64_t> due = EarliestDeadline()) {
    uint64_t now = MonotonicMs();
    uint64_t until_due = *due > now ? *due - now : 0;
    if (wait_ms < 0 || until_due < static_cast<uint64_t>(wait_ms)) {
      wait_ms = static_cast<int>(std::min<uint64_t>(until_due, INT_MAX));
    }
  }
  // A kernel set wider than its interest would end the wait at once for nothing.
  if (wait_ms != 0) Settle();
  epoll_event events[kMaxEventsPerPoll];
  int count = epoll_wait(epoll_fd_, events, kMaxEventsPerPoll, wait_ms);
  if (wait_ms != 0) ++wakeups_;
  // EINTR is not an error here: the caller's loop simply polls again.
  for (int i = 0; i < count; ++i) {
    int fd = static_cast<int>(events[i].data.u64 & 0xFFFFFFFFu);
    uint32_t generation = static_cast<uint32_t>(events[i].data.u64 >> 32);
    if (fd == timer_fd_ && timer_fd_ >= 0) {
      uint64_t expirations;
      (void)!read(timer_fd_, &expirations, sizeof expirations);
      armed_due_ms_.reset();
      continue;
    }
    if (fd == work_fd_ && work_fd_ >= 0) continue;
    // An earlier handler in this batch may have unwatched or replaced the descriptor.
    if (!IsWatched(fd) || slots_[static_cast<size_t>(fd)].generation != generation) continue;
    Slot& slot = slots_[static_cast<size_t>(fd)];
    const uint32_t reported = events[i].events & (slot.events | EPOLLERR | EPOLLHUP);
    if (reported == 0) {
      // Only bits the interest no longer has: narrowed now, or the descriptor would come
      // back in every poll until the next Settle. Bits watched ahead of their interest
      // are kept through a poll that does not wait: they are about to be asked for, and
      // the Settle before any wait still narrows them.
      if (wait_ms != 0 || !slot.armed_ahead) Narrow(fd, slot);
      continue;
    }
    slot.handler->OnIoReady(fd, reported);
  }
  RunDueDeadlines();
  if (external_mode()) ArmExternalTimer();
}

void Reactor::RunDueDeadlines() {
  if (deadlines_.empty()) return;
  uint64_t now = MonotonicMs();
  // Collect first: a client called here may set or clear any deadline.
  DeadlineClient* due[8];
  size_t due_count = 0;
  // One round takes at most eight. Further due deadlines stay listed, and the next Poll then waits
  // 0 ms and serves them.
  for (auto it = deadlines_.begin(); it != deadlines_.end() && due_count < 8;) {
    if (it->due_ms <= now) {
      due[due_count++] = it->client;
      it = deadlines_.erase(it);
    } else {
      ++it;
    }
  }
  for (size_t i = 0; i < due_count; ++i) due[i]->OnDeadline();
}

int Reactor::ExternalFd() {
  if (!ok()) return -1;
  if (timer_fd_ < 0) {
    timer_fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    work_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = PackToken(timer_fd_, 0);
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, timer_fd_, &ev);
    ev.data.u64 = PackToken(work_fd_, 0);
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, work_fd_, &ev);
    // Work flagged before the eventfd existed was only remembered, so it is signalled now.
    if (work_flagged_) {
      uint64_t one = 1;
      (void)!write(work_fd_, &one, sizeof one);
    }
    ArmExternalTimer();
  }
  return epoll_fd_;
}

void Reactor::SetWorkPending(bool pending) {
  if (pending == work_flagged_) return;
  work_flagged_ = pending;
  if (work_fd_ < 0) return;
  uint64_t value = 1;
  if (pending) {
    (void)!write(work_fd_, &value, sizeof value);
  } else {
    (void)!read(work_fd_, &value, sizeof value);
  }
}

void Reactor::ArmExternalTimer() {
  std::optional<uint64_t> due = EarliestDeadline();
  // Skips the system call when the timer already stands at this time, or is already off and no
  // deadline is left.
  if (due == armed_due_ms_) return;
  // Left all zero when there is no deadline, which disarms the timer.
  itimerspec spec{};
  if (due) {
    // Absolute time; 0 would disarm, so a deadline already due is set 1 ns ahead.
    uint64_t ms = *due;
    // 1500 ms becomes 1 s and 500000000 ns.
    spec.it_value.tv_sec = static_cast<time_t>(ms / 1000);
    spec.it_value.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
    if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;
  }
  timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME, &spec, nullptr);
  armed_due_ms_ = due;
}

}  // namespace KorvexLib
