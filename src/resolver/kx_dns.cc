#include <korvex/kx_dns.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <limits>

#include "platform/client_exception.h"
#include "platform/clock.h"
#include "platform/dns.h"
#include "platform/last_error.h"
#include "platform/message_window.h"
#include "platform/net_address.h"
#include "platform/object_table.h"
#include "platform/text.h"
#include "platform/winsock_codes.h"
#include "runtime/address_helpers.h"
#include "runtime/handle_registry.h"
#include "runtime/library.h"
#include "runtime/owner_thread.h"
#include "runtime/winsock_error_text.h"

namespace KorvexLib {
namespace {

constexpr int32_t kEmptyHost = 10401;
constexpr int32_t kFeedbackFailed = 10402;
constexpr int32_t kTimeoutMark = -1;        // wParam of a completion made by the time-out
constexpr int32_t kImmediateTask = -1;      // TaskHandle of outcomes notified inside DNS
constexpr std::size_t kMaxHostNameChars = 255;
constexpr std::size_t kHostEntryBufferBytes = 1040;
static_assert(kHostEntryBufferBytes >= static_cast<std::size_t>(kMinHostEntryBufferBytes),
              "the host-entry buffer is smaller than the layout needs");

std::u16string DNSErrorText(int32_t code) {
  switch (code) {
    case 0:
      return u"No Error";
    case kEmptyHost:
      return u"An empty host string was passed";
    case kFeedbackFailed:
      return u"There was an error whilst trying to feedback DNS information";
    default:
      return u"Error not defined";
  }
}

void LetPendingMessagesRun() {
  if (MessageWindow* window = MessageWindow::FromHandle(WindowHandle())) window->PumpPending();
}

// A name from the host entry: up to its NUL, at most 255 characters, trimmed.
std::u16string EntryText(const char* text) {
  if (!text) return {};
  std::size_t length = strnlen(text, kMaxHostNameChars);
  return TrimSpaces(FromAnsi(std::string_view(text, length)));
}

struct Outcome {
  int32_t TaskHandle = 0;
  std::u16string HostPassed, HostIP, HostName, HostAlias;
  VariantBool AbortedTask = kFalse;
  VariantBool Error = kFalse;
  int32_t ErrorCode = 0;
  std::u16string ErrorCodeMessage;
  int32_t TimeTaken = 0;
  int32_t hTag = 0;
};

void Deliver(_kxDNSNotify& target, const Outcome& o) {
  target.DNSNotify(o.TaskHandle, o.HostPassed, o.HostIP, o.HostName, o.HostAlias,
                   o.AbortedTask, o.Error, o.ErrorCode, o.ErrorCodeMessage, o.TimeTaken, o.hTag);
}

}  // namespace

// A resolver's request in the making or under way, and the steps that only the resolver
// takes. Its owner is the kxDNS that holds it, for the timer and window-mark tables,
// which know the resolver by its identity.
struct kxDNS::State {
  // The notification target, with the identity of a library object that implements it,
  // so that a target that died is found gone instead of being called.
  struct Target {
    _kxDNSNotify* pointer = nullptr;
    uint32_t object_id = 0;
  };

  explicit State(kxDNS& resolver) : owner_(resolver) {}

  void StartTimeout();
  void StopTimeout();
  void HandleCompletion(int32_t wParam, int32_t lParam);
  void ForgetRequest();
  int WaitLimitMs() const;
  static Target TargetOf(_kxDNSNotify* target);
  static _kxDNSNotify* Resolve(const Target& target);

