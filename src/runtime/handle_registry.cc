#include "runtime/handle_registry.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <unordered_map>

#include "platform/message_window.h"
#include "platform/object_table.h"
#include "runtime/library.h"

namespace KorvexLib {
namespace {

constexpr std::string_view kSubscriberCountKey = "#c#timer";
constexpr std::string_view kSubscriberPrefix = "obj#";

// Builds a key such as "SCK#12" or "65537#" in a stack buffer: keys are made on every
// notification and every tick, and must not allocate. Pieces that would not fit are cut;
// no key of the library comes near the buffer's size.
class Key {
 public:
  Key(std::string_view head, int64_t number, std::string_view tail = {}) {
    Text(head);
    Number(number);
    Text(tail);
  }
  Key(std::string_view prefix, std::string_view separator, int64_t number) {
    Text(prefix);
    Text(separator);
    Number(number);
  }
  operator std::string_view() const { return {text_, length_}; }  // NOLINT: a key is text

 private:
  void Text(std::string_view piece) {
    std::size_t n = std::min(piece.size(), sizeof text_ - length_);
    if (n != 0) std::memcpy(text_ + length_, piece.data(), n);
    length_ += n;
  }
  void Number(int64_t number) {
    length_ = static_cast<std::size_t>(
        std::to_chars(text_ + length_, text_ + sizeof text_, number).ptr - text_);
  }

