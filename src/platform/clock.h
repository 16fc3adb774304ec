// Monotonic time for timers and elapsed-time figures.
#pragma once

#include <cstdint>

namespace KorvexLib {

// Milliseconds of CLOCK_MONOTONIC, full width: what deadlines are computed in.
uint64_t MonotonicMs();

// The same clock as an unsigned 32-bit count that wraps; differences of two readings
// are taken modulo 2^32, so they stay right across the wrap.
inline uint32_t GetTickCount() { return static_cast<uint32_t>(MonotonicMs()); }

}  // namespace KorvexLib
