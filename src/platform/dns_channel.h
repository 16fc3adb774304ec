// One c-ares channel of a thread's look-ups: its sockets are watched in the thread's
// reactor and its next time-out is a reactor deadline of its own, so c-ares runs on the
// thread's loop and nowhere else. How long it waits for answers and how often it asks
// (its schedule) is fixed when it is made; the rule that fits a schedule to a caller's
// wait is here too. Owned by the thread's look-up state; one thread only.
#pragma once

#include <ares.h>
#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "platform/reactor.h"

namespace KorvexLib {

// How a channel spreads a query's tries: c-ares waits `first_wait_ms` for an answer,
// moves on to the next server, and doubles the wait each time it has asked them all,
// `tries` rounds in all. 0 leaves each to c-ares and the resolver configuration.
struct Schedule {
  int first_wait_ms = 0;
  int tries = 0;
  bool operator==(const Schedule&) const = default;
};

// What a channel made with the thread's settings asks: its first wait, its rounds and
// how many servers each round goes through.
struct ConfiguredSpread {
  int first_wait_ms;
  int tries;
  int servers;
};

// The schedule whose tries fit in a caller's wait of `limit_ms`, or nullopt when the
// configured one is as quick already. The whole schedule lasts servers × first wait ×
// (2^tries − 1); the first wait is the shortest that makes it last a margin past the
// limit (and 100 ms at least), so every try is sent while the caller still listens and
// c-ares never gives up before the caller's own time-out.
std::optional<Schedule> SpreadOver(int limit_ms, const ConfiguredSpread& configured);

// c-ares' process-wide set-up, made once whichever thread comes first: ARES_SUCCESS or
// why it failed.
int AresLibraryStatus();

class LookupChannel final : public Reactor::IoHandler, public Reactor::DeadlineClient {
 public:
  // How a query ends: its task, c-ares' status and answer (null when there is none), and
  // for a forward look-up the name asked. Queries that the channel's destruction ends
  // are not reported.
  using ForwardDone = void (*)(uint32_t task, int status, const ares_addrinfo* info,
                               std::string_view asked_name);
  using ReverseDone = void (*)(uint32_t task, int status, const hostent* host);

  // A channel asking `servers` (empty: the machine's configuration, hosts file first),
  // or null with `error` set when c-ares could not make it.
  static std::unique_ptr<LookupChannel> Create(Reactor* reactor, std::string_view servers,
                                               const Schedule& schedule, ForwardDone forward,
                                               ReverseDone reverse, int* error);
  ~LookupChannel();
  LookupChannel(const LookupChannel&) = delete;
  LookupChannel& operator=(const LookupChannel&) = delete;

  // `family` AF_INET or AF_INET6: the addresses asked for.
  void GetHostByName(uint32_t task, std::string name, int family);
  void GetHostByAddr(uint32_t task, const in_addr& address);

  const Schedule& schedule() const { return schedule_; }
  // What c-ares read from the configuration: waits, rounds and servers.
  ConfiguredSpread Spread() const;
  bool idle() const { return outstanding_ == 0; }
  // The reactor went away with the window: nothing of it may be touched again.
  void DetachReactor() { reactor_ = nullptr; }

 private:
  struct Query;

  LookupChannel(Reactor* reactor, const Schedule& schedule, ForwardDone forward,
                ReverseDone reverse)
      : reactor_(reactor), schedule_(schedule), forward_(forward), reverse_(reverse) {}
  static void OnSocketState(void* data, ares_socket_t fd, int readable, int writable);
  static void OnAddrInfo(void* arg, int status, int timeouts, ares_addrinfo* result);
  static void OnHostEnt(void* arg, int status, int timeouts, hostent* host);
  void OnIoReady(int fd, uint32_t events) override;
  void OnDeadline() override;
  void RefreshDeadline();

  ares_channel channel_ = nullptr;
  Reactor* reactor_;
  const Schedule schedule_;
  const ForwardDone forward_;
  const ReverseDone reverse_;
  int outstanding_ = 0;
  std::unordered_set<int> watched_fds_;
};

}  // namespace KorvexLib
