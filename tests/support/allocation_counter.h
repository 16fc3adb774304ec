// Counts the calling thread's heap allocations, for tests that show a path allocates
// nothing. Sanitizer builds keep their own allocator, so counting is off there.
#pragma once

#include <cstddef>
#include <limits>

namespace KorvexLib {

inline constexpr std::size_t kAllocationCountingUnavailable =
    std::numeric_limits<std::size_t>::max();

// Allocations through operator new on this thread so far, or the constant above.
std::size_t AllocationCountForTesting();

}  // namespace KorvexLib
