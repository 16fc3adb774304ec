#include "platform/fault_injection.h"

#include <algorithm>

namespace KorvexLib {
namespace fault_internal {

std::atomic<int> g_active_threads{0};

}  // namespace fault_internal

namespace {

struct Countdown {
  int calls_left = 0;
  bool armed() const { return calls_left > 0; }
  // True on the call the switch was armed for.
  bool Fire() { return calls_left > 0 && --calls_left == 0; }
};

struct PointState {
  Countdown fail;
  int error = 0;
  Countdown shorten;
  std::size_t max_bytes = 0;
  bool fired = false;
  int calls = 0;
};

// Trivially destructible, so a system call made while the thread's storage is torn down
// (a socket closed by another thread_local's destructor) still finds valid state.
struct ThreadFaults {
  PointState points[kFaultPointCount];
  bool counting = false;
  bool active = false;  // counted in g_active_threads
};
thread_local ThreadFaults t_faults;

// A thread that ends with a switch armed must not keep every other thread on the slow
// path, so its share of the count goes with it.
struct ThreadFaultsOwner {
  ~ThreadFaultsOwner() {
    if (t_faults.active) fault_internal::g_active_threads.fetch_sub(1, std::memory_order_relaxed);
    t_faults = ThreadFaults{};
  }
};
thread_local ThreadFaultsOwner t_owner;

PointState& State(FaultPoint point) { return t_faults.points[static_cast<int>(point)]; }

// Keeps this thread's share of g_active_threads in step with what it has armed.
void UpdateActive() {
  bool any = t_faults.counting;
  for (const PointState& p : t_faults.points) any = any || p.fail.armed() || p.shorten.armed();
  if (any == t_faults.active) return;
  if (any) {
    (void)&t_owner;  // constructs the owner, so thread exit gives the share back
    fault_internal::g_active_threads.fetch_add(1, std::memory_order_relaxed);
  } else {
    fault_internal::g_active_threads.fetch_sub(1, std::memory_order_relaxed);
  }
  t_faults.active = any;
}

}  // namespace

namespace fault_internal {

int TakeFailure(FaultPoint point) {
  if (!t_faults.active) return 0;  // another thread is armed, not this one
  PointState& p = State(point);
  if (t_faults.counting) ++p.calls;
  if (!p.fail.Fire()) return 0;
  p.fired = true;
  const int error = p.error;
  UpdateActive();
  return error;
}

std::size_t TakeLimit(FaultPoint point, std::size_t length) {
  if (!t_faults.active) return length;
  PointState& p = State(point);
  if (!p.shorten.Fire()) return length;
  p.fired = true;
  const std::size_t limit = std::min(length, p.max_bytes);
  UpdateActive();
  return limit;
}

}  // namespace fault_internal

const char* FaultPointName(FaultPoint point) {
  switch (point) {
    case FaultPoint::kSocket:
      return "socket";
    case FaultPoint::kConnect:
      return "connect";
    case FaultPoint::kAccept:
      return "accept";
    case FaultPoint::kSend:
      return "send";
    case FaultPoint::kRecv:
      return "recv";
    case FaultPoint::kRecvFrom:
      return "recvfrom";
    case FaultPoint::kSendTo:
      return "sendto";
    case FaultPoint::kSetSockOpt:
      return "setsockopt";
    case FaultPoint::kEpollCtl:
      return "epoll_ctl";
    case FaultPoint::kMemAlloc:
      return "memory block allocation";
    case FaultPoint::kMemLock:
      return "memory block lock";
    case FaultPoint::kFileOpen:
      return "file open";
    case FaultPoint::kFileWrite:
      return "file write";
    case FaultPoint::kFileClose:
      return "file close";
    case FaultPoint::kLookupChannel:
      return "look-up channel set-up";
  }
  return "?";
}

void FailCallForTesting(FaultPoint point, int nth, int error) {
  PointState& p = State(point);
  p.fail.calls_left = std::max(nth, 0);
  p.error = error;
  p.fired = false;
  UpdateActive();
}

void ShortenCallForTesting(FaultPoint point, int nth, std::size_t max_bytes) {
  PointState& p = State(point);
  p.shorten.calls_left = std::max(nth, 0);
  p.max_bytes = max_bytes;
  p.fired = false;
  UpdateActive();
}

bool FaultFiredForTesting(FaultPoint point) { return State(point).fired; }

void CountCallsForTesting(bool on) {
  if (on) {
    for (PointState& p : t_faults.points) p.calls = 0;
  }
  t_faults.counting = on;
  UpdateActive();
}

int CallCountForTesting(FaultPoint point) { return State(point).calls; }

void ResetFaultsForTesting() {
  for (PointState& p : t_faults.points) p = PointState{};
  t_faults.counting = false;
  UpdateActive();
}

}  // namespace KorvexLib
