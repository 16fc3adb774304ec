#include "platform/dns.h"

#include <ares.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/clock.h"
#include "platform/dns_channel.h"
#include "platform/last_error.h"
#include "platform/message_window.h"
#include "platform/reactor.h"
#include "platform/winsock_codes.h"

namespace KorvexLib {
namespace {

constexpr uint32_t kMaxTaskId = 0x7FFFFFFF;

// What the thread's next channel is made with. Kept apart from the look-up state so that
// it outlives a shutdown, and so task handles keep counting up across one: a completion
// still queued from before must never be taken for a new task's.
struct ThreadSettings {
  std::string servers;  // empty: the machine's configuration
  int timeout_ms = 0;   // 0: as c-ares and the resolver configuration say
  int tries = 0;
  uint32_t next_task_id = 1;
};
thread_local ThreadSettings t_settings;

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

int WinsockErrorOfAresStatus(int status) {
  switch (status) {
    case ARES_SUCCESS:
      return kWsaNoError;
    case ARES_ENODATA:
      return kWsaNoData;
    case ARES_ENOTFOUND:
    case ARES_EBADNAME:
    case ARES_ENONAME:
    case ARES_EBADQUERY:
      return kWsaHostNotFound;
    // c-ares reports a server that never answered, answered SERVFAIL or could not be
    // reached (including every configured server refusing, when it moves on to the
    // next) with these; asking again later may well succeed.
    case ARES_ETIMEOUT:
    case ARES_ESERVFAIL:
    case ARES_ECONNREFUSED:
    case ARES_EOF:
      return kWsaTryAgain;
    case ARES_ENOMEM:
      return kWsaENoBufs;
    default:  // REFUSED, FORMERR, NOTIMP, a malformed answer, an unreadable hosts file
      return kWsaNoRecovery;
  }
}

// The look-up state of one thread, bound to the message window it was made for.
class LookupState final : private Reactor::DeadlineClient {
 public:
  explicit LookupState(MessageWindow* window)
      : window_handle_(window->handle()), reactor_(&window->reactor()) {}
  ~LookupState();
  LookupState(const LookupState&) = delete;
  LookupState& operator=(const LookupState&) = delete;

  // True while the window this state was made for is still the thread's window.
  bool BoundWindowAlive() const;
  void DetachReactor();

  uint32_t StartByName(uint32_t hwnd, uint32_t msg, std::string_view name, std::byte* buffer,
                       int length, int wait_limit_ms, NetFamily family);
  uint32_t StartByAddr(uint32_t hwnd, uint32_t msg, const in_addr& address, std::byte* buffer,
                       int length, int wait_limit_ms);
  int Cancel(uint32_t task);
  bool IsPosted(uint32_t task) const;
  void RetireChannels();
  void ReapIdleChannels();

  void CompleteForward(uint32_t task, int status, const ares_addrinfo* info,
                       std::string_view asked_name);
  void CompleteReverse(uint32_t task, int status, const hostent* host);
  void ForgetPosted(uint32_t task);

 private:
  enum class TaskState {
    kSubmitting,  // inside the c-ares call that started it
    kPending,     // waiting for c-ares
    kDeferred,    // finished; its message goes out at the next poll
    kPosted,      // message queued, not yet dispatched
  };
  struct Task {
    uint32_t hwnd;
    uint32_t msg;
    std::byte* buffer;
    int length;
    TaskState state;
    int error;
    NetFamily family = NetFamily::kIPv4;  // of the addresses a forward look-up keeps
  };

  uint32_t NewTask(uint32_t hwnd, uint32_t msg, std::byte* buffer, int length);
  // The channel whose tries fit in a caller's wait of `wait_limit_ms` (0: no limit).
  LookupChannel* ChannelFor(int wait_limit_ms, int* error);
  LookupChannel* ChannelWith(const Schedule& schedule, int* error);
  void Finish(uint32_t task, int error);
  void Defer(Task& task, uint32_t id, int error);
  void PostCompletion(Task& task, uint32_t id, int error);
  void OnDeadline() override;

