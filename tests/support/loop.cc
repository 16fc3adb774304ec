/*
 * Drives the calling thread's message window by hand; the waits with a time limit also carry a cap
 * on rounds, so a stalled clock cannot hang them.
 */
#include "support/loop.h"

#include <korvex/message_loop.h>

#include <cstdint>

#include "platform/clock.h"
#include "runtime/library.h"

namespace KorvexLib {
namespace {

constexpr int kMaxPumpRounds = 100000;

}  // namespace

MessageWindow& Window() { return *MessageWindow::Current(); }

void PumpPending(int passes) {
  for (int pass = 0; pass < passes; ++pass) Window().PumpPending();
}

void PumpRounds(int rounds, int wait_ms) {
  for (int round = 0; round < rounds; ++round) Window().PumpOnce(wait_ms);
  PumpPending();
}

bool PumpUntil(const std::function<bool()>& done, int limit_ms) {
  uint64_t end = MonotonicMs() + static_cast<uint64_t>(limit_ms);
  for (int round = 0; round < kMaxPumpRounds; ++round) {
    // Tested before the clock, so even a limit of 0 gets one check.
    if (done()) return true;
    if (MonotonicMs() > end) return false;
    PumpOnce(5);
  }
  return done();
}

void PumpFor(int ms) {
  uint64_t end = MonotonicMs() + static_cast<uint64_t>(ms);
  // Turns that return early can use up the rounds before `ms` has passed.
  for (int round = 0; round < kMaxPumpRounds && MonotonicMs() < end; ++round) PumpOnce(2);
}

void Tick() { Window().Send(WM_TIMER, static_cast<int32_t>(kTickTimerId), 0); }

}  // namespace KorvexLib