  char text_[64];
  std::size_t length_ = 0;
};

MessageWindow* Window() { return MessageWindow::FromHandle(WindowHandle()); }

}  // namespace

uint32_t WindowHandle() { return static_cast<uint32_t>(Library().MessageHandle); }

intptr_t GetWindowMark(std::string_view key) { return GetWindowProp(WindowHandle(), key); }

void SetWindowMark(std::string_view key, intptr_t value) {
  if (value == 0) {
    RemoveWindowProp(WindowHandle(), key);
  } else {
    SetWindowProp(WindowHandle(), key, value);
  }
}

void SetWindowProp(uint32_t hwnd, std::string_view key, intptr_t value) {
  if (MessageWindow* window = MessageWindow::FromHandle(hwnd)) window->SetProp(key, value);
}

intptr_t GetWindowProp(uint32_t hwnd, std::string_view key) {
  MessageWindow* window = MessageWindow::FromHandle(hwnd);
  return window ? window->GetProp(key) : 0;
}

void RemoveWindowProp(uint32_t hwnd, std::string_view key) {
  if (MessageWindow* window = MessageWindow::FromHandle(hwnd)) window->RemoveProp(key);
}

int32_t InstanceKey(const RefCounted& object) { return static_cast<int32_t>(object.object_id()); }

std::string InstanceKeyName(const RefCounted& object, std::string_view suffix) {
  return std::string(std::string_view(Key("", InstanceKey(object), suffix)));
}

void RegisterHandle(int32_t id, const RefCounted& object, std::string_view prefix) {
  SetWindowProp(WindowHandle(), Key(prefix, "#", id), InstanceKey(object));
}

void UnregisterHandle(int32_t id, std::string_view prefix) {
  RemoveWindowProp(WindowHandle(), Key(prefix, "#", id));
}

void AddTimerSubscriber(const RefCounted& object) {
  MessageWindow* window = Window();
  if (!window) return;
  int32_t identity = InstanceKey(object);
  intptr_t number = window->GetProp(kSubscriberCountKey) + 1;
  window->SetProp(Key("", identity, "#"), number);
  window->SetProp(Key(kSubscriberPrefix, number), identity);
  window->SetProp(kSubscriberCountKey, number);
}

void RemoveTimerSubscriber(const RefCounted& object) {
  MessageWindow* window = Window();
  if (!window) return;
  Key own_number_key("", InstanceKey(object), "#");
  intptr_t number = window->GetProp(own_number_key);
  if (number == 0) return;
  window->RemoveProp(own_number_key);
  intptr_t count = window->GetProp(kSubscriberCountKey);
  // The last-numbered subscriber moves into the freed number, so the numbers stay
  // 1..count and a newcomer (count + 1) never takes a current subscriber's number.
  if (number < count) {
    intptr_t last = window->GetProp(Key(kSubscriberPrefix, count));
    window->SetProp(Key(kSubscriberPrefix, number), last);
    window->SetProp(Key("", last, "#"), number);
    window->RemoveProp(Key(kSubscriberPrefix, count));
  } else {
    window->RemoveProp(Key(kSubscriberPrefix, number));
  }
  if (count <= 1) {
    window->RemoveProp(kSubscriberCountKey);
  } else {
    window->SetProp(kSubscriberCountKey, count - 1);
  }
}

void RunTickWalk(uint32_t hwnd, int32_t wParam, int32_t lParam) {
  MessageWindow* window = MessageWindow::FromHandle(hwnd);
  if (!window) return;
  // The count is read once and each number afresh at its own step: handlers may
  // subscribe, unsubscribe and let messages run while the walk is under way.
  intptr_t count = window->GetProp(kSubscriberCountKey);
  for (intptr_t i = 1; i <= count; ++i) {
    // The window can go while a handler runs (the thread's library stopped).
    window = MessageWindow::FromHandle(hwnd);
    if (!window) return;
    auto identity = static_cast<uint32_t>(window->GetProp(Key(kSubscriberPrefix, i)));
    if (identity == 0) continue;
    Ref<RefCounted> holder(FindLiveObject(identity));
    if (auto* subscriber = dynamic_cast<_kxSubclass*>(holder.get())) {
      subscriber->WindowProc(static_cast<int32_t>(hwnd), static_cast<int32_t>(WM_TIMER), wParam,
                             lParam);
    }
  }
}

namespace {

struct PendingDeferredOpen {
  DeferredOpenRecord record;
  DeferredOpenFn open;
};

// The records of the deferred opens waiting for their timer, by timer id. They live
// with the window's timers: made with the first one, gone when the library stops.
thread_local std::unordered_map<uint32_t, PendingDeferredOpen>* t_deferred_opens = nullptr;

std::unordered_map<uint32_t, PendingDeferredOpen>& DeferredOpens() {
  if (!t_deferred_opens) t_deferred_opens = new std::unordered_map<uint32_t, PendingDeferredOpen>;
  return *t_deferred_opens;
}

}  // namespace

void StartDeferredOpen(const RefCounted& socket, const DeferredOpenRecord& record,
                       DeferredOpenFn open) {
  MessageWindow* window = Window();
  if (!window) return;
  DeferredOpens()[socket.object_id()] = {record, open};
  window->SetTimer(socket.object_id(), kDeferredOpenDelayMs, &DeferredOpenProc);
}

void KillDeferredOpen(const RefCounted& socket) {
  if (t_deferred_opens) t_deferred_opens->erase(socket.object_id());
  if (MessageWindow* window = Window()) window->KillTimer(socket.object_id());
}

void DeferredOpenProc(uint32_t hwnd, uint32_t, uint32_t idEvent, uint32_t) {
  // One shot: the timer and the record go before the call, so a deferred open that the
  // socket starts again from inside wsOpen survives.
  if (MessageWindow* window = MessageWindow::FromHandle(hwnd)) window->KillTimer(idEvent);
  if (idEvent == 0) return;
  if (!t_deferred_opens) return;
  auto& opens = *t_deferred_opens;
  auto it = opens.find(idEvent);
  if (it == opens.end()) return;
  PendingDeferredOpen pending = it->second;
  opens.erase(it);
  const DeferredOpenRecord& record = pending.record;
  if (record.address.empty() || record.port == 0 || record.socket == 0) return;
  // The timer names the socket by id: one that closed or died is simply not found.
  Ref<RefCounted> socket(FindLiveObject(idEvent));
  if (socket) pending.open(*socket, record.address, record.port);
}

void ForgetDeferredOpens() {
  delete t_deferred_opens;
  t_deferred_opens = nullptr;
}

std::size_t PendingDeferredOpenCountForTesting() {
  return t_deferred_opens ? t_deferred_opens->size() : 0;
}

}  // namespace KorvexLib