  const uint32_t window_handle_;
  Reactor* reactor_;
  // One channel per schedule in use, the one used last at the back. c-ares sets the
  // waits per channel, so callers who wait differently ask through different ones.
  std::vector<std::unique_ptr<LookupChannel>> channels_;
  std::optional<ConfiguredSpread> configured_;
  // Channels replaced by a change of setting, kept until their look-ups have finished.
  std::vector<std::unique_ptr<LookupChannel>> draining_;
  std::unordered_map<uint32_t, Task> tasks_;
  std::vector<uint32_t> deferred_;
};

// A plain pointer, so the library's stop at thread exit finds it whatever order the
// thread's storage is torn down in; the owner frees what no stop did.
thread_local LookupState* t_state = nullptr;
void ResetLookupState();
struct LookupStateOwner {
  ~LookupStateOwner() { ResetLookupState(); }
};
thread_local LookupStateOwner t_state_owner;

void OnForwardDone(uint32_t task, int status, const ares_addrinfo* info,
                   std::string_view asked_name) {
  if (t_state) t_state->CompleteForward(task, status, info, asked_name);
}

void OnReverseDone(uint32_t task, int status, const hostent* host) {
  if (t_state) t_state->CompleteReverse(task, status, host);
}

void OnCompletionDispatched(uint32_t /*msg*/, int32_t wparam, int32_t /*lparam*/) {
  if (t_state) t_state->ForgetPosted(static_cast<uint32_t>(wparam));
}

// ---- LookupState -----------------------------------------------------------------------

LookupState::~LookupState() {
  if (!BoundWindowAlive()) DetachReactor();
  if (reactor_) reactor_->SetDeadline(this, std::nullopt);
  // Completions of the queries these channels end are dropped, and their sockets leave
  // the reactor before they close.
  channels_.clear();
  draining_.clear();
}

bool LookupState::BoundWindowAlive() const {
  MessageWindow* window = MessageWindow::Current();
  return window && window->handle() == window_handle_ && &window->reactor() == reactor_;
}

void LookupState::DetachReactor() {
  reactor_ = nullptr;
  for (auto& channel : channels_) channel->DetachReactor();
  for (auto& channel : draining_) channel->DetachReactor();
}

uint32_t LookupState::NewTask(uint32_t hwnd, uint32_t msg, std::byte* buffer, int length) {
  // Handles count up per thread. Past 2^31-1 they start again at 1, skipping any still
  // in use: by then a completion of the earlier holder of a number is long dispatched.
  uint32_t id;
  do {
    id = t_settings.next_task_id;
    t_settings.next_task_id = id >= kMaxTaskId ? 1 : id + 1;
  } while (tasks_.count(id) != 0);
  tasks_.emplace(id, Task{hwnd, msg, buffer, length, TaskState::kSubmitting, 0});
  return id;
}

LookupChannel* LookupState::ChannelFor(int wait_limit_ms, int* error) {
  const Schedule configured{t_settings.timeout_ms, t_settings.tries};
  if (wait_limit_ms > 0) {
    if (!configured_) {
      // Only c-ares knows what the resolver configuration says; a channel made with it
      // is asked once, and serves callers without a limit afterwards.
      LookupChannel* channel = ChannelWith(configured, error);
      if (!channel) return nullptr;
      configured_ = channel->Spread();
    }
    if (std::optional<Schedule> spread = SpreadOver(wait_limit_ms, *configured_)) {
      return ChannelWith(*spread, error);
    }
  }
  return ChannelWith(configured, error);
}

LookupChannel* LookupState::ChannelWith(const Schedule& schedule, int* error) {
  auto it = std::find_if(
      channels_.begin(), channels_.end(),
      [&](const std::unique_ptr<LookupChannel>& c) { return c->schedule() == schedule; });
  if (it != channels_.end()) {
    std::rotate(it, it + 1, channels_.end());
    return channels_.back().get();
  }
  std::unique_ptr<LookupChannel> made = LookupChannel::Create(
      reactor_, t_settings.servers, schedule, &OnForwardDone, &OnReverseDone, error);
  if (!made) return nullptr;
  channels_.push_back(std::move(made));
  return channels_.back().get();
}

uint32_t LookupState::StartByName(uint32_t hwnd, uint32_t msg, std::string_view name,
                                  std::byte* buffer, int length, int wait_limit_ms,
                                  NetFamily family) {
  // A NUL would cut the name short and look up something else; no host has an empty
  // name. Neither reaches c-ares, and each completes like a name that was not found.
  if (name.empty() || name.find('\0') != std::string_view::npos) {
    uint32_t id = NewTask(hwnd, msg, buffer, length);
    Defer(tasks_.at(id), id, kWsaHostNotFound);
    return id;
  }
  int error = 0;
  LookupChannel* channel = ChannelFor(wait_limit_ms, &error);
  if (!channel) {
    WSASetLastError(error);
    return 0;
  }
  uint32_t id = NewTask(hwnd, msg, buffer, length);
  tasks_.at(id).family = family;
  channel->GetHostByName(id, std::string(name), family == NetFamily::kIPv6 ? AF_INET6 : AF_INET);
  // c-ares answers numeric text and hosts-file names inside the call; such a task was
  // deferred there, so its message still comes from the loop like any other.
  auto it = tasks_.find(id);
  if (it != tasks_.end() && it->second.state == TaskState::kSubmitting) {
    it->second.state = TaskState::kPending;
  }
  return id;
}

uint32_t LookupState::StartByAddr(uint32_t hwnd, uint32_t msg, const in_addr& address,
                                  std::byte* buffer, int length, int wait_limit_ms) {
  int error = 0;
  LookupChannel* channel = ChannelFor(wait_limit_ms, &error);
  if (!channel) {
    WSASetLastError(error);
    return 0;
  }
  uint32_t id = NewTask(hwnd, msg, buffer, length);
  channel->GetHostByAddr(id, address);
  auto it = tasks_.find(id);
  if (it != tasks_.end() && it->second.state == TaskState::kSubmitting) {
    it->second.state = TaskState::kPending;
  }
  return id;
}

int LookupState::Cancel(uint32_t task) {
  auto it = tasks_.find(task);
  if (it == tasks_.end()) {
    WSASetLastError(kWsaEInval);
    return kCancelRequestFailed;
  }
  if (it->second.state == TaskState::kPosted) {
    WSASetLastError(kWsaEAlready);
    return kCancelRequestFailed;
  }
  // c-ares cannot drop a single query; it runs to its end and finds no task then, so
  // nothing is written or posted for it. A deferred task's id is skipped at the flush.
  tasks_.erase(it);
  return 0;
}

bool LookupState::IsPosted(uint32_t task) const {
  auto it = tasks_.find(task);
  return it != tasks_.end() && it->second.state == TaskState::kPosted;
}

void LookupState::RetireChannels() {
  for (std::unique_ptr<LookupChannel>& channel : channels_) {
    if (!channel->idle()) draining_.push_back(std::move(channel));
  }
  channels_.clear();
  configured_.reset();
}

void LookupState::ReapIdleChannels() {
  std::erase_if(draining_, [](const std::unique_ptr<LookupChannel>& c) { return c->idle(); });
  // A few schedules stay ready for the callers who use them; idle channels of the ones
  // used longest ago go, so that callers each waiting differently cannot pile them up.
  constexpr std::size_t kKeptChannels = 4;
  for (std::size_t i = 0; i < channels_.size() && channels_.size() > kKeptChannels;) {
    if (channels_[i]->idle()) {
      channels_.erase(channels_.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
}

void LookupState::CompleteForward(uint32_t task, int status, const ares_addrinfo* info,
                                  std::string_view asked_name) {
  auto it = tasks_.find(task);
  if (it == tasks_.end()) return;  // cancelled
  int error = WinsockErrorOfAresStatus(status);
  const bool ipv6 = it->second.family == NetFamily::kIPv6;
  if (error == 0 && info) {
    std::vector<std::array<std::byte, 4>> addresses;
    std::vector<std::array<std::byte, 16>> addresses6;
    for (const ares_addrinfo_node* node = info->nodes; node; node = node->ai_next) {
      if (!node->ai_addr) continue;
      if (!ipv6 && node->ai_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(node->ai_addr);
        std::array<std::byte, 4> bytes;
        std::memcpy(bytes.data(), &sin->sin_addr, 4);
        addresses.push_back(bytes);
      } else if (ipv6 && node->ai_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(node->ai_addr);
        std::array<std::byte, 16> bytes;
        std::memcpy(bytes.data(), &sin6->sin6_addr, 16);
        addresses6.push_back(bytes);
      }
    }
    // The official name ends the CNAME chain: the one target no other CNAME starts
    // from. (c-ares' own host entry takes the first target, wrong for chains.) Hosts
    // file and numeric answers carry one record without alias naming the entry.
    std::string_view canonical;
    for (const ares_addrinfo_cname* c = info->cnames; c && canonical.empty(); c = c->next) {
      if (!c->name) continue;
      bool continues = false;
      for (const ares_addrinfo_cname* d = info->cnames; d; d = d->next) {
        if (d->alias && EqualsIgnoringCase(d->alias, c->name)) continues = true;
      }
      if (!continues) canonical = c->name;
    }
    if (canonical.empty()) {
      canonical = info->name ? std::string_view(info->name) : asked_name;
    }
    // Aliases: the asked name first, then every name the chain passed through.
    std::vector<std::string_view> aliases;
    auto add_alias = [&](const char* text) {
      if (!text || EqualsIgnoringCase(text, canonical)) return;
      for (std::string_view known : aliases) {
        if (EqualsIgnoringCase(known, text)) return;
      }
      aliases.push_back(text);
    };
    add_alias(info->name);
    for (const ares_addrinfo_cname* c = info->cnames; c; c = c->next) add_alias(c->alias);
    if (ipv6 ? addresses6.empty() : addresses.empty()) {
      error = kWsaNoData;
    } else if (ipv6) {
      error = LayOutHostEntry(canonical, aliases, addresses6, it->second.buffer, it->second.length);
    } else {
      error = LayOutHostEntry(canonical, aliases, addresses, it->second.buffer, it->second.length);
    }
  } else if (error == 0) {
    error = kWsaNoData;
  }
  Finish(task, error);
}

void LookupState::CompleteReverse(uint32_t task, int status, const hostent* host) {
  auto it = tasks_.find(task);
  if (it == tasks_.end()) return;  // cancelled
  int error = WinsockErrorOfAresStatus(status);
  if (error == 0 && host && host->h_name) {
    std::string_view name = host->h_name;
    std::vector<std::string_view> aliases;
    for (char** alias = host->h_aliases; alias && *alias; ++alias) {
      // c-ares repeats the PTR name among the aliases; an alias is another name.
      if (EqualsIgnoringCase(*alias, name)) continue;
      if (std::none_of(aliases.begin(), aliases.end(),
                       [&](std::string_view known) { return EqualsIgnoringCase(known, *alias); })) {
        aliases.push_back(*alias);
      }
    }
    std::vector<std::array<std::byte, 4>> addresses;
    if (host->h_length == kHostAddressLength) {
      for (char** address = host->h_addr_list; address && *address; ++address) {
        std::array<std::byte, 4> bytes;
        std::memcpy(bytes.data(), *address, 4);
        addresses.push_back(bytes);
      }
    }
    error = LayOutHostEntry(name, aliases, addresses, it->second.buffer, it->second.length);
  } else if (error == 0) {
    error = kWsaNoData;
  }
  Finish(task, error);
}

void LookupState::Finish(uint32_t id, int error) {
  Task& task = tasks_.at(id);
  if (task.state == TaskState::kSubmitting) {
    Defer(task, id, error);
  } else {
    PostCompletion(task, id, error);
  }
}

void LookupState::Defer(Task& task, uint32_t id, int error) {
  task.state = TaskState::kDeferred;
  task.error = error;
  deferred_.push_back(id);
  if (reactor_) reactor_->SetDeadline(this, MonotonicMs());
}

void LookupState::PostCompletion(Task& task, uint32_t id, int error) {
  MessageWindow* window = MessageWindow::FromHandle(task.hwnd);
  if (!window) {
    tasks_.erase(id);
    return;
  }
  task.state = TaskState::kPosted;
  const auto lparam = static_cast<int32_t>(static_cast<uint32_t>(error) << 16);
  window->Post(task.msg, static_cast<int32_t>(id), lparam, &OnCompletionDispatched);
}

void LookupState::OnDeadline() {
  std::vector<uint32_t> due;
  due.swap(deferred_);
  for (uint32_t id : due) {
    auto it = tasks_.find(id);
    if (it == tasks_.end() || it->second.state != TaskState::kDeferred) continue;
    PostCompletion(it->second, id, it->second.error);
  }
}

void LookupState::ForgetPosted(uint32_t task) {
  auto it = tasks_.find(task);
  if (it != tasks_.end() && it->second.state == TaskState::kPosted) tasks_.erase(it);
}

// The state for look-ups on `window`, made on first use. State left from a window that
// is gone cannot touch that window's reactor; it is dropped and a fresh one made.
LookupState* StateFor(MessageWindow* window) {
  if (t_state && !t_state->BoundWindowAlive()) ResetLookupState();
  if (!t_state) {
    (void)&t_state_owner;
    t_state = new LookupState(window);
  }
  t_state->ReapIdleChannels();
  return t_state;
}

bool BufferUsable(const std::byte* buffer, int length) {
  return buffer != nullptr && reinterpret_cast<uintptr_t>(buffer) % kHostEntryAlignment == 0 &&
         length >= kMinHostEntryBufferBytes;
}

// c-ares keeps only the low 16 bits of a port ("127.0.0.1:99999" would ask port 34463),
// so every port given must be checked here: decimal, 1 to 65535.
bool PortsInRange(std::string_view servers) {
  std::size_t start = 0;
  while (start <= servers.size()) {
    std::size_t end = std::min(servers.find(',', start), servers.size());
    std::string_view entry = servers.substr(start, end - start);
    std::string_view port;
    bool has_port = false;
    if (!entry.empty() && entry.front() == '[') {  // [IPv6]:port
      std::size_t close = entry.find(']');
      if (close != std::string_view::npos && close + 1 < entry.size() && entry[close + 1] == ':') {
        has_port = true;
        port = entry.substr(close + 2);
      }
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {  // IPv4:port
      has_port = true;
      port = entry.substr(entry.find(':') + 1);
    }
    if (has_port) {
      if (port.empty() || port.size() > 5) return false;
      uint32_t value = 0;
      for (char c : port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint32_t>(c - '0');
      }
      if (value == 0 || value > 65535) return false;
    }
    start = end + 1;
  }
  return true;
}

// Whether c-ares reads `servers` as at least one server, checked on a channel of its own
// so a bad text leaves the thread's look-ups as they were.
bool ServersTextValid(const std::string& servers) {
  if (!PortsInRange(servers)) return false;
  if (AresLibraryStatus() != ARES_SUCCESS) return false;
  ares_channel probe = nullptr;
  ares_options options{};
  char lookups[] = "b";
  options.lookups = lookups;
  if (ares_init_options(&probe, &options, ARES_OPT_LOOKUPS) != ARES_SUCCESS) return false;
  bool valid = false;
  if (ares_set_servers_ports_csv(probe, servers.c_str()) == ARES_SUCCESS) {
    ares_addr_port_node* list = nullptr;
    if (ares_get_servers_ports(probe, &list) == ARES_SUCCESS) {
      valid = list != nullptr;
      ares_free_data(list);
    }
  }
  ares_destroy(probe);
  return valid;
}

}  // namespace

uint32_t AsyncGetHostByName(uint32_t hwnd, uint32_t msg, std::string_view name, std::byte* buffer,
                            int length, int wait_limit_ms, NetFamily family) {
  MessageWindow* window = MessageWindow::FromHandle(hwnd);
  if (!window) {
    WSASetLastError(kWsaNotInitialised);
    return 0;
  }
  if (!BufferUsable(buffer, length)) {
    WSASetLastError(kWsaEFault);
    return 0;
  }
  return StateFor(window)->StartByName(hwnd, msg, name, buffer, length, wait_limit_ms, family);
}

uint32_t AsyncGetHostByAddr(uint32_t hwnd, uint32_t msg, const std::byte* address,
                            int address_length, int family, std::byte* buffer, int length,
                            int wait_limit_ms) {
  MessageWindow* window = MessageWindow::FromHandle(hwnd);
  if (!window) {
    WSASetLastError(kWsaNotInitialised);
    return 0;
  }
  if (family != kHostAddressFamilyInet) {
    WSASetLastError(kWsaEAfNoSupport);
    return 0;
  }
  if (address_length != kHostAddressLength) {
    WSASetLastError(kWsaEInval);
    return 0;
  }
  if (!address || !BufferUsable(buffer, length)) {
    WSASetLastError(kWsaEFault);
    return 0;
  }
  in_addr in{};
  std::memcpy(&in, address, sizeof in);
  return StateFor(window)->StartByAddr(hwnd, msg, in, buffer, length, wait_limit_ms);
}

int CancelAsyncRequest(uint32_t task) {
  if (!t_state) {
    WSASetLastError(kWsaEInval);
    return kCancelRequestFailed;
  }
  return t_state->Cancel(task);
}

bool IsAsyncCompletionPosted(uint32_t task) { return t_state && t_state->IsPosted(task); }

int SetLookupServersForThread(std::string_view servers) {
  if (servers.find('\0') != std::string_view::npos) return kWsaEInval;
  std::string text(servers);
  if (text == t_settings.servers) return 0;
  if (!text.empty() && !ServersTextValid(text)) return kWsaEInval;
  t_settings.servers = std::move(text);
  if (t_state) {
    if (t_state->BoundWindowAlive()) {
      t_state->RetireChannels();
    } else {
      ResetLookupState();
    }
  }
  return 0;
}

void ShutdownLookupsForThread() { ResetLookupState(); }

namespace {

void ResetLookupState() {
  // Taken out first, so completion callbacks run by the destruction find no state.
  LookupState* state = t_state;
  t_state = nullptr;
  delete state;
}

}  // namespace

void SetLookupRetryForTesting(int timeout_ms, int tries) {
  if (timeout_ms == t_settings.timeout_ms && tries == t_settings.tries) return;
  t_settings.timeout_ms = timeout_ms;
  t_settings.tries = tries;
  if (t_state) {
    if (t_state->BoundWindowAlive()) {
      t_state->RetireChannels();
    } else {
      ResetLookupState();
    }
  }
}

void SetNextTaskIdForTesting(uint32_t task) {
  t_settings.next_task_id = (task == 0 || task > kMaxTaskId) ? 1 : task;
}

}  // namespace KorvexLib
