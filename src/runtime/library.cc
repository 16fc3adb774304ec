#include "runtime/library.h"

#include <atomic>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/client_exception.h"
#include "platform/message_window.h"
#include "platform/object_table.h"
#include "platform/text.h"
#include "platform/thread_identity.h"
#include "platform/winsock_startup.h"
#include "runtime/handle_registry.h"
#include "runtime/thread_services.h"

namespace KorvexLib {
namespace {

thread_local LibraryState* t_state = nullptr;
thread_local bool t_starting = false;
thread_local bool t_thread_ending = false;

// Thread exit releases the start-up object, which stops the library. The state is a
// plain pointer, so objects destroyed after this owner still read it safely (as "not
// started"); objects made that late live without a library, which every call allows.
struct LibraryStateOwner {
  ~LibraryStateOwner() {
    StopLibraryForThread();
    t_thread_ending = true;
    delete t_state;
    t_state = nullptr;
  }
};
thread_local LibraryStateOwner t_owner;

LibraryState& MutableState() {
  if (!t_state) {
    t_state = new LibraryState;
    (void)&t_owner;  // constructs the owner on this thread, so thread exit runs it
  }
  return *t_state;
}

const LibraryState kNotStarted{};

// A fixed-size text field of the start-up record, cut before its first NUL.
std::u16string RecordText(const char* field, std::size_t size) {
  return FromAnsi(std::string_view(field, strnlen(field, size)));
}

int32_t Unsigned16(int16_t value) { return value < 0 ? value + 65536 : value; }

// The window's directory key for a notification: prefix, "#", wParam in signed decimal.
std::string_view NotificationKey(uint32_t msg, int32_t wparam, char (&buffer)[32]) {
  const char* prefix = msg == WM_DNSEVENT ? "DNS#" : msg == WM_SOCKETEVENT ? "SCK#" : "SOCKS#";
  std::size_t length = std::strlen(prefix);
  std::memcpy(buffer, prefix, length);
  auto result = std::to_chars(buffer + length, buffer + sizeof buffer, wparam);
  return std::string_view(buffer, static_cast<std::size_t>(result.ptr - buffer));
}

// The object a notification goes to, remembered by window, message and wParam for as
// long as the window's directory stays unchanged. A steady flow of notifications names
// the same few handles over and over, and finding each by its text key (built, hashed and
// compared per message) was a large part of the library's own time per message. Any
// change to the directory (a registration, a mark, a counter) makes every entry stale,
// so what is found is always what the directory says now.
class RouteCache {
 public:
  uint32_t Find(MessageWindow& window, uint32_t msg, int32_t wparam) {
    Entry& entry = entries_[static_cast<uint32_t>(wparam) % kEntries];
    const uint64_t generation = window.props_generation();
    if (entry.generation == generation && entry.hwnd == window.handle() && entry.msg == msg &&
        entry.wparam == wparam) {
      return entry.object_id;
    }
    char buffer[32];
    auto id = static_cast<uint32_t>(window.GetProp(NotificationKey(msg, wparam, buffer)));
    entry = {generation, window.handle(), msg, wparam, id};
    return id;
  }

