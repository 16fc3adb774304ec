// The thread's readiness engine: one level-triggered epoll set, the deadlines of the
// few clients that keep time (the message window's timers, the look-up library), and,
// for programs that run their own event loop, one descriptor that is readable whenever
// there is work. Owned by the thread's message window; used only on that thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace KorvexLib {

class Reactor {
 public:
  class IoHandler {
   public:
    // `events` are the epoll bits that were reported for the descriptor.
    virtual void OnIoReady(int fd, uint32_t events) = 0;

   protected:
    ~IoHandler() = default;
  };

  class DeadlineClient {
   public:
    virtual void OnDeadline() = 0;

   protected:
    ~DeadlineClient() = default;
  };

  Reactor();
  ~Reactor();
  Reactor(const Reactor&) = delete;
  Reactor& operator=(const Reactor&) = delete;

  bool ok() const { return epoll_fd_ >= 0; }

  // Interest is set with epoll bits (EPOLLIN, EPOLLOUT, EPOLLPRI, EPOLLRDHUP). With an
  // interest of 0 epoll still reports hang-up and error, so a descriptor that must stay
  // silent is unwatched instead. Return 0 or errno.
  //
  // A handler is only ever told of the bits of its interest (and of hang-up and error).
  // Narrowing an interest costs no system call at once: most interests come back within
  // the same pass of the loop (a read notification is posted, dispatched and read), so
  // the kernel keeps the wider set and the reactor filters what it reports. The kernel's
  // set is narrowed for real when it reports only what is no longer wanted, and before
  // the thread waits (Poll with a time-out, or Settle at the end of a pass), so a
  // descriptor whose interest stays narrow never wakes a waiting thread.
  //
  // `soon` names bits that are not wanted yet but are expected back within the pass (a
  // notification is outstanding whose handling asks for them again): the kernel watches
  // them from the start, filtered here like a narrowed interest, so wanting them again
  // costs no second call.
  [[nodiscard]] int Watch(int fd, uint32_t events, IoHandler* handler, uint32_t soon = 0);
  [[nodiscard]] int Modify(int fd, uint32_t events);
  void Unwatch(int fd);
  bool IsWatched(int fd) const;
  // The interest as set, whatever the kernel still holds.
  uint32_t InterestOf(int fd) const;
  // Narrows the kernel's sets to the interests now set. Called before every wait.
  void Settle();

  // A client has at most one deadline, in MonotonicMs(); nullopt clears it. A due
  // deadline is cleared before its client is called, so the client sets the next one.
  void SetDeadline(DeadlineClient* client, std::optional<uint64_t> due_ms);

  // Waits at most `timeout_ms` (-1: until I/O or a deadline), then hands every ready
  // descriptor to its handler and calls every client whose deadline is due.
  void Poll(int timeout_ms);

  // For a foreign event loop: readable while I/O is ready, a deadline is due or
  // work was flagged with SetWorkPending. Asking for it switches on the bookkeeping.
  int ExternalFd();
  // Keeps ExternalFd readable (or not) for work the reactor cannot see, such as
  // posted messages. Costs a system call only when the answer changes.
  void SetWorkPending(bool pending);
  bool external_mode() const { return timer_fd_ >= 0; }

  // Times epoll_wait returned after waiting: an idle thread's wake-ups.
  uint64_t WakeupCountForTesting() const { return wakeups_; }

 private:
  // One per descriptor number, so kept to 16 bytes: every interest bit epoll offers for
  // sockets lies in the low 16.
  struct Slot {
    IoHandler* handler = nullptr;
    uint32_t generation : 30 = 0;
    uint32_t settle_listed : 1 = 0;
    // The kernel's wider set was armed ahead by Watch (its `soon`), not left by a
    // narrowing: a poll that does not wait keeps it.
    uint32_t armed_ahead : 1 = 0;
    uint16_t events = 0;  // the interest as set
    uint16_t armed = 0;   // what the kernel holds: events, or more until Settle
  };
  static_assert(sizeof(Slot) == 16);
  struct Deadline {
    DeadlineClient* client;
    uint64_t due_ms;
  };

  // Brings the kernel's set of `fd` down to its interest.
  void Narrow(int fd, Slot& slot);
  std::optional<uint64_t> EarliestDeadline() const;
  void RunDueDeadlines();
  void ArmExternalTimer();

  int epoll_fd_ = -1;
  int timer_fd_ = -1;   // created with ExternalFd()
  int work_fd_ = -1;    // eventfd, created with ExternalFd()
  bool work_flagged_ = false;
  std::optional<uint64_t> armed_due_ms_;
  std::vector<Slot> slots_;  // indexed by descriptor number
  std::vector<int> to_settle_;  // descriptors whose kernel set is wider than their interest
  std::vector<Deadline> deadlines_;
  uint32_t next_generation_ = 1;
  uint64_t wakeups_ = 0;
};

}  // namespace KorvexLib
