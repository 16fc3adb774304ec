// Asynchronous host look-ups of the calling thread, on c-ares: a look-up returns a task
// handle at once and completes later as a message posted to the thread's message window,
// with the host entry laid out in the caller's buffer. Everything runs on the calling
// thread: c-ares' sockets sit in the thread's reactor and its time-outs are reactor
// deadlines. Per-thread state; no locks, no worker threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/dns_host_entry.h"
#include "platform/net_endpoint.h"

namespace KorvexLib {

inline constexpr int kCancelRequestFailed = -1;  // SOCKET_ERROR

// Starts looking up `name` (bytes, as they go on the wire). Returns a task handle (1 to
// 2^31-1), or 0 with the last error set: 10093 when `hwnd` is not the calling thread's
// window, 10014 for a null, misaligned or too small buffer. On completion posts `msg`
// with wParam = task and lParam = error << 16 (0, 11001 host not found, 11002 try
// again, 11003 no recovery, 11004 no data). A name that can never be a host (empty,
// or holding a NUL byte) is not looked up and completes with 11001 all the same.
//
// `wait_limit_ms` is how long the caller waits at most (0: as long as the look-up
// takes). A query that goes unanswered is asked again, each wait twice the one before
// (c-ares' schedule), and with a limit the first wait is made short enough that every
// try is sent within it while the last wait still ends after it: a lost query is asked
// again in time, and a server that never answers is left to the caller's time-out
// rather than ending in 11002 just before it. Where the resolver configuration's own
// first wait is shorter, it stands, and so does its number of tries.
//
// `family` kIPv6 asks for the name's IPv6 addresses (AAAA records, IPv6 lines of the
// hosts file) instead, and lays them out as 16-byte addresses (h_addrtype
// kHostAddressFamilyInet6): the buffer then needs 12 bytes more than the minimum to be
// sure of one address. A name with addresses of the other family only is 11004.
uint32_t AsyncGetHostByName(uint32_t hwnd, uint32_t msg, std::string_view name, std::byte* buffer,
                            int length, int wait_limit_ms = 0,
                            NetFamily family = NetFamily::kIPv4);

// Starts looking up the name of an IPv4 address (`address_length` 4, `family` AF_INET).
// Errors and waits as AsyncGetHostByName, plus 10014 for a null address, 10022 for a
// length other than 4 and 10047 for another family.
uint32_t AsyncGetHostByAddr(uint32_t hwnd, uint32_t msg, const std::byte* address,
                            int address_length, int family, std::byte* buffer, int length,
                            int wait_limit_ms = 0);

// 0 when the task was pending: it never completes and its buffer is not written again.
// Otherwise kCancelRequestFailed with the last error: 10037 when its completion is
// already posted and not yet dispatched, 10022 for a task that is unknown or finished.
int CancelAsyncRequest(uint32_t task);

// Whether the look-ups posted `task`'s completion and it has not been dispatched yet:
// true while its WM_DNSEVENT is queued or being handled. A WM_DNSEVENT that arrives for a
// task in any other state did not come from the look-ups (anyone may send the window a
// message), and its buffer holds no result.
bool IsAsyncCompletionPosted(uint32_t task);

// Names the DNS servers this thread's look-ups ask ("127.0.0.1:5353", several separated
// by commas). With servers named only DNS is asked, as `dig @server` does: no hosts
// file, no search domains, and the servers' answers are reported as given. The empty
// text goes back to the machine's configuration (hosts file first, then DNS as the
// resolver configuration says). Returns 0, or 10022 for text that names no servers.
// Look-ups already running finish on the servers they started with.
int SetLookupServersForThread(std::string_view servers);

// Destroys the thread's look-up state: pending look-ups end without completion, no
// message is posted afterwards and no descriptor stays open or watched. Called by the
// library's stop routine just before the window goes. The server setting is kept.
void ShutdownLookupsForThread();

// Each query's first wait for an answer and how often it is asked, standing in for the
// resolver configuration's: for tests that need a silent server to fail fast or a
// configuration of a known length. 0 keeps c-ares' and the configuration's choice.
void SetLookupRetryForTesting(int timeout_ms, int tries);
// The next task handle to hand out, to show the wrap from 2^31-1 back to 1.
void SetNextTaskIdForTesting(uint32_t task);

}  // namespace KorvexLib
