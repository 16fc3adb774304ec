// Asynchronous host look-ups: kxDNS resolves a name to its address, or (if allowed) an
// address to its name, with an optional time-out in ticks of the one-second timer, and
// reports each outcome to a _kxDNSNotify target. One look-up at a time; a new request
// replaces a pending one. Belongs to the thread that created it.
#pragma once

#include <korvex/kx_subclass.h>
#include <korvex/library_object.h>
#include <korvex/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace KorvexLib {

// Sends this thread's look-ups to the given DNS servers ("127.0.0.1:5353", several
// separated by commas) instead of the machine's configuration, as `dig @server` does;
// the empty text goes back to the machine's configuration (hosts file, then DNS).
// Returns 0, or 10022 for text that names no server.
int32_t SetDnsServersForThread(std::string_view servers);

class _kxDNSNotify {
 public:
  virtual void DNSNotify(int32_t TaskHandle, const std::u16string& HostPassed,
                         const std::u16string& HostIP, const std::u16string& HostName,
                         const std::u16string& HostAlias, VariantBool AbortedTask,
                         VariantBool Error, int32_t ErrorCode,
                         const std::u16string& ErrorCodeMessage, int32_t TimeTaken,
                         int32_t hTag) = 0;

 protected:
  ~_kxDNSNotify() = default;
};

// A target that ignores every notification.
class kxDNSNotify final : public LibraryObject, public _kxDNSNotify {
 public:
  static Ref<kxDNSNotify> Create();
  void DNSNotify(int32_t TaskHandle, const std::u16string& HostPassed,
                 const std::u16string& HostIP, const std::u16string& HostName,
                 const std::u16string& HostAlias, VariantBool AbortedTask, VariantBool Error,
                 int32_t ErrorCode, const std::u16string& ErrorCodeMessage, int32_t TimeTaken,
                 int32_t hTag) override;

 private:
  kxDNSNotify() = default;
};

class kxDNS final : public LibraryObject, public _kxSubclass {
 public:
  static Ref<kxDNS> Create();
  ~kxDNS() override;

  // Seconds a look-up may take; 0 = no limit. Negative values become 1; a change
  // restarts a running count.
  int32_t TimeOut() const { return TimeOut_; }
  void TimeOut(int32_t value);

  // Looks `Host` up (trimmed of spaces; the caller's text receives the trimmed form).
  // The target is not owned: keep it alive until it is notified or the look-up is
  // cancelled. An empty host, an address without reverse look-up and a refused request
  // are notified before DNS returns; everything else later, from the message loop.
  // DNS lets pending messages run; a DNS or CancelDNS that their handlers make on this
  // resolver stands, and replaces (or cancels) the request being made.
  void DNS(std::u16string& Host, _kxDNSNotify* Interface, VariantBool bAllowReverse = kFalse,
           int32_t hTag = 0);
  void DNS(const std::u16string& Host, _kxDNSNotify* Interface,
           VariantBool bAllowReverse = kFalse, int32_t hTag = 0);
  // Cancels the pending look-up without notifying anyone.
  void CancelDNS();
  // Whether a look-up of `Host` (as DNS left the text) with `hTag` is pending.
  bool IsLookingUp(const std::u16string& Host, int32_t hTag) const;
  VariantBool IsIPAddress(const std::u16string& IPAddress) const;

  int32_t WindowProc(int32_t hwnd, int32_t iMsg, int32_t wParam, int32_t lParam) override;

 private:
  // The notification target, with the identity of a library object that implements it,
  // so that a target that died is found gone instead of being called.
  struct Target {
    _kxDNSNotify* pointer = nullptr;
    uint32_t object_id = 0;
  };

  kxDNS();
  void StartTimeout();
  void StopTimeout();
  void HandleCompletion(int32_t wParam, int32_t lParam);
  void ForgetRequest();
  static Target TargetOf(_kxDNSNotify* target);
  static _kxDNSNotify* Resolve(const Target& target);

  Target NotifyTarget_;
  uint32_t PendingTask_ = 0;
  uint32_t StartTick_ = 0;
  std::u16string PassedHost_;
  int32_t Tag_ = 0;
  // Counts DNS and CancelDNS calls, so that DNS finds out whether a handler that ran
  // inside it made one.
  uint64_t RequestSerial_ = 0;
  alignas(std::max_align_t) std::byte HostEntBuffer_[1040];
  int32_t TimeOut_ = 0;
  VariantBool TimerActive_ = kFalse;
};

}  // namespace KorvexLib
