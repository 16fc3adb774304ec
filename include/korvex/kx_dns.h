/// @file
/// Asynchronous host look-ups: kxDNS resolves a name to its address, or (if allowed) an
/// address to its name, with an optional time-out in ticks of the one-second timer, and
/// reports each outcome to a _kxDNSNotify target. One look-up at a time; a new request
/// replaces a pending one. Belongs to the thread that created it.
#pragma once

#include <korvex/kx_subclass.h>
#include <korvex/library_object.h>
#include <korvex/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>
#include <string_view>

namespace KorvexLib {

/// Sends this thread's look-ups to the given DNS servers ("127.0.0.1:5353", several
/// separated by commas) instead of the machine's configuration, as `dig @server` does;
/// the empty text goes back to the machine's configuration (hosts file, then DNS).
/// Returns 0, or 10022 for text that names no server.
int32_t SetDnsServersForThread(std::string_view servers);

/// What a kxDNS calls with the outcome of each look-up. Implement it (or derive from a
/// library class that does) and pass it to kxDNS::DNS.
class _kxDNSNotify {
 public:
  /// One look-up's outcome. `TaskHandle` names the request (0 for a time-out, a fixed
  /// value for outcomes given before DNS returned); `HostPassed` is the text looked up;
  /// on success `HostIP` is the first address as dotted text, `HostName` the official
  /// name and `HostAlias` the first alias (or empty). On failure `Error` is True,
  /// `ErrorCode` and `ErrorCodeMessage` say why (10060 for the time-out, 11001 for an
  /// unknown host, 10401 for an empty host, 10402 when the previous call to this target
  /// threw) and `AbortedTask` is True when no look-up was made. `TimeTaken` is in
  /// milliseconds; `hTag` is the caller's value from DNS. The target may call DNS or
  /// CancelDNS on the same resolver from here.
  virtual void DNSNotify(int32_t TaskHandle, const std::u16string& HostPassed,
                         const std::u16string& HostIP, const std::u16string& HostName,
                         const std::u16string& HostAlias, VariantBool AbortedTask,
                         VariantBool Error, int32_t ErrorCode,
                         const std::u16string& ErrorCodeMessage, int32_t TimeTaken,
                         int32_t hTag) = 0;

 protected:
  ~_kxDNSNotify() = default;
};

/// A target that ignores every notification.
class kxDNSNotify final : public LibraryObject, public _kxDNSNotify {
 public:
  /// A new target.
  static Ref<kxDNSNotify> Create();
  /// Does nothing.
  void DNSNotify(int32_t TaskHandle, const std::u16string& HostPassed,
                 const std::u16string& HostIP, const std::u16string& HostName,
                 const std::u16string& HostAlias, VariantBool AbortedTask, VariantBool Error,
                 int32_t ErrorCode, const std::u16string& ErrorCodeMessage, int32_t TimeTaken,
                 int32_t hTag) override;

 private:
  kxDNSNotify() = default;
};

/// An asynchronous resolver of the calling thread: one look-up at a time, its outcome
/// reported to a _kxDNSNotify target from the message loop.
class kxDNS final : public LibraryObject, public _kxSubclass {
 public:
  /// A new resolver; the first library object on a thread starts the library there.
  static Ref<kxDNS> Create();
  /// Cancels a pending look-up without notifying anyone.
  ~kxDNS() override;

  ///@{
  /// Seconds (ticks of the one-second timer) a look-up may take before it is reported
  /// with 10060; 0 = no limit. Negative values become 1; a change restarts a running
  /// count. With a limit, a query that goes unanswered is asked again within it: a
  /// look-up spreads its tries so that each is sent before its time-out can come and
  /// none gives up before it (unless the machine's resolver configuration is quicker).
  int32_t TimeOut() const;
  void TimeOut(int32_t value);
  ///@}

  /// True: a name is looked up for its IPv6 addresses (AAAA records, IPv6 lines of the
  /// hosts file), and HostIP is the first of them in canonical text ("2001:db8::5").
  /// False (the default): for its IPv4 addresses, as always. Counts from the next DNS.
  VariantBool LookUpIPv6() const;
  /// Sets LookUpIPv6.
  void LookUpIPv6(VariantBool value);
  /// Every address of the last look-up that succeeded, in the order the
  /// servers gave them (HostIP is the first), as far as the host entry had room. Read
  /// it from that look-up's DNSNotify: the next DNS or CancelDNS empties it.
  std::vector<std::u16string> HostIPList() const;

  /// Looks `Host` up (trimmed of spaces; the caller's text receives the trimmed form).
  /// The target is not owned: keep it alive until it is notified or the look-up is
  /// cancelled. An empty host, an address without reverse look-up and a refused request
  /// are notified before DNS returns; everything else later, from the message loop.
  /// DNS lets pending messages run; a DNS or CancelDNS that their handlers make on this
  /// resolver stands, and replaces (or cancels) the request being made.
  /// With `bAllowReverse` True, a dotted address is looked up in reverse (address to
  /// name); `hTag` comes back in the notification.
  void DNS(std::u16string& Host, _kxDNSNotify* Interface, VariantBool bAllowReverse = kFalse,
           int32_t hTag = 0);
  /// The same for a text the caller keeps unchanged.
  void DNS(const std::u16string& Host, _kxDNSNotify* Interface,
           VariantBool bAllowReverse = kFalse, int32_t hTag = 0);
  /// Cancels the pending look-up without notifying anyone.
  void CancelDNS();
  /// Whether a look-up of `Host` (as DNS left the text) with `hTag` is pending.
  bool IsLookingUp(const std::u16string& Host, int32_t hTag) const;
  /// True when the text is an IPv4 address as the C library's inet_addr reads it
  /// (dotted, hexadecimal, octal and shortened forms), so that no look-up is needed;
  /// 255.255.255.255, which inet_addr cannot tell from a failure, counts as a name.
  VariantBool IsIPAddress(const std::u16string& IPAddress) const;

  /// The resolver's message handling (time-out ticks, completed look-ups).
  int32_t WindowProc(int32_t hwnd, int32_t iMsg, int32_t wParam, int32_t lParam) override;

 private:
  // What the resolver keeps between calls and the steps only it takes, in the library,
  // so that their layout is no part of what a client is built against.
  struct State;

  kxDNS();

  std::unique_ptr<State> state_;
};

}  // namespace KorvexLib