 private:
  // One per handle of a thousand connections in a row: about 24 KiB per thread.
  static constexpr std::size_t kEntries = 1024;
  struct Entry {
    uint64_t generation = 0;  // windows start at 1, so an unused entry never matches
    uint32_t hwnd = 0;
    uint32_t msg = 0;
    int32_t wparam = 0;
    uint32_t object_id = 0;
  };
  Entry entries_[kEntries];
};

// Freed at thread exit. The library's own stop at thread exit can still dispatch after
// that; those few notifications are then looked up directly.
thread_local RouteCache* t_routes = nullptr;
thread_local bool t_routes_owner_gone = false;
struct RouteCacheOwner {
  ~RouteCacheOwner() {
    delete t_routes;
    t_routes = nullptr;
    t_routes_owner_gone = true;
  }
};
thread_local RouteCacheOwner t_routes_owner;

uint32_t RoutedObject(uint32_t hwnd, uint32_t msg, int32_t wparam) {
  MessageWindow* window = MessageWindow::FromHandle(hwnd);
  if (!window) return 0;
  if (!t_routes) {
    if (t_routes_owner_gone) {
      char buffer[32];
      return static_cast<uint32_t>(window->GetProp(NotificationKey(msg, wparam, buffer)));
    }
    t_routes = new RouteCache;
    (void)&t_routes_owner;  // constructs the owner on this thread, so thread exit frees it
  }
  return t_routes->Find(*window, msg, wparam);
}

}  // namespace

LibraryObject::LibraryObject() : owner_thread_(CurrentThreadId()) { EnsureLibraryStarted(); }

void LibraryObject::CheckOwnerThread(const char* function) const {
  const uint32_t caller = CurrentThreadId();
  if (caller == owner_thread_) return;
  // "int32_t KorvexLib::kxSocket::wsOpen(const std::u16string&, int32_t)" names the
  // call as kxSocket::wsOpen: the part before the parameters, after the last namespace.
  std::string_view name = function;
  name = name.substr(0, name.find('('));
  if (std::size_t ours = name.rfind("KorvexLib::"); ours != std::string_view::npos) {
    name.remove_prefix(ours + std::string_view("KorvexLib::").size());
  }
  std::string text(name);
  text += " called on thread " + std::to_string(caller) + ", object belongs to thread " +
          std::to_string(owner_thread_);
  AbortWithMessage(text);
}

int32_t kxSubclass::WindowProc(int32_t, int32_t, int32_t, int32_t) { return 0; }

Ref<kxSubclass> CreateDefaultSubclass() { return Ref<kxSubclass>(new kxSubclass); }

const LibraryState& Library() { return t_state ? *t_state : kNotStarted; }

void EnsureLibraryStarted() {
  if (t_starting || t_thread_ending || (t_state && t_state->StartupObject)) return;
  t_starting = true;
  Ref<kxInit> startup = kxInit::Create();
  MutableState().StartupObject = std::move(startup);
  t_starting = false;
}

void StopLibraryForThread() {
  if (!t_state) return;
  // Released first, so the stop sees a consistent state and a library object created
  // while it runs does not restart it half-way.
  t_starting = true;
  Ref<kxInit> startup = std::move(t_state->StartupObject);
  startup.Reset();
  t_starting = false;
}

Ref<kxInit> kxInit::Create() { return Ref<kxInit>(new kxInit); }

namespace {
std::atomic<std::size_t> g_running_libraries{0};
}  // namespace

std::size_t RunningLibraryCount() { return g_running_libraries.load(); }

kxInit::kxInit() {
  g_running_libraries.fetch_add(1);
  StartLibrary();
}

kxInit::~kxInit() {
  StopLibrary();
  g_running_libraries.fetch_sub(1);
}

void StartLibrary() {
  LibraryState& state = MutableState();
  if (MessageWindow* window = MessageWindow::Current()) window->PumpPending();

  // There are no window classes here: the procedure is given to the window itself.
  MessageWindow* window = MessageWindow::Create(&MessageWindowProc);
  state.MessageHandle = window ? static_cast<int32_t>(window->handle()) : 0;

  WsaData data{};
  if (WSAStartup(kRequestedWinsockVersion, &data) != 0) return;
  state.WinsockDescription = RecordText(data.szDescription, sizeof data.szDescription);
  state.WinsockSystemStatus = RecordText(data.szSystemStatus, sizeof data.szSystemStatus);
  // The version word keeps the major number in its low byte.
  state.VersionMajor = LowByte(data.wHighVersion);
  state.VersionMinor = HighByte(data.wHighVersion);
  state.MaximumSockets = Unsigned16(data.iMaxSockets);
  state.MaximumUDPData = Unsigned16(data.iMaxUdpDg);
  window->SetTimer(kTickTimerId, kTickIntervalMs, nullptr);
  state.TickTimer = kTickTimerId;
  state.WinsockStarted = kTrue;
}

void StopLibrary() {
  LibraryState& state = MutableState();
  MessageWindow* window = MessageWindow::FromHandle(static_cast<uint32_t>(state.MessageHandle));
  if (window) window->PumpPending();
  WSACleanup();
  if (state.TickTimer != 0) {
    if (window) window->KillTimer(state.TickTimer);
    state.TickTimer = 0;
  }
  state.WinsockStarted = kFalse;
  ShutdownThreadServices();
  ForgetDeferredOpens();
  MessageWindow::DestroyCurrent();
  state.MessageHandle = 0;
  state.WinsockDescription.clear();
  state.WinsockSystemStatus.clear();
  state.MaximumUDPData = 0;
  state.MaximumSockets = 0;
}

int32_t MessageWindowProc(uint32_t hwnd, uint32_t msg, int32_t wParam, int32_t lParam) {
  switch (msg) {
    case WM_DNSEVENT:
    case WM_SOCKETEVENT:
    case WM_SOCKSEVENT: {
      uint32_t id = RoutedObject(hwnd, msg, wParam);
      // Held for the call: the object may lose its last other reference inside it.
      Ref<RefCounted> holder(FindLiveObject(id));
      auto* target = dynamic_cast<_kxSubclass*>(holder.get());
      if (!target) return DefWindowProc(hwnd, msg, wParam, lParam);
      return target->WindowProc(static_cast<int32_t>(hwnd), static_cast<int32_t>(msg), wParam,
                                lParam);
    }
    case WM_TIMER:
      RunTickWalk(hwnd, wParam, lParam);
      return DefWindowProc(hwnd, msg, wParam, lParam);
    default:
      return DefWindowProc(hwnd, msg, wParam, lParam);
  }
}

}  // namespace KorvexLib
