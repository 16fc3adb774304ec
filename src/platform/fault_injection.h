// Switches that make the platform layer's own system calls fail, for tests: the nth call
// of a chosen kind from now fails with a chosen errno, or moves fewer bytes than asked.
// The switches are per thread and compiled into every build. While no thread has one
// armed, a call site costs one relaxed load of a process-wide count and a branch that is
// never taken, so the real calls run exactly as they would without this file.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace KorvexLib {

enum class FaultPoint : uint8_t {
  kSocket,
  kConnect,
  kAccept,
  kSend,
  kRecv,
  kRecvFrom,
  kSendTo,
  kSetSockOpt,
  kEpollCtl,  // adding a descriptor to the thread's epoll set or changing its interest
  kMemAlloc,  // a memory block's storage, new or grown
  kMemLock,
  kFileOpen,
  kFileWrite,
  kFileClose,      // the descriptor is released all the same; only the verdict is changed
  kLookupChannel,  // setting up the thread's c-ares channel
};
inline constexpr int kFaultPointCount = 15;

// "socket", "connect", ... for failure messages.
const char* FaultPointName(FaultPoint point);

// The nth call of `point` from now (1 = the very next) fails with the errno `error`
// instead of running. 0 or less cancels. Replaces an earlier failure switch of the point.
void FailCallForTesting(FaultPoint point, int nth, int error);
// The nth call of `point` from now moves at most `max_bytes` (send, recv, recvfrom,
// sendto, file write; other points ignore it). 0 or less cancels. A failure switch that
// fires on the same call wins, and that call does not count against this one.
void ShortenCallForTesting(FaultPoint point, int nth, std::size_t max_bytes);
// Whether a switch of `point` fired since it was last armed.
bool FaultFiredForTesting(FaultPoint point);
// Counts every call of every point from now on, so a test can walk each call of a path
// in turn. Counting restarts at 0 each time it is switched on.
void CountCallsForTesting(bool on);
int CallCountForTesting(FaultPoint point);
// Cancels every switch and the counting of the calling thread.
void ResetFaultsForTesting();

namespace fault_internal {
// Threads that have a switch armed or are counting calls.
extern std::atomic<int> g_active_threads;
int TakeFailure(FaultPoint point);
std::size_t TakeLimit(FaultPoint point, std::size_t length);
}  // namespace fault_internal

// The errno the call at `point` is to fail with, or 0 to make the real call.
inline int InjectedFailure(FaultPoint point) {
  if (fault_internal::g_active_threads.load(std::memory_order_relaxed) == 0) [[likely]] {
    return 0;
  }
  return fault_internal::TakeFailure(point);
}

// How many of `length` bytes the call at `point` may move. Ask after InjectedFailure.
inline std::size_t InjectedLimit(FaultPoint point, std::size_t length) {
  if (fault_internal::g_active_threads.load(std::memory_order_relaxed) == 0) [[likely]] {
    return length;
  }
  return fault_internal::TakeLimit(point, length);
}

}  // namespace KorvexLib