  kxDNS& owner_;
  Target NotifyTarget_;
  uint32_t PendingTask_ = 0;
  uint32_t StartTick_ = 0;
  std::u16string PassedHost_;
  int32_t Tag_ = 0;
  // Counts DNS and CancelDNS calls, so that DNS finds out whether a handler that ran
  // inside it made one.
  uint64_t RequestSerial_ = 0;
  // Where the look-ups lay the host entry out. The size is the one the resolver has
  // always handed them; the layout needs less, and says how much.
  alignas(HostEntry) std::byte HostEntBuffer_[kHostEntryBufferBytes];
  int32_t TimeOut_ = 0;
  bool TimerActive_ = false;
  VariantBool LookUpIPv6_ = kFalse;
  std::vector<std::u16string> HostIPList_;
};

int32_t SetDnsServersForThread(std::string_view servers) {
  return SetLookupServersForThread(servers);
}

Ref<kxDNSNotify> kxDNSNotify::Create() { return Ref<kxDNSNotify>(new kxDNSNotify); }

void kxDNSNotify::DNSNotify(int32_t, const std::u16string&, const std::u16string&,
                            const std::u16string&, const std::u16string&, VariantBool,
                            VariantBool, int32_t, const std::u16string&, int32_t, int32_t) {}

Ref<kxDNS> kxDNS::Create() { return Ref<kxDNS>(new kxDNS); }

kxDNS::kxDNS() : state_(std::make_unique<State>(*this)) {}

kxDNS::~kxDNS() {
  KORVEX_OWNER_THREAD_ONLY();  // dropping the last reference is a call too
  CancelDNS();
  state_->StopTimeout();
  // An orphaned subscription (left by a refused request) goes with the resolver too.
  RemoveTimerSubscriber(*this);
  SetWindowMark(InstanceKeyName(*this, "#timercount"), 0);
  state_->StartTick_ = 0;
  state_->NotifyTarget_ = {};
  state_->PendingTask_ = 0;
}

kxDNS::State::Target kxDNS::State::TargetOf(_kxDNSNotify* target) {
  auto* object = dynamic_cast<RefCounted*>(target);
  return {target, object ? object->object_id() : 0};
}

_kxDNSNotify* kxDNS::State::Resolve(const Target& target) {
  if (!target.pointer) return nullptr;
  if (target.object_id != 0 && !FindLiveObject(target.object_id)) return nullptr;
  return target.pointer;
}

VariantBool kxDNS::LookUpIPv6() const { return state_->LookUpIPv6_; }

void kxDNS::LookUpIPv6(VariantBool value) {
  KORVEX_OWNER_THREAD_ONLY();
  state_->LookUpIPv6_ = value;
}

std::vector<std::u16string> kxDNS::HostIPList() const { return state_->HostIPList_; }

int32_t kxDNS::TimeOut() const { return state_->TimeOut_; }

void kxDNS::TimeOut(int32_t value) {
  KORVEX_OWNER_THREAD_ONLY();
  if (value == state_->TimeOut_) return;
  if (value < 0) value = 1;
  SetWindowMark(InstanceKeyName(*this, "#timercount"), 0);
  state_->TimeOut_ = value;
}

void kxDNS::DNS(const std::u16string& Host, _kxDNSNotify* Interface, VariantBool bAllowReverse,
                int32_t hTag) {
  KORVEX_OWNER_THREAD_ONLY();
  std::u16string host = Host;
  DNS(host, Interface, bAllowReverse, hTag);
}

void kxDNS::DNS(std::u16string& Host, _kxDNSNotify* Interface, VariantBool bAllowReverse,
                int32_t hTag) {
  KORVEX_OWNER_THREAD_ONLY();
  Ref<kxDNS> self(this);  // the notifications below may release the client's reference
  State& state = *state_;
  // The outcomes notified from inside this call go to the caller's target; whatever it
  // throws comes back out of DNS once the resolver's own steps are done.
  std::exception_ptr thrown;
  auto notify_now = [&](const Outcome& outcome) {
    if (!Interface) return;
    try {
      Deliver(*Interface, outcome);
    } catch (...) {
      if (!thrown) thrown = std::current_exception();
    }
  };

  ++state.RequestSerial_;
  state.HostIPList_.clear();
  LetPendingMessagesRun();
  Host = TrimSpaces(Host);
  if (Host.empty()) {
    // A blank request replaces nothing: a look-up under way keeps running and its own
    // target still hears of it. Without one, a left-over time-out must not report to a
    // previous target later.
    if (state.PendingTask_ == 0) state.ForgetRequest();
    Outcome o;
    o.TaskHandle = kImmediateTask;
    o.AbortedTask = kTrue;
    o.ErrorCode = kEmptyHost;
    o.ErrorCodeMessage = DNSErrorText(kEmptyHost);
    o.hTag = hTag;
    notify_now(o);
    if (thrown) std::rethrow_exception(thrown);
    return;
  }
  if (state.PendingTask_ != 0) {
    CancelAsyncRequest(state.PendingTask_);
    UnregisterHandle(static_cast<int32_t>(state.PendingTask_), "DNS");
    state.PendingTask_ = 0;
    state.ForgetRequest();
  }
  state.NotifyTarget_ = State::TargetOf(Interface);

  std::string ansi = ToAnsi(Host);
  Host = FromAnsi(ansi);
  // A text holding U+0000 is never an address, whatever precedes the NUL.
  bool has_nul = Host.find(u'\0') != std::u16string::npos;
  uint32_t address = has_nul ? kInaddrNone : InetAddr(ansi);
  if (Host == u"255.255.255.255" && address == kInaddrNone) address = 0;
  state.StartTick_ = GetTickCount();
  state.Tag_ = hTag;
  state.PassedHost_ = Host;
  // A DNS or CancelDNS made by a handler that runs now is the client's later word: it
  // stands, and this request, replaced or cancelled by it, starts and reports nothing.
  // (In the pass above nothing of this request was set yet, so it simply follows.)
  const uint64_t request = state.RequestSerial_;
  LetPendingMessagesRun();
  if (state.RequestSerial_ != request) return;

  uint32_t task = 0;
  uint32_t hwnd = WindowHandle();
  if (address == kInaddrNone) {
    state.StartTimeout();
    task = AsyncGetHostByName(hwnd, WM_DNSEVENT, ansi, state.HostEntBuffer_,
                              sizeof state.HostEntBuffer_, state.WaitLimitMs(),
                              state.LookUpIPv6_ != kFalse ? NetFamily::kIPv6 : NetFamily::kIPv4);
  } else if (bAllowReverse == kFalse) {
    state.ForgetRequest();
    Outcome o;
    o.TaskHandle = kImmediateTask;
    o.HostPassed = Host;
    o.HostIP = Host;
    o.hTag = hTag;
    notify_now(o);
    if (thrown) std::rethrow_exception(thrown);
    return;
  } else {
    state.StartTimeout();
    std::byte bytes[4];
    std::memcpy(bytes, &address, sizeof bytes);
    task = AsyncGetHostByAddr(hwnd, WM_DNSEVENT, bytes, 4, kHostAddressFamilyInet,
                              state.HostEntBuffer_, sizeof state.HostEntBuffer_,
                              state.WaitLimitMs());
  }
  if (task != 0) {
    RegisterHandle(static_cast<int32_t>(task), *this, "DNS");
    state.PendingTask_ = task;
    return;
  }
  int32_t error = WSAGetLastError();
  // Forgotten before the call, so a request the target makes from inside stays made.
  state.ForgetRequest();
  Outcome o;
  o.TaskHandle = kImmediateTask;
  o.HostPassed = Host;
  o.HostName = Host;
  o.Error = kTrue;
  o.ErrorCode = error;
  o.ErrorCodeMessage = WinsockErrorText(error);
  o.hTag = hTag;
  notify_now(o);
  if (thrown) std::rethrow_exception(thrown);
}

// The longest a look-up can run before the time-out ends it: the count reaches TimeOut
// on the TimeOut-th tick and ends it on the next, which comes up to a second after the
// start plus TimeOut seconds. The look-ups spread their tries over that.
int kxDNS::State::WaitLimitMs() const {
  if (TimeOut_ <= 0) return 0;
  const int64_t limit_ms = (static_cast<int64_t>(TimeOut_) + 1) * 1000;
  return static_cast<int>(std::min<int64_t>(limit_ms, std::numeric_limits<int>::max()));
}

void kxDNS::State::ForgetRequest() {
  NotifyTarget_ = {};
  PassedHost_.clear();
  StartTick_ = 0;
}

void kxDNS::CancelDNS() {
  KORVEX_OWNER_THREAD_ONLY();
  State& state = *state_;
  ++state.RequestSerial_;
  state.HostIPList_.clear();
  state.StopTimeout();
  // Without a task this may still be a request in the making (a handler that runs
  // inside DNS cancels it): its target and time-out go all the same.
  if (state.PendingTask_ != 0) {
    CancelAsyncRequest(state.PendingTask_);
    UnregisterHandle(static_cast<int32_t>(state.PendingTask_), "DNS");
    state.PendingTask_ = 0;
  }
  state.ForgetRequest();
}

bool kxDNS::IsLookingUp(const std::u16string& Host, int32_t hTag) const {
  KORVEX_OWNER_THREAD_ONLY();
  return state_->PendingTask_ != 0 && state_->PassedHost_ == Host && state_->Tag_ == hTag;
}

VariantBool kxDNS::IsIPAddress(const std::u16string& IPAddress) const {
  KORVEX_OWNER_THREAD_ONLY();
  if (IPAddress.empty()) return kFalse;
  return IsHostName(IPAddress) ? kFalse : kTrue;
}

void kxDNS::State::StartTimeout() {
  if (TimerActive_ || TimeOut_ == 0) return;
  SetWindowMark(InstanceKeyName(owner_, "#timercount"), 0);
  AddTimerSubscriber(owner_);
  TimerActive_ = true;
}

void kxDNS::State::StopTimeout() {
  if (!TimerActive_) return;
  RemoveTimerSubscriber(owner_);
  SetWindowMark(InstanceKeyName(owner_, "#timercount"), 0);
  TimerActive_ = false;
}

int32_t kxDNS::WindowProc(int32_t, int32_t iMsg, int32_t wParam, int32_t lParam) {
  KORVEX_OWNER_THREAD_ONLY();
  Ref<kxDNS> self(this);
  State& state = *state_;
  LetPendingMessagesRun();
  if (iMsg == static_cast<int32_t>(WM_TIMER)) {
    // The look-up may have ended while pending messages ran: its tick is over.
    if (!state.TimerActive_) return 0;
    if (state.TimeOut_ == 0) {
      state.StopTimeout();
      return 0;
    }
    std::string key = InstanceKeyName(*this, "#timercount");
    intptr_t count = GetWindowMark(key);
    if (count < state.TimeOut_) {
      SetWindowMark(key, count + 1);
      return 0;
    }
    state.StopTimeout();
    state.HandleCompletion(kTimeoutMark, MakeSelectParam(0, kWsaETimedOut));
  } else if (iMsg == static_cast<int32_t>(WM_DNSEVENT)) {
    // A completion whose task was replaced or cancelled meanwhile is not ours any more,
    // and one the look-ups did not post is no completion at all: the request is still
    // running and will write its buffer when it ends.
    if (state.PendingTask_ == 0 || static_cast<uint32_t>(wParam) != state.PendingTask_) return 0;
    if (!IsAsyncCompletionPosted(state.PendingTask_)) return 0;
    state.HandleCompletion(wParam, lParam);
  }
  return 0;
}

void kxDNS::State::HandleCompletion(int32_t wParam, int32_t lParam) {
  StopTimeout();
  int32_t error = SelectErrorCode(lParam);
  uint32_t task = PendingTask_;
  const Target saved_target = NotifyTarget_;
  _kxDNSNotify* target = Resolve(saved_target);
  Outcome o;
  o.HostPassed = PassedHost_;
  o.TimeTaken = static_cast<int32_t>(GetTickCount() - StartTick_);
  o.hTag = Tag_;
  if (error != 0) {
    if (wParam == kTimeoutMark) CancelAsyncRequest(PendingTask_);
    o.TaskHandle = wParam == kTimeoutMark ? 0 : static_cast<int32_t>(PendingTask_);
    o.Error = kTrue;
    o.ErrorCode = error;
    o.ErrorCodeMessage = WinsockErrorText(error);
  } else {
    const auto* entry = reinterpret_cast<const HostEntry*>(HostEntBuffer_);
    o.TaskHandle = wParam;
    o.HostName = EntryText(entry->h_name);
    for (char** item = entry->h_addr_list; item && *item; ++item) {
      if (entry->h_length == kHostAddressLength6) {
        std::array<uint8_t, 16> bytes;
        std::memcpy(bytes.data(), *item, bytes.size());
        HostIPList_.push_back(FromAnsi(EndpointAddressText(Endpoint::IPv6(bytes, 0))));
      } else {
        uint32_t address;
        std::memcpy(&address, *item, sizeof address);
        HostIPList_.push_back(IPToString(address));
      }
    }
    if (!HostIPList_.empty()) o.HostIP = HostIPList_.front();
    if (entry->h_aliases && entry->h_aliases[0]) o.HostAlias = EntryText(entry->h_aliases[0]);
  }
  // The request is finished in every table before the target hears of it, so that a
  // request the target makes from inside its notification is the one that remains.
  UnregisterHandle(static_cast<int32_t>(task), "DNS");
  PendingTask_ = 0;
  ForgetRequest();
  if (!target) return;
  try {
    Deliver(*target, o);
  } catch (...) {
    Outcome failure;
    failure.TaskHandle = kImmediateTask;
    failure.AbortedTask = kTrue;
    failure.Error = kTrue;
    failure.ErrorCode = kFeedbackFailed;
    failure.ErrorCodeMessage = DNSErrorText(kFeedbackFailed);
    if (_kxDNSNotify* still_there = Resolve(saved_target)) {
      CallClient([&] { Deliver(*still_there, failure); });
    }
  }
}

}  // namespace KorvexLib
