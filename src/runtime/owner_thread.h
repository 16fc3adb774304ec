// The first line of every public member of kxSocket, kxDNS and kxWinsockInfo. An object
// and every call into it belong to the thread that made it (nothing is locked); a C++
// call from another thread races with that thread's message loop and corrupts the
// object without a sign. In debug and sanitizer builds such a call stops the program at
// once with a message naming the call and both threads; with NDEBUG it compiles to
// nothing. Late-bound calls are refused with RPC_E_WRONG_THREAD before they get here.
#pragma once

#include <korvex/library_object.h>

#ifdef NDEBUG
#define KORVEX_OWNER_THREAD_ONLY() static_cast<void>(0)
#else
#define KORVEX_OWNER_THREAD_ONLY() CheckOwnerThread(__PRETTY_FUNCTION__)
#endif
