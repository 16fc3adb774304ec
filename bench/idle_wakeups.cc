// How often an idle thread with the library started wakes up, beside a plain epoll loop
// woken by a one-second timerfd, measured side by side on two threads of one run.
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include <korvex/korvex.h>

#include "platform/clock.h"
#include "platform/message_window.h"

namespace {

constexpr uint64_t kIdleMs = 5000;

// Takes the difference of two readings of the reactor's wake-up counter, so wake-ups during
// start-up are left out.
uint64_t LibraryWakeups() {
  using namespace KorvexLib;
  Ref<kxWinsockInfo> info = kxWinsockInfo::Create();  // starts the library on this thread
  MessageWindow* window = MessageWindow::Current();
  uint64_t before = window->reactor().WakeupCountForTesting();
  uint64_t end = MonotonicMs() + kIdleMs;
  while (MonotonicMs() < end) PumpOnce(static_cast<int>(end - MonotonicMs()));
  return window->reactor().WakeupCountForTesting() - before;
}

// Runs for the same kIdleMs as LibraryWakeups, but counts returns from epoll_wait itself.
uint64_t PeerWakeups() {
  int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  int timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  // Interval first, then first expiry: it fires after 1 s and each second after, about five times
  // in 5000 ms. A zero second pair would disarm the timer.
  itimerspec every_second{{1, 0}, {1, 0}};
  timerfd_settime(timer_fd, 0, &every_second, nullptr);
  epoll_event ev{};
  ev.events = EPOLLIN;
  epoll_ctl(epoll_fd, EPOLL_CTL_ADD, timer_fd, &ev);
  uint64_t wakeups = 0;
  uint64_t end = KorvexLib::MonotonicMs() + kIdleMs;
  while (KorvexLib::MonotonicMs() < end) {
    epoll_event ready;
    int wait_ms = static_cast<int>(end - KorvexLib::MonotonicMs());
    if (epoll_wait(epoll_fd, &ready, 1, wait_ms) > 0) {
      // Reading clears the expiration count; otherwise the level-triggered descriptor would stay
      // ready and epoll_wait would return at once, inflating the figure.
      uint64_t expirations;
      (void)!read(timer_fd, &expirations, sizeof expirations);
    }
    // A wait that times out at the deadline counts too.
    ++wakeups;
  }
  close(timer_fd);
  close(epoll_fd);
  return wakeups;
}

}  // namespace

int main() {
  uint64_t library = 0, peer = 0;
  // Each thread writes its own total, read only after both joins, so no atomics are needed.
  std::thread a([&] { library = LibraryWakeups(); });
  std::thread b([&] { peer = PeerWakeups(); });
  a.join();
  b.join();
  std::printf("idle_wakeups over %llu ms: korvex %llu peer %llu ratio %.2f\n",
              static_cast<unsigned long long>(kIdleMs), static_cast<unsigned long long>(library),
              static_cast<unsigned long long>(peer),
              peer ? static_cast<double>(library) / static_cast<double>(peer) : 0.0);
  return 0;
}
