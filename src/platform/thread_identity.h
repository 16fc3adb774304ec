// Which thread is running, as the kernel numbers it (the number a debugger and /proc
// show), and the last word of a check that cannot let the program go on.
#pragma once

#include <cstdint>
#include <string_view>

namespace KorvexLib {

// The calling thread's kernel id; asked of the kernel once per thread.
uint32_t CurrentThreadId();

// Writes `text` and a newline to standard error, unbuffered, then aborts.
[[noreturn]] void AbortWithMessage(std::string_view text);

}  // namespace KorvexLib
