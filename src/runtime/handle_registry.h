// The message window's directory: the handle registry that routes notifications to the
// object registered for them, the list of objects subscribed to the one-second tick,
// and the one-shot timer that starts a socket's connection after its look-up.
// Everything here runs on the thread that owns the window and stores object ids, never
// addresses.
#pragma once

#include <korvex/ref.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace KorvexLib {

// The property list of the thread's window, addressed by handle as the library's
// routines do. With no window (handle 0, or the library stopped) a set does nothing
// and a get reads 0.
void SetWindowProp(uint32_t hwnd, std::string_view key, intptr_t value);
intptr_t GetWindowProp(uint32_t hwnd, std::string_view key);
void RemoveWindowProp(uint32_t hwnd, std::string_view key);

// The handle of the calling thread's message window (0 while the library is stopped).
uint32_t WindowHandle();
// The same directory on the calling thread's window.
intptr_t GetWindowMark(std::string_view key);
// Sets a counter or mark; 0 is kept as no entry at all, so an object leaves no key
// behind once its counters are back at 0.
void SetWindowMark(std::string_view key, intptr_t value);

// An object's identity in the directory, and the keys of its own counters and marks:
// its InstanceKey in signed decimal followed by `suffix` (e.g. "#timercount").
int32_t InstanceKey(const RefCounted& object);
std::string InstanceKeyName(const RefCounted& object, std::string_view suffix);

// `prefix` is "DNS", "SCK" or "SOCKS"; the key is prefix, "#", id in signed decimal.
// The object must implement _kxSubclass to receive anything.
void RegisterHandle(int32_t id, const RefCounted& object, std::string_view prefix);
void UnregisterHandle(int32_t id, std::string_view prefix);

void AddTimerSubscriber(const RefCounted& object);
void RemoveTimerSubscriber(const RefCounted& object);
// Calls WindowProc(hwnd, WM_TIMER, wParam, lParam) of every subscriber.
void RunTickWalk(uint32_t hwnd, int32_t wParam, int32_t lParam);

// Where a socket's deferred connection goes, and whose it is.
struct DeferredOpenRecord {
  std::u16string address;  // dotted IPv4 or IPv6 text, as the look-up gave it
  int32_t port = 0;
  int32_t socket = 0;  // the socket's InstanceKey
};

// How the deferred open reaches the socket: its wsOpen with the address and port.
using DeferredOpenFn = void (*)(RefCounted& socket, const std::u16string& remote_peer,
                                int32_t remote_port);

inline constexpr uint32_t kDeferredOpenDelayMs = 20;

// Sets the socket's 20 ms one-shot timer for `record`. The timer's id is the socket's
// InstanceKey, so a socket that closes or dies kills it with KillDeferredOpen, and a
// socket that is gone when it fires is not found.
void StartDeferredOpen(const RefCounted& socket, const DeferredOpenRecord& record,
                       DeferredOpenFn open);
void KillDeferredOpen(const RefCounted& socket);
void DeferredOpenProc(uint32_t hwnd, uint32_t msg, uint32_t idEvent, uint32_t time);
// Drops every pending deferred open with the window's timers (the library's stop).
void ForgetDeferredOpens();
// Deferred opens waiting for their timer on this thread.
std::size_t PendingDeferredOpenCountForTesting();

}  // namespace KorvexLib
