// The thread's message loop turned by hand, the way the tests, the benchmarks and the
// fuzzers wait for the library: every wait is bounded in rounds and in time, and the
// one-second tick is sent, never waited for. Everything runs on the calling thread,
// whose library must have started.
#pragma once

#include <functional>

#include "platform/message_window.h"

namespace KorvexLib {

// The thread's message window.
MessageWindow& Window();

// Runs what is already pending on the window, `passes` times over (a handler may post
// more), without waiting for anything new.
void PumpPending(int passes = 4);
// `rounds` turns of the loop, each waiting at most `wait_ms` for something to happen,
// then what is pending: bounded by the count alone, so a run does not depend on the clock.
void PumpRounds(int rounds, int wait_ms = 1);
// Turns the loop until `done` holds: at most `limit_ms` and 100000 rounds; whether it held.
bool PumpUntil(const std::function<bool()>& done, int limit_ms = 5000);
// Turns the loop for `ms` of wall time (for "nothing more happens" checks).
void PumpFor(int ms);
// Sends the one-second tick to the window, as its timer would.
void Tick();

}  // namespace KorvexLib
