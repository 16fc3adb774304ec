#include "platform/dns_channel.h"

#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>

#include "platform/clock.h"
#include "platform/fault_injection.h"
#include "platform/winsock_codes.h"

namespace KorvexLib {
namespace {

// The schedule's last wait ends this long after the caller's limit, so that c-ares never
// gives up first: a look-up nobody answers is ended by the caller's own time-out.
constexpr int64_t kSpreadMarginMs = 500;
// Below this a first wait would resend faster than a slow server answers.
constexpr int64_t kShortestFirstWaitMs = 100;

struct AddrInfoDeleter {
  void operator()(ares_addrinfo* info) const { ares_freeaddrinfo(info); }
};
using AddrInfoPtr = std::unique_ptr<ares_addrinfo, AddrInfoDeleter>;

int WinsockErrorOfChannelFailure(int status) {
  return status == ARES_ENOMEM ? kWsaENoBufs : kWsaSysNotReady;
}

}  // namespace

// What c-ares hands back to a completion callback: which channel ran the query (to count
// it off) and which task asked. A task is found by id, so a cancelled one finds nothing.
struct LookupChannel::Query {
  LookupChannel* channel;
  uint32_t task;
  std::string asked_name;
};

std::optional<Schedule> SpreadOver(int limit_ms, const ConfiguredSpread& configured) {
  const int tries = std::clamp(configured.tries, 1, 16);
  const int64_t span =
      static_cast<int64_t>(std::max(configured.servers, 1)) * ((int64_t{1} << tries) - 1);
  const int64_t ends_at = static_cast<int64_t>(limit_ms) + kSpreadMarginMs;
  const int64_t wait = std::max((ends_at + span - 1) / span, kShortestFirstWaitMs);
  if (wait >= configured.first_wait_ms) return std::nullopt;
  return Schedule{static_cast<int>(wait), configured.tries};
}

int AresLibraryStatus() {
  // c-ares wants its library set up once per process before the first channel; a
  // function-local static makes that happen exactly once whichever thread comes first.
  static const int status = ares_library_init(ARES_LIB_INIT_ALL);
  return status;
}

std::unique_ptr<LookupChannel> LookupChannel::Create(Reactor* reactor, std::string_view servers,
                                                     const Schedule& schedule, ForwardDone forward,
                                                     ReverseDone reverse, int* error) {
  int status = AresLibraryStatus();
  if (status != ARES_SUCCESS) {
    *error = WinsockErrorOfChannelFailure(status);
    return nullptr;
  }
  std::unique_ptr<LookupChannel> channel(new LookupChannel(reactor, schedule, forward, reverse));
  ares_options options{};
  int mask = ARES_OPT_SOCK_STATE_CB | ARES_OPT_LOOKUPS;
  options.sock_state_cb = &LookupChannel::OnSocketState;
  options.sock_state_cb_data = channel.get();
  const bool servers_named = !servers.empty();
  char lookups_files_then_dns[] = "fb";
  char lookups_dns_only[] = "b";
  options.lookups = servers_named ? lookups_dns_only : lookups_files_then_dns;
  if (servers_named) {
    // Asking named servers means asking exactly them for exactly this name: no search
    // domains from the machine, and their REFUSED or SERVFAIL is reported as they said
    // it instead of c-ares moving on and reporting "could not contact".
    mask |= ARES_OPT_DOMAINS | ARES_OPT_FLAGS;
    options.domains = nullptr;
    options.ndomains = 0;
    options.flags = ARES_FLAG_NOCHECKRESP;
  }
  if (schedule.first_wait_ms > 0) {
    mask |= ARES_OPT_TIMEOUTMS;
    options.timeout = schedule.first_wait_ms;
  }
  if (schedule.tries > 0) {
    mask |= ARES_OPT_TRIES;
    options.tries = schedule.tries;
  }
  if (int injected = InjectedFailure(FaultPoint::kLookupChannel)) {
    // As c-ares says it: short of memory, or unable to read the resolver configuration.
    status = injected == ENOMEM ? ARES_ENOMEM : ARES_EFILE;
  } else {
    status = ares_init_options(&channel->channel_, &options, mask);
  }
  if (status != ARES_SUCCESS) {
    channel->channel_ = nullptr;
    *error = WinsockErrorOfChannelFailure(status);
    return nullptr;
  }
  if (servers_named) {
    status = ares_set_servers_ports_csv(channel->channel_, std::string(servers).c_str());
    if (status != ARES_SUCCESS) {
      *error = status == ARES_ENOMEM ? kWsaENoBufs : kWsaEInval;
      return nullptr;
    }
  }
  return channel;
}

ConfiguredSpread LookupChannel::Spread() const {
  ConfiguredSpread spread{schedule_.first_wait_ms, schedule_.tries, 1};
  ares_options options{};
  int mask = 0;
  if (ares_save_options(channel_, &options, &mask) == ARES_SUCCESS) {
    if (mask & ARES_OPT_TIMEOUTMS) spread.first_wait_ms = options.timeout;
    if (mask & ARES_OPT_TRIES) spread.tries = options.tries;
    ares_destroy_options(&options);
  }
  ares_addr_port_node* servers = nullptr;
  if (ares_get_servers_ports(channel_, &servers) == ARES_SUCCESS) {
    int count = 0;
    for (const ares_addr_port_node* node = servers; node; node = node->next) ++count;
    spread.servers = std::max(count, 1);
    ares_free_data(servers);
  }
  return spread;
}

LookupChannel::~LookupChannel() {
  if (reactor_) reactor_->SetDeadline(this, std::nullopt);
  // Ends every query with ARES_EDESTRUCTION (nothing is posted for those) and closes the
  // sockets, reporting each through OnSocketState so it leaves the reactor first.
  if (channel_) ares_destroy(channel_);
  if (reactor_) {
    for (int fd : watched_fds_) reactor_->Unwatch(fd);
  }
}

void LookupChannel::GetHostByName(uint32_t task, std::string name, int family) {
  auto query = std::make_unique<Query>(Query{this, task, name});
  ares_addrinfo_hints hints{};
  hints.ai_family = family;
  // NOSORT keeps the servers' order and spares a UDP socket and connect() per address
  // that the destination sort would make.
  hints.ai_flags = ARES_AI_CANONNAME | ARES_AI_NOSORT;
  ++outstanding_;
  ares_getaddrinfo(channel_, name.c_str(), nullptr, &hints, &OnAddrInfo, query.release());
  RefreshDeadline();
}

void LookupChannel::GetHostByAddr(uint32_t task, const in_addr& address) {
  auto query = std::make_unique<Query>(Query{this, task, {}});
  ++outstanding_;
  ares_gethostbyaddr(channel_, &address, sizeof address, AF_INET, &OnHostEnt, query.release());
  RefreshDeadline();
}

void LookupChannel::OnAddrInfo(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
  std::unique_ptr<Query> query(static_cast<Query*>(arg));
  AddrInfoPtr info(result);
  LookupChannel& channel = *query->channel;
  --channel.outstanding_;
  // Destruction of a channel ends its queries this way; they complete with nothing.
  if (status == ARES_EDESTRUCTION || status == ARES_ECANCELLED) return;
  channel.forward_(query->task, status, info.get(), query->asked_name);
}

void LookupChannel::OnHostEnt(void* arg, int status, int /*timeouts*/, hostent* host) {
  std::unique_ptr<Query> query(static_cast<Query*>(arg));
  LookupChannel& channel = *query->channel;
  --channel.outstanding_;
  if (status == ARES_EDESTRUCTION || status == ARES_ECANCELLED) return;
  channel.reverse_(query->task, status, host);
}

void LookupChannel::OnSocketState(void* data, ares_socket_t fd, int readable, int writable) {
  auto* self = static_cast<LookupChannel*>(data);
  if (!self->reactor_) return;
  const uint32_t events = (readable ? EPOLLIN : 0u) | (writable ? EPOLLOUT : 0u);
  if (events == 0) {
    // c-ares reports the end of interest just before it closes the socket.
    self->watched_fds_.erase(fd);
    self->reactor_->Unwatch(fd);
    return;
  }
  if (self->watched_fds_.count(fd)) {
    (void)self->reactor_->Modify(fd, events);
  } else if (self->reactor_->Watch(fd, events, self) == 0) {
    self->watched_fds_.insert(fd);
  }
  // A socket that could not be watched is never serviced; its query ends with c-ares'
  // own time-out, which the deadline still drives.
}

void LookupChannel::OnIoReady(int fd, uint32_t events) {
  // An error or hang-up is handed over as readiness so that c-ares reads the error,
  // closes or retries; left alone, a level-triggered error would be reported forever.
  const uint32_t failure = EPOLLERR | EPOLLHUP;
  ares_socket_t read_fd = (events & (EPOLLIN | failure)) ? fd : ARES_SOCKET_BAD;
  ares_socket_t write_fd = (events & (EPOLLOUT | failure)) ? fd : ARES_SOCKET_BAD;
  ares_process_fd(channel_, read_fd, write_fd);
  RefreshDeadline();
}

void LookupChannel::OnDeadline() {
  // With no descriptor given, c-ares only checks its queries' time-outs.
  ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  RefreshDeadline();
}

void LookupChannel::RefreshDeadline() {
  if (!reactor_) return;
  timeval storage{};
  timeval* next = ares_timeout(channel_, nullptr, &storage);
  if (!next) {
    reactor_->SetDeadline(this, std::nullopt);
    return;
  }
  // Rounded up: waking a little before c-ares' time-out would find nothing due and
  // spin until it is.
  const uint64_t wait_ms = static_cast<uint64_t>(next->tv_sec) * 1000 +
                           (static_cast<uint64_t>(next->tv_usec) + 999) / 1000;
  reactor_->SetDeadline(this, MonotonicMs() + wait_ms);
}

}  // namespace KorvexLib
