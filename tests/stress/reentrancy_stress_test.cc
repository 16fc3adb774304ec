// Randomized re-entrancy stress: thousands of short seeded scenarios on loopback. Library
// sockets connect to stream peers directly, by name through the suite's dnsmasq and
// through a real SOCKS5 proxy (microsocks), open UDP sockets, listen and adopt; resolvers
// look names up. From inside every kind of event, handlers call back into the library
// at random: close, open elsewhere, release the last reference, DoEvents, send, get,
// cancel or start a look-up, change a property, switch the event sink, send a tick.
// Each scenario then checks that nothing was left behind and that no byte or event went
// wrong (see CheckScenarioEnd and the per-event checks).
//
// Environment: KORVEX_STRESS_SEED=N replays the one scenario N (KORVEX_STRESS_TRACE=1
// prints its steps); KORVEX_STRESS_FIRST_SEED and KORVEX_STRESS_SCENARIOS choose a run;
// KORVEX_STRESS_SECONDS ends a run early once that much time has passed (default 60, 0:
// no limit);
// KORVEX_STRESS_MAX_FAILURES (5) stops it after that many failing seeds. The seed fixes every choice of the driver and of its peers; how the
// kernel splits the bytes between reads does not follow it, so a replay can take another
// path where that matters.
#include <dirent.h>
#include <gtest/gtest.h>
#include <korvex/korvex.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/memory.h"
#include "platform/message_window.h"
#include "platform/net.h"
#include "platform/object_table.h"
#include "runtime/handle_registry.h"
#include "runtime/library.h"
#include "stress/stress_peers.h"
#include "support/dnsmasq_server.h"
#include "support/proxies.h"
#include "support/socket_fixture.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
// GCC announces AddressSanitizer with __SANITIZE_ADDRESS__ and Clang answers through
// __has_feature, so both are asked. The macro only decides whether InstallCrashReport registers
// the sanitizer's death callback.
#define KORVEX_STRESS_HAVE_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/common_interface_defs.h>
#define KORVEX_STRESS_HAVE_SANITIZER 1
#endif
#endif

namespace KorvexLib {
namespace {

using stress::DatagramPeer;
using stress::Rng;
using stress::StreamEnd;
using stress::StreamPeer;
using stress::StreamPlan;
using stress::StreamServer;

// --- run options --------------------------------------------------------------------

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  // An unset or empty variable gives the fallback. Otherwise strtoull's base 0 picks the notation
  // from the text: "16" and "0x10" both read as 16, "010" reads as 8, and text with no number in
  // front reads as 0, not as the fallback.
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::strtoull(text, nullptr, 0);
}

// Which seeds to run and when to stop. Scenario number i of a run uses the seed first_seed + i, so
// first_seed 50 with 3 scenarios runs 50, 51 and 52.
struct RunOptions {
  uint64_t first_seed = 1;
  uint64_t scenarios = 0;
  uint64_t seconds = 0;  // 0: no limit
  bool trace = false;
  bool replay = false;
  std::size_t max_failures = 5;
};

// KORVEX_STRESS_SEED wins over the variables that choose a range. The defaults come from the test
// that calls this, so each test can have a range of its own.
RunOptions ReadRunOptions(uint64_t default_first_seed, uint64_t default_scenarios,
                          uint64_t default_seconds) {
  RunOptions o;
  o.trace = EnvNumber("KORVEX_STRESS_TRACE", 0) != 0;
  o.max_failures = static_cast<std::size_t>(EnvNumber("KORVEX_STRESS_MAX_FAILURES", 5));
  if (const char* seed = std::getenv("KORVEX_STRESS_SEED"); seed != nullptr && *seed != '\0') {
    o.first_seed = std::strtoull(seed, nullptr, 0);
    // A replay returns before the time budget is read, so `seconds` stays 0 and the one scenario
    // runs without a limit.
    o.scenarios = 1;
    o.replay = true;
    return o;
  }
  o.first_seed = EnvNumber("KORVEX_STRESS_FIRST_SEED", default_first_seed);
  o.scenarios = EnvNumber("KORVEX_STRESS_SCENARIOS", default_scenarios);
  o.seconds = EnvNumber("KORVEX_STRESS_SECONDS", default_seconds);
  return o;
}

// --- what a crash leaves: the seed ---------------------------------------------------

// Written before each scenario, read by the crash report, so a scenario that brings the
// process down (a sanitizer report, an assertion) still names its seed.
char g_current_seed_line[96] = "";

// Runs inside signal handlers and the sanitizer's death callback, where stdio and allocation may
// be in a broken state, so it hands a ready-made line to write(2) and formats nothing. With no
// scenario running the line is empty and nothing is printed.
void WriteSeedLine() {
  if (g_current_seed_line[0] != '\0') {
    ssize_t ignored = write(2, g_current_seed_line, strlen(g_current_seed_line));
    (void)ignored;
  }
}

// After the seed is out, the default action is put back and the signal raised again, so the
// process still ends by that signal and whoever started it sees the real cause. Without the reset,
// the raise would only lead back here.
void OnFatalSignal(int signal_number) {
  WriteSeedLine();
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

// SetUp calls this before each test, but the handlers belong to the process, so only the first
// call does anything.
void InstallCrashReport() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  ::signal(SIGABRT, OnFatalSignal);
  ::signal(SIGSEGV, OnFatalSignal);
  ::signal(SIGBUS, OnFatalSignal);
#if defined(KORVEX_STRESS_HAVE_SANITIZER)
  // A sanitizer report ends the process through the sanitizer's own runtime, which calls this just
  // before it does so.
  __sanitizer_set_death_callback(WriteSeedLine);
#endif
}

// --- resources a scenario must give back -----------------------------------------------

std::set<std::string> WindowKeys() {
  // Keeps the names of the window's properties and drops their values: CheckScenarioEnd asks only
  // whether a new name appeared, not whether a value changed.
  std::set<std::string> keys;
  for (const auto& [key, value] : Window().PropsForTesting()) keys.insert(key);
  return keys;
}

// Socket inodes that belong to the resolver's channel (UDP or TCP to dnsmasq's port):
// c-ares keeps those open across look-ups at its own discretion.
std::set<std::string> ResolverSocketInodes(uint16_t dns_port) {
  // The kernel's tables print an address as hex IP, colon, four hex digits of port, so the port is
  // put in that form first: 53 becomes "0035" and 5353 becomes "14E9".
  std::set<std::string> inodes;
  char port_hex[8];
  std::snprintf(port_hex, sizeof port_hex, "%04X", dns_port);
  for (const char* table : {"/proc/net/udp", "/proc/net/tcp"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // heading
    for (int row = 0; row < 100000 && std::getline(in, line); ++row) {
      // The names follow the table's columns up to the inode, the tenth. The queue pair and the
      // timer pair are each joined by a colon without a space, so each reads as one field.
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >>
          inode;
      // Only the remote end is compared, which picks sockets that talk to the DNS server and not
      // one that is bound to its port. The tables cover the whole network namespace;
      // OpenDescriptors later matches the inodes against this process's own descriptors.
      if (remote.size() > 5 && remote.substr(remote.size() - 4) == port_hex) inodes.insert(inode);
    }
  }
  return inodes;
}

// The descriptors of this process, with the resolver's own sockets left out.
std::multiset<std::string> OpenDescriptors(uint16_t dns_port) {
  // Descriptor numbers are reused, so they are not compared. Each descriptor is reduced to a kind
  // and the kinds are counted: two sockets, a pipe and an epoll instance give "socket" twice, "fd"
  // once and "anon_inode:[eventpoll]" once. A leak of any kind then changes the multiset.
  std::set<std::string> resolver = ResolverSocketInodes(dns_port);
  std::multiset<std::string> kinds;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return kinds;
  // Reading the directory takes a descriptor itself, which shows up in the listing and has to be
  // left out of the count.
  const int own = dirfd(dir);
  for (int i = 0; i < 4096; ++i) {
    dirent* entry = readdir(dir);
    if (entry == nullptr) break;
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd == own) continue;
    char target[256];
    std::string path = std::string("/proc/self/fd/") + entry->d_name;
    // readlink writes no terminating zero, so one byte of the array is held back for the one added
    // below. An entry whose link cannot be read is left out.
    ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n < 0) continue;
    target[n] = '\0';
    std::string text(target);
    if (text.rfind("socket:[", 0) == 0) {
      // Cuts the inode out of the link text. "socket:[12345]" has 14 characters; from offset 8, 14
      // - 9 = 5 characters are "12345".
      std::string inode = text.substr(8, text.size() - 9);
      if (resolver.count(inode) != 0) continue;
      kinds.insert("socket");
    } else {
      kinds.insert(text.rfind("anon_inode:", 0) == 0 ? text : std::string("fd"));
    }
  }
  closedir(dir);
  return kinds;
}

// --- the suite's real peers -------------------------------------------------------------

struct Environment {
  // Members are destroyed in reverse order, so the proxy goes before the DNS server.
  std::unique_ptr<DnsmasqServer> dns;
  std::unique_ptr<SocksProxy> proxy;
  std::string error;
};

// Started once for the suite and stopped after it (the servers go with their objects).
std::unique_ptr<Environment>& EnvironmentSlot() {
  static std::unique_ptr<Environment> env;
  return env;
}

void StartEnvironment() {
  // A failure to start is not reported here: the reason stays in `error` and the object left null
  // is what each test's SetUp asserts on. Without the DNS server the proxy is not tried at all.
  auto e = std::make_unique<Environment>();
  DnsmasqConfig config;
  // These are the names the scenarios count on: two that lead to loopback and one that resolves to
  // 0.0.0.0. "missing.test" and "nowhere.invalid" are left out on purpose, and EvNotify fails when
  // either is reported as found.
  config.hosts_lines = {"127.0.0.1 peer.test proxy.test", "0.0.0.0 blocked.test"};
  e->dns = DnsmasqServer::Start(config, &e->error);
  if (e->dns) {
    SocksProxy::Options options;
    options.kind = SocksProxy::Kind::kMicrosocks;
    e->proxy = SocksProxy::Start(options, &e->error);
  }
  EnvironmentSlot() = std::move(e);
}

// Valid only between StartEnvironment and the suite's teardown, because the slot is empty before
// and after.
Environment& SharedEnvironment() { return *EnvironmentSlot(); }

// --- the scenario -----------------------------------------------------------------------

enum Route { kOwnEvents = 0, kObjectSink = 1, kPlainSink = 2 };
// The array follows the numbering of Route, so a new route needs its name at the same position.
const char* RouteName(int r) {
  static const char* const names[] = {"own", "object-sink", "plain-sink"};
  return names[r];
}

// One connection of a library socket, from its SocketChanged (or adoption) to its close.
struct Conn {
  // Its position in SocketRec::conns. Chunks, datagram targets and closed_in_progress refer to a
  // connection by this number.
  int index = 0;
  bool udp = false;
  bool via_socks = false;
  // The platform handle the connection started with. After the drain it tells whether the socket
  // still has this connection or has moved on.
  int32_t handle = -1;
  int local_port = 0;
  // TCP: the stream as it arrived.
  std::string header;
  // 0 means no known stream: the header is not complete yet, or the bytes were already found
  // wrong. The later checks skip such a connection, so one fault does not cause a row of them.
  uint32_t stream = 0;
  uint32_t length = 0;
  bool header_done = false;
  // Payload bytes received and found right so far, without the header; also the position of the
  // next byte to compare.
  uint64_t payload = 0;
  // What wsSend reported as sent, in order.
  std::string sent;
  // This and error_seen excuse a connection from having delivered everything that was sent, since
  // after a failure the tail may be lost. Bytes that do arrive at the peer must still be the right
  // ones.
  bool send_failed = false;
  bool error_seen = false;
  bool closed = false;
  bool remote_graceful = false;
  bool opened = false;
  bool udp_listener = false;  // a UDP wsBindListen: its first datagram opens it
  // Set once EndedWithoutClosed has complained, because several places call it for the same
  // connection.
  bool ended_reported = false;
  // UDP: per stream, the next sequence number that may come, and how many came.
  std::map<uint32_t, uint32_t> next_seq;
  std::map<uint32_t, uint32_t> got;
};

// Bytes of one DataRead still expected in the receive buffer, marked with their connection so that
// a close drops its own bytes and leaves those of a newer connection.
struct Chunk {
  int conn = 0;
  std::string bytes;
};

// The driver's model of one library socket. It outlives the object, because the handlers hold a
// pointer to it and the checks at the end still read its connections.
struct SocketRec {
  uint32_t id = 0;
  int number = 0;
  kxSocket* raw = nullptr;  // valid while the object lives: events only come then
  int slot = -1;            // -1 once the scenario let go of it
  Route route = kOwnEvents;
  std::vector<std::unique_ptr<Conn>> conns;
  Conn* current = nullptr;
  std::deque<Chunk> buffer;  // what the receive buffer must hold, oldest first
  std::size_t buffered = 0;
  // Set by Closed and cleared when the driver starts a call that may open the socket again. While
  // it is set, no event may come for the socket from the message loop.
  bool closed_waiting_reopen = false;
  // Counts the wsAccept calls now running on the socket. It is a count and not a flag because a
  // handler inside one adoption can start another on the same socket.
  int adopting = 0;
  int listen_port = 0;                  // TCP port its wsBindListen reported
  int closing_events = 0;               // its StateChanged to Closing or Closed being delivered
  std::vector<int> closed_in_progress;  // connections whose Closed is being delivered
};

// What the driver expects of one look-up. A request starts pending and stops being so when it is
// notified, cancelled or replaced; a notification after that is a failure.
struct LookupRequest {
  int resolver = 0;
  int target = 0;
  std::u16string host;
  bool pending = true;  // may still be notified
  bool notified = false;
  bool must_complete = false;
  bool in_call = false;  // its DNS call is still running: nested cancels come before it
  bool raced = false;    // another request of its resolver came while its DNS call ran
  int32_t next_tag_when_notified = 0;  // requests made from its notification on are newer
};

// One level of what is now on the stack: a call the driver made on an object, a stretch in which
// the message loop runs, or an event handler. `reopen` marks calls that may give the socket a new
// connection.
struct Frame {
  enum Kind { kCall, kLoop, kEvent } kind;
  uint32_t object;
  bool reopen;
};

class Scenario;

// A sink that is a library object (the library finds it by id).
class ObjectSink final : public kxSocketEvent {
 public:
  explicit ObjectSink(Scenario* s) : scenario_(s) {}
  void Opened(const std::u16string& a, int32_t b, const std::u16string& c, int32_t d,
              VariantBool e) override;
  void Closed(const std::u16string& a, int32_t b, VariantBool c, VariantBool d,
              VariantBool e) override;
  void Error(int32_t a, const std::u16string& b) override;
  void AcceptConnection(const std::u16string& a, int32_t b, int32_t c) override;
  void DNSLookUpStarted(const std::u16string& a, VariantBool b) override;
  void DNSLookUpDone(const std::u16string& a, VariantBool b, const std::u16string& c, VariantBool d,
                     int32_t e, const std::u16string& f) override;
  void StateChanged(kxSocketState a) override;
  void SocketChanged(int32_t a, int32_t b) override;
  void DataRead(int32_t a, kxSocketReadDataEnum b, intptr_t c, SafeArray& d,
                VariantBool e) override;
  void Binded(int32_t a, VariantBool b) override;
  void thiskxSocket(kxSocket* ido) override;

 private:
  Scenario* scenario_;
  // The id from the last thiskxSocket, until the callback it belongs to takes it; 0 when nothing
  // is announced.
  uint32_t announced_ = 0;
};

// A sink that is a plain C++ object of the client.
class PlainSink final : public _kxSocketEvent {
 public:
  explicit PlainSink(Scenario* s) : scenario_(s) {}
  virtual ~PlainSink() = default;
  void Opened(const std::u16string& a, int32_t b, const std::u16string& c, int32_t d,
              VariantBool e) override;
  void Closed(const std::u16string& a, int32_t b, VariantBool c, VariantBool d,
              VariantBool e) override;
  void Error(int32_t a, const std::u16string& b) override;
  void AcceptConnection(const std::u16string& a, int32_t b, int32_t c) override;
  void DNSLookUpStarted(const std::u16string& a, VariantBool b) override;
  void DNSLookUpDone(const std::u16string& a, VariantBool b, const std::u16string& c, VariantBool d,
                     int32_t e, const std::u16string& f) override;
  void StateChanged(kxSocketState a) override;
  void SocketChanged(int32_t a, int32_t b) override;
  void DataRead(int32_t a, kxSocketReadDataEnum b, intptr_t c, SafeArray& d,
                VariantBool e) override;
  void Binded(int32_t a, VariantBool b) override;
  void thiskxSocket(kxSocket* ido) override;

 private:
  Scenario* scenario_;
  uint32_t announced_ = 0;
};

// A look-up target; a library object, as a client's would be.
class LookupTarget final : public LibraryObject, public _kxDNSNotify {
 public:
  // The index lets EvNotify check that the notification came to the target the request named.
  LookupTarget(Scenario* s, int index) : scenario_(s), index_(index) {}
  void DNSNotify(int32_t TaskHandle, const std::u16string& HostPassed, const std::u16string& HostIP,
                 const std::u16string& HostName, const std::u16string& HostAlias,
                 VariantBool AbortedTask, VariantBool Error, int32_t ErrorCode,
                 const std::u16string& ErrorCodeMessage, int32_t TimeTaken, int32_t hTag) override;

 private:
  Scenario* scenario_;
  int index_;
};

constexpr int kSlots = 5;
constexpr int kResolvers = 2;
constexpr int kTargets = 2;
constexpr int kServers = 2;
// Two limits keep a scenario finite. Handlers stop acting when more than kMaxDepth events are
// nested, and stop for good after kMaxActions actions; Run uses the second to silence them before
// the drain.
constexpr int kMaxDepth = 6;
constexpr int kMaxActions = 600;
constexpr int kActiveRounds = 120;
constexpr uint64_t kActiveLimitMs = 1500;
constexpr uint64_t kDrainLimitMs = 3000;

class Scenario {
 public:
  Scenario(uint64_t seed, bool trace, Environment& env)
      : seed_(seed), rng_(seed), trace_(trace), env_(env) {}

  // Runs the scenario; the violations found, empty when it passed.
  std::vector<std::string> Run();
  // The steps around the first violation (or the last steps).
  std::vector<std::string> trace_tail() const {
    long end =
        first_violation_ >= 0 ? first_violation_ + 15 : static_cast<long>(trace_lines_.size());
    end = std::min<long>(end, static_cast<long>(trace_lines_.size()));
    long begin = std::max<long>(0, end - 150);
    return {trace_lines_.begin() + begin, trace_lines_.begin() + end};
  }

  // Event entry points (from the sinks and the sockets' own handlers).
  SocketRec* Announced(uint32_t id);
  void EvOpened(SocketRec* r, Route via, int32_t remote_port, int32_t local_port,
                VariantBool from_listen);
  void EvClosed(SocketRec* r, Route via, VariantBool remote, VariantBool grace, VariantBool kept);
  void EvError(SocketRec* r, Route via, int32_t code, const std::u16string& text);
  void EvAccept(SocketRec* r, Route via, int32_t remote_port, int32_t socket_id);
  void EvLookUpStarted(SocketRec* r, Route via);
  void EvLookUpDone(SocketRec* r, Route via, VariantBool error);
  void EvState(SocketRec* r, Route via, kxSocketState state);
  void EvSocketChanged(SocketRec* r, Route via, int32_t handle, int32_t self);
  void EvDataRead(SocketRec* r, Route via, int32_t length, kxSocketReadDataEnum buffered,
                  intptr_t pointer, SafeArray& data, VariantBool oob);
  void EvBinded(SocketRec* r, Route via, int32_t port, VariantBool remote);
  void EvNotify(int target, int32_t task, const std::u16string& passed, VariantBool error,
                int32_t code, int32_t tag);
  void Unannounced(const char* sink) {
    Fail(std::string("a callback on the ") + sink + " came without thiskxSocket");
  }

 private:
  // Setting up and taking down.
  void Start();
  void ServicePeers();
  void AdoptServerConnection(int fd);
  StreamPlan RandomPlan();
  void ReleaseEverything();
  void CheckScenarioEnd();
  void CheckSocketsAfterDrain();
  void CheckSendsAfterRelease();
  bool DrainQuiet() const;

  // Actions.
  void MaybeAct(SocketRec* from);
  void Act(SocketRec* from);
  SocketRec* PickSocket(SocketRec* from, Ref<kxSocket>* hold);
  int FreeSlot() const;
  SocketRec* NewSocket(int slot);
  void OpenSomewhere(SocketRec& r, kxSocket& s);
  void SendSomething(SocketRec& r, kxSocket& s);
  void GetSomething(SocketRec& r, kxSocket& s);
  void ChangeProperty(SocketRec& r, kxSocket& s);
  void SwitchSink(SocketRec& r, kxSocket& s);
  void StartLookup();
  void CancelLookup();
  void ReleaseSlot(int slot);
  void BindListen(SocketRec& r, kxSocket& s);
  void Adopt(SocketRec& listener, int32_t socket_id);
  void ConnectToListener();
  void StartDatagrams();
  void PumpRound(int wait_ms);

  // Frames of the driver's own calls, for telling an event the client caused from one
  // the loop delivered.
  template <typename F>
  auto CallOn(SocketRec& r, bool reopen, F&& f) {
    // The frame stays on the stack for the whole call, so the events raised inside it can be told
    // from those the loop delivers. The guard takes it off after the result is computed, whatever
    // way `f` returns.
    frames_.push_back({Frame::kCall, r.id, reopen});
    // Cleared before the call, because the new connection's events can already arrive from inside
    // it.
    if (reopen) r.closed_waiting_reopen = false;
    struct Pop {
      std::vector<Frame>& f;
      ~Pop() { f.pop_back(); }
    } pop{frames_};
    return f();
  }
  template <typename F>
  void InLoop(F&& f) {
    // Object 0 matches no socket here, so events raised under this frame count as delivered by the
    // loop for whichever socket they name.
    frames_.push_back({Frame::kLoop, 0, false});
    f();
    frames_.pop_back();
  }
  bool FromLoop(const SocketRec& r) const;
  bool ReopenOnStack(const SocketRec& r) const;
  int EventDepth() const;

  // Event bookkeeping shared by all events.
  bool Enter(SocketRec* r, Route via, const std::string& what);
  void TakeStreamBytes(SocketRec& r, Conn& c, const std::string& bytes);
  void TakeDatagram(SocketRec& r, Conn& c, const std::string& bytes);
  void CheckBuffer(SocketRec& r, kxSocket& s, const char* where);
  void DropClosedChunks(SocketRec& r, int conn);
  Conn& NewConn(SocketRec& r);
  void EndedWithoutClosed(SocketRec& r);

  void Trace(const std::string& line);
  void Fail(const std::string& what);
  std::string Name(const SocketRec& r) const { return "s" + std::to_string(r.number); }

  uint64_t seed_;
  Rng rng_;
  bool trace_;
  Environment& env_;
  std::vector<std::string> failures_;
  std::vector<std::string> trace_lines_;
  long first_violation_ = -1;
  // The driver's own view of the call stack, innermost last. Each push needs its pop, or FromLoop
  // and ReopenOnStack would judge later events wrongly.
  std::vector<Frame> frames_;
  int actions_ = 0;
  int socket_numbers_ = 0;
  // Starts at 1 because stream 0 means "none" in Conn. TCP and datagram streams draw from the same
  // numbers.
  uint32_t next_stream_ = 1;
  // Tags only grow, so comparing two of them tells which request was made first. StartLookup
  // relies on that.
  int32_t next_tag_ = 1000;

  // Peers.
  std::vector<std::unique_ptr<StreamServer>> servers_;
  std::unique_ptr<DatagramPeer> udp_;
  // Peers stay here after their connection has ended, because CheckSendsAfterRelease still
  // compares what they received.
  std::map<uint32_t, std::unique_ptr<StreamPeer>> streams_;  // by stream id
  // Ports nobody answers on: a destination that refuses, a proxy that is not there.
  std::unique_ptr<stress::ClosedPort> unused_port_;
  std::unique_ptr<stress::ClosedPort> dead_proxy_port_;
  // Datagram streams: which connection each was aimed at.
  struct DatagramTarget {
    uint32_t socket = 0;
    int conn = 0;
    int port = 0;
  };
  std::map<uint32_t, DatagramTarget> datagram_targets_;

  // Library objects.
  Ref<kxSocket> slots_[kSlots];
  // Each record is held by pointer, so the SocketRec* captured in the handlers stays valid while
  // the map grows.
  std::map<uint32_t, std::unique_ptr<SocketRec>> sockets_;  // by object id, never removed
  Ref<ObjectSink> object_sink_;
  std::unique_ptr<PlainSink> plain_sink_;
  Ref<kxDNS> resolvers_[kResolvers];
  Ref<LookupTarget> targets_[kTargets];
  std::map<int32_t, LookupRequest> lookups_;  // by hTag

  // Baselines.
  std::set<std::string> keys_before_;
  std::size_t blocks_before_ = 0;
  std::size_t objects_before_ = 0;
  std::size_t timers_before_ = 0;
  std::multiset<std::string> fds_before_;
  uint64_t last_activity_ms_ = 0;
};

// --- sinks ------------------------------------------------------------------------------

#define KX_SINK_EVENTS(Class, Via)                                                                \
  void Class::thiskxSocket(kxSocket* ido) { announced_ = ido != nullptr ? ido->object_id() : 0; } \
  void Class::Opened(const std::u16string&, int32_t b, const std::u16string&, int32_t d,          \
                     VariantBool e) {                                                             \
    scenario_->EvOpened(Take(#Class), Via, b, d, e);                                              \
  }                                                                                               \
  void Class::Closed(const std::u16string&, int32_t, VariantBool c, VariantBool d,                \
                     VariantBool e) {                                                             \
    scenario_->EvClosed(Take(#Class), Via, c, d, e);                                              \
  }                                                                                               \
  void Class::Error(int32_t a, const std::u16string& b) {                                         \
    scenario_->EvError(Take(#Class), Via, a, b);                                                  \
  }                                                                                               \
  void Class::AcceptConnection(const std::u16string&, int32_t b, int32_t c) {                     \
    scenario_->EvAccept(Take(#Class), Via, b, c);                                                 \
  }                                                                                               \
  void Class::DNSLookUpStarted(const std::u16string&, VariantBool) {                              \
    scenario_->EvLookUpStarted(Take(#Class), Via);                                                \
  }                                                                                               \
  void Class::DNSLookUpDone(const std::u16string&, VariantBool, const std::u16string&,            \
                            VariantBool d, int32_t, const std::u16string&) {                      \
    scenario_->EvLookUpDone(Take(#Class), Via, d);                                                \
  }                                                                                               \
  void Class::StateChanged(kxSocketState a) { scenario_->EvState(Take(#Class), Via, a); }         \
  void Class::SocketChanged(int32_t a, int32_t b) {                                               \
    scenario_->EvSocketChanged(Take(#Class), Via, a, b);                                          \
  }                                                                                               \
  void Class::DataRead(int32_t a, kxSocketReadDataEnum b, intptr_t c, SafeArray& d,               \
                       VariantBool e) {                                                           \
    scenario_->EvDataRead(Take(#Class), Via, a, b, c, d, e);                                      \
  }                                                                                               \
  void Class::Binded(int32_t a, VariantBool b) { scenario_->EvBinded(Take(#Class), Via, a, b); }

// Every callback but thiskxSocket must follow one; each announcement serves one callback.
#define Take(sink) TakeAnnounced(scenario_, announced_, sink)
// The id is cleared before the callback is handled, because a handler can cause further events on
// this same sink, each with its own announcement. The null returned after a missing announcement
// makes Enter drop the event, as the failure is already recorded.
SocketRec* TakeAnnounced(Scenario* s, uint32_t& announced, const char* sink) {
  uint32_t id = announced;
  announced = 0;
  if (id == 0) {
    s->Unannounced(sink);
    return nullptr;
  }
  return s->Announced(id);
}
// Take need only be defined by here and not before KX_SINK_EVENTS, because the body of a macro is
// expanded where it is used.
KX_SINK_EVENTS(ObjectSink, kObjectSink)
KX_SINK_EVENTS(PlainSink, kPlainSink)
#undef Take
#undef KX_SINK_EVENTS

void LookupTarget::DNSNotify(int32_t TaskHandle, const std::u16string& HostPassed,
                             const std::u16string&, const std::u16string&, const std::u16string&,
                             VariantBool, VariantBool Error, int32_t ErrorCode,
                             const std::u16string&, int32_t, int32_t hTag) {
  // The address and the names found are not passed on; the checks rest on the tag, the host as
  // passed, the target and the error.
  scenario_->EvNotify(index_, TaskHandle, HostPassed, Error, ErrorCode, hTag);
}

// --- bookkeeping ------------------------------------------------------------------------

void Scenario::Trace(const std::string& line) {
  // Two spaces for each frame, so a line traced under a loop, an event and a call is indented by
  // six and the nesting can be read from the trace.
  std::string indented = std::string(2 * frames_.size(), ' ') + line;
  if (trace_) std::fprintf(stderr, "  %s\n", indented.c_str());
  // Taken before the line is stored, so it is the index the violation itself is about to get.
  if (first_violation_ < 0 && line.rfind("VIOLATION", 0) == 0) {
    first_violation_ = static_cast<long>(trace_lines_.size());
  }
  // The cap bounds the memory of a runaway scenario. Run also watches this list's size during the
  // drain: a new line means that something still happens.
  if (trace_lines_.size() < 200000) trace_lines_.push_back(std::move(indented));
}

// A violation does not stop the scenario: it runs on so that later checks can add to the picture,
// and the first 20 texts are kept.
void Scenario::Fail(const std::string& what) {
  Trace("VIOLATION " + what);
  if (failures_.size() < 20) failures_.push_back(what);
}

SocketRec* Scenario::Announced(uint32_t id) {
  // Records are not removed, so the id of a socket already released is still found. A miss means
  // an id that NewSocket did not create.
  auto it = sockets_.find(id);
  if (it == sockets_.end()) {
    Fail("thiskxSocket named an object the scenario never made");
    return nullptr;
  }
  return it->second.get();
}

// The innermost call or loop decides, with event frames skipped. Under loop, event of s1, wsClose
// on s1, an event is the client's own doing for s1 and gives false, while for s2 it gives true. An
// empty stack counts as the loop.
bool Scenario::FromLoop(const SocketRec& r) const {
  for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
    if (it->kind == Frame::kEvent) continue;
    return it->kind == Frame::kLoop || it->object != r.id;
  }
  return true;
}

// Looks at the whole stack, not only the innermost frame, because a Closed may come from several
// levels inside the wsOpen that replaces the connection.
bool Scenario::ReopenOnStack(const SocketRec& r) const {
  for (const Frame& f : frames_) {
    if (f.kind == Frame::kCall && f.object == r.id && f.reopen) return true;
  }
  return false;
}

// Counts handlers only. Calls and loops between them do not use up the depth that MaybeAct allows.
int Scenario::EventDepth() const {
  int depth = 0;
  for (const Frame& f : frames_) depth += f.kind == Frame::kEvent ? 1 : 0;
  return depth;
}

// A connection that reported Opened ends with Closed, whatever ends it.
void Scenario::EndedWithoutClosed(SocketRec& r) {
  // A connection that did not get as far as Opened may end without a Closed, so only an opened one
  // is held to it.
  Conn* c = r.current;
  if (c != nullptr && c->opened && !c->closed && !c->ended_reported) {
    c->ended_reported = true;
    Fail(Name(r) + " connection " + std::to_string(c->index) +
         " reported Opened and ended (or was replaced) without Closed");
  }
}

Conn& Scenario::NewConn(SocketRec& r) {
  // Each connection is allocated on its own, so a Conn* kept across nested events still points to
  // it after `conns` has grown. The index is the size before the push, so the first connection is
  // 0.
  auto c = std::make_unique<Conn>();
  c->index = static_cast<int>(r.conns.size());
  r.conns.push_back(std::move(c));
  r.current = r.conns.back().get();
  return *r.current;
}

// Common to every event: it names a socket of ours, comes the way its sink was set, and
// never comes for a socket whose connection ended until the client opened it again.
bool Scenario::Enter(SocketRec* r, Route via, const std::string& what) {
  // The sink has already recorded the failure when the record is null. The caller returns without
  // pushing a frame.
  if (r == nullptr) return false;
  Trace(Name(*r) + " " + what + (via != kOwnEvents ? std::string(" via ") + RouteName(via) : ""));
  // The route changes only through SwitchSink, and only while the socket has no handle, so an
  // event on another route went to a sink that is not the one set.
  if (r->route != via) {
    Fail(Name(*r) + " " + what + " came through the " + RouteName(via) + ", its sink is the " +
         RouteName(r->route));
  }
  // Only events from the loop are judged. A call the client makes on the ended socket itself, such
  // as wsClose inside Closed, may still raise events.
  if (r->closed_waiting_reopen && FromLoop(*r)) {
    Fail(Name(*r) + " " + what + " arrived after its Closed without a new open");
  }
  return true;
}

void Scenario::CheckBuffer(SocketRec& r, kxSocket& s, const char* where) {
  // `buffered` is the sum of the chunks' sizes. The library's count has to match it exactly, so a
  // byte lost and a byte kept too long both show.
  if (s.BufferExists() != static_cast<int32_t>(r.buffered)) {
    Fail(Name(r) + " BufferExists " + std::to_string(s.BufferExists()) + " where " +
         std::to_string(r.buffered) + " bytes were buffered and not taken (" + where + ")");
    // Follow the library from here, so one fault is reported once.
    r.buffer.clear();
    r.buffered = 0;
  }
}

// With 100 bytes of connection 0 and 40 of connection 1 buffered, dropping connection 0 leaves the
// 40. The total is reduced before the erase, while the chunk's size can still be read.
void Scenario::DropClosedChunks(SocketRec& r, int conn) {
  for (auto it = r.buffer.begin(); it != r.buffer.end();) {
    if (it->conn == conn) {
      r.buffered -= it->bytes.size();
      it = r.buffer.erase(it);
    } else {
      ++it;
    }
  }
}

// TCP bytes of one connection: a header, then exactly the stream's bytes in order.
void Scenario::TakeStreamBytes(SocketRec& r, Conn& c, const std::string& bytes) {
  // A read can end anywhere, even inside the header, so the part received is kept in the
  // connection. `at` carries over from the header to the payload: a read with the header's last 3
  // bytes and 5 of payload goes on at offset 3.
  std::size_t at = 0;
  while (!c.header_done && at < bytes.size()) {
    c.header.push_back(bytes[at++]);
    if (c.header.size() == stress::kStreamHeaderSize) {
      if (c.header[0] != 'K' || c.header[1] != 'S') {
        Fail(Name(r) + " connection " + std::to_string(c.index) +
             " did not start with a stream header");
        // Marks the header as done with no stream, so the rest of this connection's bytes are
        // passed over and not reported again.
        c.header_done = true;
        c.stream = 0;
        return;
      }
      // After the two letters come the stream's number at offset 2 and its length at offset 6.
      // This is how the driver learns which of its peers the connection reached.
      c.stream = stress::GetLe32(c.header, 2);
      c.length = stress::GetLe32(c.header, 6);
      c.header_done = true;
      Trace(Name(r) + " connection " + std::to_string(c.index) + " carries stream " +
            std::to_string(c.stream));
    }
  }
  if (!c.header_done || c.stream == 0) return;
  for (; at < bytes.size(); ++at) {
    if (c.payload >= c.length) {
      Fail(Name(r) + " stream " + std::to_string(c.stream) + " delivered more than its " +
           std::to_string(c.length) + " bytes");
      return;
    }
    // The expected byte follows from the stream's number and the position, so the first byte that
    // is missing, repeated, swapped or from another stream no longer fits.
    if (static_cast<uint8_t>(bytes[at]) != stress::StreamByte(c.stream, c.payload)) {
      Fail(Name(r) + " stream " + std::to_string(c.stream) + " byte " + std::to_string(c.payload) +
           " is wrong: lost, doubled or out of order");
      // Once one byte is off, the ones after it are likely off as well; forgetting the stream
      // keeps this to one report.
      c.stream = 0;
      return;
    }
    ++c.payload;
  }
}

void Scenario::TakeDatagram(SocketRec& r, Conn& c, const std::string& d) {
  // Two letters, the stream's number at offset 2 and the sequence number at offset 6 make ten
  // bytes the least a datagram can have.
  if (d.size() < 10 || d[0] != 'U' || d[1] != 'D') {
    Fail(Name(r) + " received a datagram nobody sent (" + std::to_string(d.size()) + " bytes)");
    return;
  }
  uint32_t id = stress::GetLe32(d, 2);
  uint32_t seq = stress::GetLe32(d, 6);
  // Builds the whole datagram again from its two numbers, so a change anywhere in it is noticed, a
  // cut or added tail included.
  if (stress::Datagram(id, seq) != d) {
    Fail(Name(r) + " datagram " + std::to_string(id) + "/" + std::to_string(seq) +
         " arrived changed");
    return;
  }
  auto target = datagram_targets_.find(id);
  // The ports are compared, not the sockets: a datagram aimed at a connection that has since
  // closed may reach a later one that got the same port.
  if (target == datagram_targets_.end() || target->second.port != c.local_port) {
    Fail(Name(r) + " datagram " + std::to_string(id) + " reached a socket it was not sent to");
    return;
  }
  uint32_t& next = c.next_seq[id];
  // Gaps pass here and only steps back fail. After 0, 1 and 4 the next may be 5 or more, so a 3 is
  // reported. Datagrams that did not arrive are found after the drain from `got`.
  if (seq < next) {
    Fail(Name(r) + " datagram " + std::to_string(id) + "/" + std::to_string(seq) +
         " came twice or out of order");
    return;
  }
  next = seq + 1;
  ++c.got[id];
}

// --- events -----------------------------------------------------------------------------

void Scenario::EvSocketChanged(SocketRec* r, Route via, int32_t handle, int32_t self) {
  if (!Enter(r, via, "SocketChanged " + std::to_string(handle))) return;
  frames_.push_back({Frame::kEvent, r->id, false});
  // SelfPtr has to be the key of the socket the event is about.
  if (self != InstanceKey(*r->raw))
    Fail(Name(*r) + " SocketChanged SelfPtr is not its InstanceKey");
  // Opened from inside the old connection's Closed: the old bytes go first.
  for (int old : r->closed_in_progress) DropClosedChunks(*r, old);
  // The new record is about to replace the current one, which is the last chance to see that the
  // old connection went without its Closed.
  EndedWithoutClosed(*r);
  Conn& c = NewConn(*r);
  c.handle = handle;
  // Protocol and SOCKS use are noted now, as the connection starts, because handlers may change
  // both properties later while the checks need what held for this connection.
  c.udp = r->raw->Protocol() == sck_UDP;
  c.via_socks = r->raw->UseSOCKS() != kFalse;
  ++r->closing_events;
  MaybeAct(r);
  --r->closing_events;
  frames_.pop_back();
}

void Scenario::EvOpened(SocketRec* r, Route via, int32_t remote_port, int32_t local_port,
                        VariantBool from_listen) {
  if (!Enter(r, via,
             "Opened " + std::to_string(remote_port) + " " + std::to_string(local_port) + " " +
                 BoolText(from_listen))) {
    return;
  }
  frames_.push_back({Frame::kEvent, r->id, false});
  // An adopted TCP connection gets its record here, inside the wsAccept that `adopting` counts.
  // The steps before it mirror EvSocketChanged: drop the bytes of a connection whose Closed is
  // still being delivered, then check the one replaced.
  if (r->adopting > 0 && from_listen == kTrue && r->raw->Protocol() == sck_TCP) {
    for (int old : r->closed_in_progress) DropClosedChunks(*r, old);
    EndedWithoutClosed(*r);
    Conn& c = NewConn(*r);
    c.handle = r->raw->SocketHandle();
  }
  // Set before the handlers act, so a close from inside Opened already finds a connection that
  // owes a Closed.
  if (r->current != nullptr) r->current->opened = true;
  if (r->current == nullptr || r->current->closed) {
    Fail(Name(*r) + " Opened without a connection of its own");
  } else {
    // Read from the property and not from the event's argument. StartDatagrams sends to this port
    // and TakeDatagram compares with it.
    r->current->local_port = r->raw->LocalPort();
  }
  if (remote_port < 0 || remote_port > 65535 || local_port < 0 || local_port > 65535) {
    Fail(Name(*r) + " Opened with a port outside 0..65535");
  }
  MaybeAct(r);
  frames_.pop_back();
}

void Scenario::EvClosed(SocketRec* r, Route via, VariantBool remote, VariantBool grace,
                        VariantBool kept) {
  if (!Enter(r, via, "Closed " + BoolText(remote) + " " + BoolText(grace) + " " + BoolText(kept))) {
    return;
  }
  frames_.push_back({Frame::kEvent, r->id, false});
  kxSocket& s = *r->raw;
  // The handle must be gone by the time Closed comes, so that a handler can open the socket again
  // at once.
  if (s.SocketHandle() != -1) Fail(Name(*r) + " Closed while SocketHandle is still set");
  // bKeptData has to be true exactly when bytes were left unread. It is compared before
  // CheckBuffer, which sets the model to empty when the counts differ.
  if ((kept != kFalse) != (r->buffered > 0)) {
    Fail(Name(*r) + " Closed bKeptData " + BoolText(kept) + " with " + std::to_string(r->buffered) +
         " bytes buffered");
  }
  CheckBuffer(*r, s, "in Closed");
  Conn* c = r->current;
  int closed_conn = -1;
  if (c == nullptr || c->closed) {
    Fail(Name(*r) + " Closed without an open connection");
  } else {
    // Marked closed before any handler runs, so that a DataRead or a second Closed raised from
    // inside this one is caught as having no open connection.
    c->closed = true;
    closed_conn = c->index;
    c->remote_graceful = remote == kTrue && grace == kTrue;
    // The peer ended in good order: every byte it sent must have come before this.
    if (c->remote_graceful && !c->udp) {
      // Through the proxy the closing end is the proxy, which drops what the destination
      // sent when the destination resets; directly, a FIN comes only after the header.
      if (!c->header_done && !c->via_socks) {
        Fail(Name(*r) + " connection " + std::to_string(c->index) +
             " closed by its peer in good order before the peer's first bytes arrived");
      } else if (c->stream != 0) {
        // The full length is required only when the peer meant to end by an orderly shutdown and
        // did so. A stream of 5000 bytes closed after 4980 then fails; a peer that reset or broke
        // off proves nothing about the library.
        auto peer = streams_.find(c->stream);
        if (peer != streams_.end() && peer->second->plan().end == StreamEnd::kShutdown &&
            peer->second->ended_as_planned() && c->payload != c->length) {
          Fail(Name(*r) + " stream " + std::to_string(c->stream) + " closed in good order after " +
               std::to_string(c->payload) + " of " + std::to_string(c->length) + " bytes");
        }
      }
    }
  }
  // A Closed from inside a call that opens the socket belongs to that call, and events of the new
  // connection may follow it, so the socket is not marked as waiting.
  if (!ReopenOnStack(*r)) r->closed_waiting_reopen = true;
  // While the handlers run, a nested open finds this connection in the list and drops its chunks
  // at once, ahead of the first bytes of the new one. It is a list because such a connection can
  // close again before this Closed returns.
  if (closed_conn >= 0) r->closed_in_progress.push_back(closed_conn);
  MaybeAct(r);
  if (closed_conn >= 0) r->closed_in_progress.pop_back();
  // The close flushes what this connection left in the buffer once Closed returns.
  if (closed_conn >= 0) DropClosedChunks(*r, closed_conn);
  frames_.pop_back();
}

void Scenario::EvError(SocketRec* r, Route via, int32_t code, const std::u16string& text) {
  if (!Enter(r, via, "Error " + std::to_string(code) + " " + ToUtf8(text))) return;
  frames_.push_back({Frame::kEvent, r->id, false});
  // Each error has to come with a text for the client to show, whatever its code.
  if (text.empty()) Fail(Name(*r) + " Error " + std::to_string(code) + " without a text");
  if (code == 10035) Fail(Name(*r) + " reported would-block as an error");
  // The library only hands the platform handles it owns: "not a socket" means a step
  // went on with a handle that a call from an event had closed meanwhile.
  if (code == 10038) Fail(Name(*r) + " used a handle it no longer had (Error 10038)");
  // Noted on the connection that had the error, before a handler can replace it.
  if (r->current != nullptr && !r->current->closed) r->current->error_seen = true;
  MaybeAct(r);
  frames_.pop_back();
}

void Scenario::EvAccept(SocketRec* r, Route via, int32_t remote_port, int32_t socket_id) {
  if (!Enter(r, via,
             "AcceptConnection " + std::to_string(remote_port) + " " + std::to_string(socket_id))) {
    return;
  }
  frames_.push_back({Frame::kEvent, r->id, false});
  // In the other 30 percent the offer goes unanswered by this step, so the listener also has to
  // deal with connections that nobody adopts.
  if (rng_.Percent(70)) Adopt(*r, socket_id);
  MaybeAct(r);
  frames_.pop_back();
}

void Scenario::EvLookUpStarted(SocketRec* r, Route via) {
  if (!Enter(r, via, "DNSLookUpStarted")) return;
  // The two look-up events of a socket carry nothing the model follows; what matters is that Enter
  // accepts them and that handlers can act from inside them.
  frames_.push_back({Frame::kEvent, r->id, false});
  MaybeAct(r);
  frames_.pop_back();
}

void Scenario::EvLookUpDone(SocketRec* r, Route via, VariantBool error) {
  if (!Enter(r, via, "DNSLookUpDone " + BoolText(error))) return;
  frames_.push_back({Frame::kEvent, r->id, false});
  MaybeAct(r);
  frames_.pop_back();
}

void Scenario::EvState(SocketRec* r, Route via, kxSocketState state) {
  if (!Enter(r, via, "StateChanged " + std::to_string(state))) return;
  frames_.push_back({Frame::kEvent, r->id, false});
  // The event comes ahead of the change: State() must still give the old state here, so an equal
  // value means a repeated or late event.
  if (state == r->raw->State()) Fail(Name(*r) + " StateChanged to the state it is in");
  // What is left are the states from 0 to SOCKS_Listening without the pending state, the error
  // state and 10.
  if (state == Sck_ConnectionPending || state == Sck_Error || state < 0 || state == 10 ||
      state > SOCKS_Listening) {
    Fail(Name(*r) + " entered state " + std::to_string(state));
  }
  const bool closing = state == Sck_Closing || state == Sck_Closed;
  if (closing) ++r->closing_events;
  MaybeAct(r);
  if (closing) --r->closing_events;
  frames_.pop_back();
}

void Scenario::EvDataRead(SocketRec* r, Route via, int32_t length, kxSocketReadDataEnum buffered,
                          intptr_t pointer, SafeArray& data, VariantBool oob) {
  if (!Enter(r, via, "DataRead " + std::to_string(length) + " " + std::to_string(buffered))) return;
  frames_.push_back({Frame::kEvent, r->id, false});
  kxSocket& s = *r->raw;
  std::span<const std::byte> bytes = data.bytes();
  // The length must be at least 1 and fit the array. If it does not, the rest is skipped, because
  // the bytes it speaks of cannot be read.
  if (length <= 0 || static_cast<std::size_t>(length) > bytes.size()) {
    Fail(Name(*r) + " DataRead of " + std::to_string(length) + " bytes in an array of " +
         std::to_string(bytes.size()));
  } else {
    if (pointer != reinterpret_cast<intptr_t>(bytes.data()))
      Fail(Name(*r) + " DataPtr is not Data's first byte");
    if (oob != kFalse) Fail(Name(*r) + " urgent data nobody sent");
    // Any non-zero UseBuffer counts as on, since the driver also sets it to 1 and not only to
    // kTrue.
    const kxSocketReadDataEnum expected =
        s.UseBuffer() != kFalse ? DataBufferStream : DataDirectStream;
    if (buffered != expected) Fail(Name(*r) + " DataRead Buffered does not follow UseBuffer");
    // A copy of exactly `length` bytes, as the model keeps them after the event's array is gone.
    std::string got(reinterpret_cast<const char*>(bytes.data()), static_cast<std::size_t>(length));
    Conn* c = r->current;
    if (c == nullptr || c->closed) {
      Fail(Name(*r) + " DataRead without an open connection");
    } else {
      // The first datagram makes a UDP listener's sender its peer, with Opened first.
      if (c->udp_listener && !c->opened) {
        Fail(Name(*r) + " a datagram reached the UDP listener before its Opened");
      }
      if (c->udp) {
        TakeDatagram(*r, *c, got);
      } else {
        TakeStreamBytes(*r, *c, got);
      }
      if (buffered == DataBufferStream) {
        // Added before CheckBuffer, because the library is expected to count these bytes already
        // while DataRead is being delivered.
        r->buffer.push_back({c->index, got});
        r->buffered += got.size();
      }
    }
    // Compared before the handlers act, since they may take, flush or close and so change the
    // count.
    CheckBuffer(*r, s, "after DataRead");
  }
  MaybeAct(r);
  frames_.pop_back();
}

void Scenario::EvBinded(SocketRec* r, Route via, int32_t port, VariantBool remote) {
  if (!Enter(r, via, "Binded " + std::to_string(port) + " " + BoolText(remote))) return;
  frames_.push_back({Frame::kEvent, r->id, false});
  if (port <= 0 || port > 65535) Fail(Name(*r) + " Binded to port " + std::to_string(port));
  // For TCP the port belongs to the listener, and ConnectToListener uses it. A bound UDP socket is
  // itself the connection, so its port goes to the current record, where StartDatagrams finds it.
  if (r->raw->Protocol() == sck_TCP) {
    r->listen_port = port;
  } else if (r->current != nullptr) {
    r->current->local_port = port;
    r->current->udp_listener = true;
  }
  MaybeAct(r);
  frames_.pop_back();
}

void Scenario::EvNotify(int target, int32_t task, const std::u16string& passed, VariantBool error,
                        int32_t code, int32_t tag) {
  Trace("target" + std::to_string(target) + " DNSNotify tag " + std::to_string(tag) + " task " +
        std::to_string(task) + " error " + BoolText(error) + " " + std::to_string(code));
  // The tag is the only link from a notification to its request, so an unknown one ends the checks
  // here.
  auto it = lookups_.find(tag);
  if (it == lookups_.end()) {
    Fail("DNSNotify with a tag no request had: " + std::to_string(tag));
    return;
  }
  LookupRequest& q = it->second;
  if (!q.pending) {
    Fail(std::string("DNSNotify for a request that was ") +
         (q.notified ? "notified already" : "cancelled or replaced") + " (tag " +
         std::to_string(tag) + ")");
  }
  if (q.target != target) Fail("DNSNotify reached another target than the request named");
  if (passed != q.host && !(q.host.empty() && passed.empty())) {
    Fail("DNSNotify HostPassed is not the host of its request (tag " + std::to_string(tag) + ")");
  }
  // The outcome fits the host: a name dnsmasq does not know never comes back found, and
  // one it knows fails only by the resolver's time-out.
  if (error == kFalse && (q.host == u"missing.test" || q.host == u"nowhere.invalid")) {
    Fail("DNSNotify reported " + ToUtf8(q.host) + " as found (tag " + std::to_string(tag) + ")");
  }
  if (error != kFalse && code != 10060 && (q.host == u"peer.test" || q.host == u"proxy.test")) {
    Fail("DNSNotify reported " + ToUtf8(q.host) + " as failed with " + std::to_string(code) +
         " (tag " + std::to_string(tag) + ")");
  }
  // Settled before the handlers act, so a second notification raised from inside this one fails.
  q.pending = false;
  q.notified = true;
  // Requests made by the handlers below get this tag or a higher one. StartLookup needs that line
  // to see that they came after the answer and were not replaced by the call that gave it.
  q.next_tag_when_notified = next_tag_;
  // The event belongs to no socket, hence object 0; the frame still counts toward the nesting
  // depth.
  frames_.push_back({Frame::kEvent, 0, false});
  MaybeAct(nullptr);
  frames_.pop_back();
}

// --- actions ----------------------------------------------------------------------------

void Scenario::MaybeAct(SocketRec* from) {
  if (actions_ >= kMaxActions) return;
  int depth = EventDepth();
  // The event being handled is counted too, so handlers act in up to six nested events and the
  // seventh only records.
  if (depth > kMaxDepth) return;
  uint32_t roll = rng_.Below(100);
  // 45 percent of the events do nothing, 40 percent act once and 15 percent twice. Each action can
  // raise further events, so a higher share would use up the budget quickly.
  int count = roll < 45 ? 0 : roll < 85 ? 1 : 2;
  for (int i = 0; i < count; ++i) Act(from);
}

int Scenario::FreeSlot() const {
  // The lowest empty slot, or -1 when all are taken.
  for (int i = 0; i < kSlots; ++i) {
    if (!slots_[i]) return i;
  }
  return -1;
}

SocketRec* Scenario::NewSocket(int slot) {
  Ref<kxSocket> s = kxSocket::Create();
  auto rec = std::make_unique<SocketRec>();
  rec->id = s->object_id();
  rec->number = ++socket_numbers_;
  rec->raw = s.get();
  rec->slot = slot;
  SocketRec* r = rec.get();
  // Stored before the handlers are attached and before SwitchSink runs, so that Announced already
  // knows the id when the first event names it.
  sockets_[rec->id] = std::move(rec);
  // The own handlers stay attached for good, even while a sink is set. If one fires then, Enter
  // sees the wrong route.
  kxSocketEvents& e = s->Events();
  e.Opened = [this, r](const std::u16string&, int32_t b, const std::u16string&, int32_t d,
                       VariantBool f) { EvOpened(r, kOwnEvents, b, d, f); };
  e.Closed = [this, r](const std::u16string&, int32_t, VariantBool c, VariantBool d,
                       VariantBool f) { EvClosed(r, kOwnEvents, c, d, f); };
  e.Error = [this, r](int32_t a, const std::u16string& b) { EvError(r, kOwnEvents, a, b); };
  e.AcceptConnection = [this, r](const std::u16string&, int32_t b, int32_t c) {
    EvAccept(r, kOwnEvents, b, c);
  };
  e.DNSLookUpStarted = [this, r](const std::u16string&, VariantBool) {
    EvLookUpStarted(r, kOwnEvents);
  };
  e.DNSLookUpDone = [this, r](const std::u16string&, VariantBool, const std::u16string&,
                              VariantBool d, int32_t,
                              const std::u16string&) { EvLookUpDone(r, kOwnEvents, d); };
  e.StateChanged = [this, r](kxSocketState a) { EvState(r, kOwnEvents, a); };
  e.SocketChanged = [this, r](int32_t a, int32_t b) { EvSocketChanged(r, kOwnEvents, a, b); };
  e.DataRead = [this, r](int32_t a, kxSocketReadDataEnum b, intptr_t c, SafeArray& d,
                         VariantBool f) { EvDataRead(r, kOwnEvents, a, b, c, d, f); };
  e.Binded = [this, r](int32_t a, VariantBool b) { EvBinded(r, kOwnEvents, a, b); };
  Trace("new " + Name(*r) + " in slot " + std::to_string(slot));
  if (rng_.Percent(40)) SwitchSink(*r, *s);
  // Of the sockets that buffer, one in five gets 1 in place of kTrue, to cover clients that pass
  // any non-zero value.
  if (rng_.Percent(30)) s->UseBuffer(rng_.Percent(80) ? kTrue : VariantBool{1});
  if (slots_[slot]) Fail("the driver put a socket into a taken slot");
  slots_[slot] = std::move(s);
  return r;
}

// A socket to act on: the event's own (while it lives, even when the scenario let go
// of it) or one the scenario holds. `hold` keeps it alive for the action.
SocketRec* Scenario::PickSocket(SocketRec* from, Ref<kxSocket>* hold) {
  // Acting on the very socket whose event is running is the hard case for the library, so it gets
  // more than half of the picks.
  if (from != nullptr && rng_.Percent(55)) {
    *hold = Ref<kxSocket>(from->raw);
    return from;
  }
  // Starts at a random slot and goes round: from 3 it tries 3, 4, 0, 1, 2. Null comes back only
  // when the scenario holds no socket.
  int start = static_cast<int>(rng_.Below(kSlots));
  for (int i = 0; i < kSlots; ++i) {
    int slot = (start + i) % kSlots;
    if (slots_[slot]) {
      *hold = slots_[slot];
      return sockets_[slots_[slot]->object_id()].get();
    }
  }
  return nullptr;
}

// One roll of 100 picks the action. Below 21 it needs no existing socket: DoEvents 5, Tick 4,
// look-up 4, cancel 4, new socket 4. The rest go to a picked one: close 10, open 12, release 8,
// send 12, get 10, property 10, sink 7, flush 4, listen 6. Moving a bound changes what each seed
// does.
void Scenario::Act(SocketRec* from) {
  ++actions_;
  Ref<kxSocket> hold;
  uint32_t what = rng_.Below(100);
  if (what < 5) {
    Trace("DoEvents");
    // Run under a loop frame, because the events it hands out are the loop's, although an event
    // handler may be the one that called it.
    InLoop([] { DoEvents(); });
    return;
  }
  if (what < 9) {
    Trace("Tick");
    InLoop([] { Tick(); });
    return;
  }
  if (what < 13) {
    StartLookup();
    return;
  }
  if (what < 17) {
    CancelLookup();
    return;
  }
  if (what < 21) {
    int slot = FreeSlot();
    if (slot >= 0) {
      SocketRec* r = NewSocket(slot);
      // Holds a reference of its own, since a handler during the open may release the slot.
      Ref<kxSocket> s = slots_[slot];
      OpenSomewhere(*r, *s);
    }
    return;
  }
  SocketRec* r = PickSocket(from, &hold);
  if (r == nullptr) return;
  kxSocket& s = *hold;
  if (what < 31) {
    Trace(Name(*r) + " wsClose");
    int32_t kept = CallOn(*r, false, [&] { return s.wsClose(); });
    if (kept < 0) Fail(Name(*r) + " wsClose returned " + std::to_string(kept));
  } else if (what < 43) {
    OpenSomewhere(*r, s);
  } else if (what < 51) {
    // A socket the scenario has let go of has no slot left to release. For one released here,
    // `hold` is still a reference, so the object lives at least until this action ends.
    if (r->slot >= 0) ReleaseSlot(r->slot);
  } else if (what < 63) {
    SendSomething(*r, s);
  } else if (what < 73) {
    GetSomething(*r, s);
  } else if (what < 83) {
    ChangeProperty(*r, s);
  } else if (what < 90) {
    SwitchSink(*r, s);
  } else if (what < 94) {
    Trace(Name(*r) + " FlushBuffer");
    CallOn(*r, false, [&] {
      s.FlushBuffer();
      return 0;
    });
    // The model is emptied after the call, then compared, so bytes that survive the flush are
    // noticed.
    r->buffer.clear();
    r->buffered = 0;
    CheckBuffer(*r, s, "after FlushBuffer");
  } else {
    BindListen(*r, s);
  }
}

void Scenario::OpenSomewhere(SocketRec& r, kxSocket& s) {
  // Shares in percent: direct 30, by name 15, through the proxy 20, UDP 15, a refusing port 5, a
  // bad name 7, a dead proxy 3, a bad protocol 5. The values set before the chain are the direct
  // case, so its branch is empty.
  uint32_t kind = rng_.Below(100);
  std::u16string host = u"127.0.0.1";
  int port = servers_[rng_.Below(kServers)]->port();
  int protocol = sck_TCP;
  bool socks = false;
  const char* label = "direct";
  if (kind < 30) {
  } else if (kind < 45) {
    host = u"peer.test";
    label = "by name";
  } else if (kind < 65) {
    socks = true;
    label = "socks";
  } else if (kind < 80) {
    protocol = sck_UDP;
    port = udp_->port();
    if (rng_.Percent(30)) host = u"peer.test";
    label = "udp";
  } else if (kind < 85) {
    port = unused_port_->port();
    label = "refused";
  } else if (kind < 92) {
    static const char16_t* const kBad[] = {u"missing.test", u"blocked.test", u"nowhere.invalid",
                                           u""};
    host = kBad[rng_.Below(4)];
    label = "bad name";
  } else if (kind < 95) {
    socks = true;
    label = "dead proxy";
  } else {
    protocol = 3;
    label = "bad protocol";
  }
  Trace(Name(r) + " wsOpen " + label + " " + ToUtf8(host) + ":" + std::to_string(port));
  // Counts as a reopening call as a whole, because changing the protocol of an open socket closes
  // it, and that Closed must not mark the socket as ended.
  CallOn(r, true, [&] {
    if (s.Protocol() != protocol) s.Protocol(protocol);
    // Asked after the protocol was set, which may just have closed the socket. One that still has
    // a handle keeps its SOCKS settings, and wsOpen is called on it as it is.
    if (s.SocketHandle() == -1) {
      s.UseSOCKS(socks ? kTrue : kFalse);
      if (socks) {
        s.SOCKSProtocol(SOCKS_V5);
        // The proxy by name: its look-up may still be pending when a later close runs.
        const bool by_name = rng_.Percent(30);
        s.SOCKSHost(by_name ? u"proxy.test" : u"127.0.0.1");
        s.SOCKSPort(std::string(label) == "dead proxy" ? dead_proxy_port_->port()
                                                       : env_.proxy->port());
      }
    }
    return s.wsOpen(host, port);
  });
}

void Scenario::SendSomething(SocketRec& r, kxSocket& s) {
  std::string bytes;
  // Mostly up to 600 bytes, and in one case of ten up to 40000, large enough that a send may be
  // taken only in part.
  std::size_t n = 1 + rng_.Below(rng_.Percent(10) ? 40000 : 600);
  for (std::size_t i = 0; i < n; ++i) bytes.push_back(static_cast<char>(rng_.Below(256)));
  Variant data;
  if (rng_.Percent(50)) {
    std::u16string text;
    // Each byte becomes one UTF-16 unit of the same value, 0xE9 becoming U+00E9. The peer is
    // checked against `bytes`, so the text has to go out as one byte per character.
    for (char c : bytes) text.push_back(static_cast<char16_t>(static_cast<uint8_t>(c)));
    data = Variant(text);
  } else {
    std::vector<std::byte> raw(n);
    std::memcpy(raw.data(), bytes.data(), n);
    data = Variant(SafeArray::FromBytes(std::move(raw)));
  }
  // Handlers may run inside wsSend and replace the connection. The old record stays allocated, so
  // comparing the pointers afterwards shows whether that happened.
  Conn* before = r.current;
  int32_t sent = CallOn(r, false, [&] { return s.wsSend(data); });
  Trace(Name(r) + " wsSend " + std::to_string(n) + " -> " + std::to_string(sent));
  if (sent > static_cast<int32_t>(n)) Fail(Name(r) + " wsSend reported more than it was given");
  if (sent > 0) {
    if (before == nullptr || before != r.current || before->closed) {
      Fail(Name(r) + " wsSend sent on a socket without an open connection");
    } else {
      // Only the part reported as sent is expected at the peer: with 600 bytes given and 400
      // returned, the first 400 are added.
      before->sent.append(bytes, 0, static_cast<std::size_t>(sent));
    }
  } else if (sent < 0 && before != nullptr) {
    before->send_failed = true;
  }
}

void Scenario::GetSomething(SocketRec& r, kxSocket& s) {
  // 0 and -1 both ask for everything; the other two picks ask for a small or a larger count, which
  // may exceed what is held.
  int32_t want = 0;
  uint32_t pick = rng_.Below(4);
  if (pick == 1) want = static_cast<int32_t>(1 + rng_.Below(64));
  if (pick == 2) want = static_cast<int32_t>(1 + rng_.Below(5000));
  if (pick == 3) want = -1;
  const bool peek = rng_.Percent(25);
  uint32_t into = rng_.Below(10);
  // Half the targets are byte arrays, four in ten are empty variants that the library fills as it
  // chooses, and one in ten holds a number, which has to be refused.
  Variant target = into < 5 ? Variant::Array(VT_UI1) : into < 9 ? Variant() : Variant::FromI4(7);
  // Taken before the call, as the result is judged by what was buffered when it was asked for.
  const std::size_t held = r.buffered;
  VariantBool got = CallOn(r, false, [&] { return s.wsGet(target, want, peek ? kTrue : kFalse); });
  Trace(Name(r) + " wsGet " + std::to_string(want) + (peek ? " peek" : "") + " -> " +
        BoolText(got));
  // With 300 bytes held, a wish for 64 gives 64, while 5000, 0 and -1 all give 300.
  std::size_t count =
      (want > 0 && static_cast<std::size_t>(want) <= held) ? static_cast<std::size_t>(want) : held;
  if (held == 0 || into == 9) {
    // Nothing held, or a variant type that cannot take bytes: nothing may be taken.
    if (got != kFalse) Fail(Name(r) + " wsGet returned True with nothing it could deliver");
    CheckBuffer(r, s, "after a refused wsGet");
    return;
  }
  if (got == kFalse) {
    Fail(Name(r) + " wsGet returned False with " + std::to_string(held) + " bytes buffered");
    CheckBuffer(r, s, "after wsGet");
    return;
  }
  std::string expected;
  // Gathers the oldest bytes across chunk borders. For 64 bytes from chunks of 50 and 100 it takes
  // all 50 and then 14.
  for (const Chunk& c : r.buffer) {
    if (expected.size() >= count) break;
    expected.append(c.bytes, 0, std::min(c.bytes.size(), count - expected.size()));
  }
  std::string delivered;
  if (target.vt() == VT_BSTR) {
    // Text carries one byte in each unit, the same form SendSomething uses.
    for (char16_t ch : target.bstr()) delivered.push_back(static_cast<char>(ch & 0xFF));
  } else if (target.IsArray()) {
    std::span<const std::byte> b = target.array().bytes();
    delivered.assign(reinterpret_cast<const char*>(b.data()), b.size());
  }
  if (delivered != expected) {
    Fail(Name(r) + " wsGet delivered other bytes than the oldest " + std::to_string(count) +
         " buffered");
  }
  // A peek leaves the buffer as it was, so the model changes only for a real take. In the example
  // above the first chunk goes and the second keeps 86 bytes; the partial erase keeps the order
  // for the next wsGet.
  if (!peek) {
    std::size_t left = count;
    while (left > 0 && !r.buffer.empty()) {
      Chunk& c = r.buffer.front();
      std::size_t take = std::min(left, c.bytes.size());
      c.bytes.erase(0, take);
      left -= take;
      r.buffered -= take;
      if (c.bytes.empty()) r.buffer.pop_front();
    }
  }
  CheckBuffer(r, s, "after wsGet");
}

void Scenario::ChangeProperty(SocketRec& r, kxSocket& s) {
  // The properties are changed at any moment, in the middle of a connection or inside its events
  // too. No result is checked here; a wrong effect shows in the events and checks that follow.
  uint32_t which = rng_.Below(10);
  Trace(Name(r) + " property " + std::to_string(which));
  CallOn(r, false, [&] {
    switch (which) {
      case 0:
        s.UseBuffer(rng_.Percent(50) ? kFalse : (rng_.Percent(80) ? kTrue : VariantBool{1}));
        break;
      case 1:
        s.UseByteCount(rng_.Percent(50) ? kTrue : kFalse);
        break;
      case 2:
        // Time-outs are 0, 1 or 2, small enough for the few ticks a scenario sends to matter.
        s.ConnectionTimeout(static_cast<int32_t>(rng_.Below(3)));
        break;
      case 3:
        s.SOCKSTimeout(static_cast<int32_t>(rng_.Below(3)));
        break;
      case 4:
        s.DNSTimeout(static_cast<int32_t>(rng_.Below(3)));
        break;
      case 5:
        // Changing the protocol closes a socket that exists.
        s.Protocol(s.Protocol() == sck_TCP ? sck_UDP : sck_TCP);
        break;
      case 6:
        s.TcpNoDelay(rng_.Percent(50) ? kTrue : kFalse);
        break;
      case 7:
        // Not below 32 KiB: shrinking a live connection's receive buffer below what is
        // queued makes the kernel prune the queue and drop segments, and the sender waits
        // out its retransmission back-off for seconds (a plain reader stalls the same
        // way), which the drain would take for lost bytes.
        s.ReceiveBufferLength(static_cast<int32_t>(32768 + rng_.Below(98304)));
        break;
      case 8:
        s.RemotePeer(rng_.Percent(50) ? u"peer.test" : u"127.0.0.1");
        break;
      default:
        s.KeepAlive(rng_.Percent(50) ? kTrue : kFalse);
        break;
    }
    return 0;
  });
}

void Scenario::SwitchSink(SocketRec& r, kxSocket& s) {
  Route to = static_cast<Route>(rng_.Below(3));
  // Asked before the call. The library ignores a new sink while the socket has a handle, and the
  // model has to ignore it too.
  const bool applies = s.SocketHandle() == -1;
  Trace(Name(r) + " SetEventInterface " + RouteName(to) +
        (applies ? "" : " (ignored: socket open)"));
  CallOn(r, false, [&] {
    switch (to) {
      case kOwnEvents:
        s.SetEventInterface(nullptr);
        break;
      case kObjectSink:
        s.SetEventInterface(object_sink_.get());
        break;
      case kPlainSink:
        s.SetEventInterface(plain_sink_.get());
        break;
    }
    return 0;
  });
  // Updated only when the switch took effect; otherwise events keep coming the old way and Enter
  // would report each of them.
  if (applies) r.route = to;
}

void Scenario::StartLookup() {
  int resolver = static_cast<int>(rng_.Below(kResolvers));
  int target = static_cast<int>(rng_.Below(kTargets));
  static const char16_t* const kHosts[] = {u"peer.test",      u"proxy.test", u"missing.test",
                                           u"blocked.test",   u"127.0.0.1",  u"  ",
                                           u"nowhere.invalid"};
  std::u16string host = kHosts[rng_.Below(7)];
  const bool reverse = host == u"127.0.0.1" && rng_.Percent(50);
  int32_t tag = next_tag_++;
  LookupRequest q;
  q.resolver = resolver;
  q.target = target;
  // A host of blanks is expected back as an empty one in HostPassed, so it is stored that way.
  q.host = host == u"  " ? u"" : host;
  // Every request that is not cancelled or replaced gets its one notification: an answer,
  // a failure, or the time-out.
  q.must_complete = true;
  q.in_call = true;
  // Stored before the call, because the notification can come from inside DNS(), and EvNotify
  // needs the request to be there.
  lookups_[tag] = q;
  Trace("resolver" + std::to_string(resolver) + " DNS " + ToUtf8(host) +
        (reverse ? " reverse" : "") + " tag " + std::to_string(tag));
  Ref<kxDNS> hold = resolvers_[resolver];
  Ref<LookupTarget> target_hold = targets_[target];
  // The frame names the resolver, so a socket's event raised while DNS() lets messages run still
  // counts as the loop's.
  frames_.push_back({Frame::kCall, hold->object_id(), false});
  hold->DNS(host, target_hold.get(), reverse ? kTrue : kFalse, tag);
  frames_.pop_back();
  lookups_[tag].in_call = false;
  // This request replaced every other of the resolver, those that handlers made while it
  // ran included, but not those made from inside its own notification. A blank host
  // replaces nothing made before it: a look-up under way still answers.
  const int32_t replaced_below =
      lookups_[tag].notified ? lookups_[tag].next_tag_when_notified : next_tag_;
  for (auto& [t, other] : lookups_) {
    // Suppose tag 1005 was notified during its call while next_tag_ was 1006: a request 1006 made
    // by that handler lies at the limit and is left alone. Without a notification the limit is
    // next_tag_ itself, so a 1006 made meanwhile is marked as raced.
    if (t == tag || other.resolver != resolver || other.in_call || t >= replaced_below) continue;
    if (t < tag) {
      if (!q.host.empty()) other.pending = false;
    } else if (other.pending || other.notified) {
      // Made by a handler while this call let messages run: one of the two is the one
      // that counts, and which depends on when it came. Neither must be notified twice,
      // and each notification must fit its own host.
      other.raced = true;
      lookups_[tag].raced = true;
    }
  }
  LookupRequest& now = lookups_[tag];
  // An empty host and a plain address need no server, so their answer has to come before DNS()
  // returns. A reverse look-up does ask the server and may answer later.
  if (now.pending && !now.raced && (q.host.empty() || (host == u"127.0.0.1" && !reverse))) {
    Fail("DNS of an empty host or an address did not notify before returning (tag " +
         std::to_string(tag) + ")");
    now.pending = false;
  }
}

void Scenario::CancelLookup() {
  int resolver = static_cast<int>(rng_.Below(kResolvers));
  Trace("resolver" + std::to_string(resolver) + " CancelDNS");
  Ref<kxDNS> hold = resolvers_[resolver];
  frames_.push_back({Frame::kCall, hold->object_id(), false});
  hold->CancelDNS();
  frames_.pop_back();
  // Settled requests of this resolver stop being pending whether they were answered or not, so a
  // later notification with one of their tags fails.
  for (auto& [t, q] : lookups_) {
    if (q.resolver != resolver) continue;
    // Made while that request's DNS call lets messages run: before the resolver took
    // the request it is followed by it, after that it cancels it.
    if (q.in_call) {
      q.raced = true;
    } else {
      q.pending = false;
    }
  }
}

void Scenario::ReleaseSlot(int slot) {
  // Moved out first, so handlers that run during the release find the slot free and cannot reach
  // the socket through it. They may even put a new socket there.
  Ref<kxSocket> victim = std::move(slots_[slot]);
  SocketRec& r = *sockets_[victim->object_id()];
  // The record stays, marked as let go. The last events of the socket still use it.
  r.slot = -1;
  Trace(Name(r) + " released");
  CallOn(r, false, [&] {
    victim.Reset();
    return 0;
  });
}

void Scenario::BindListen(SocketRec& r, kxSocket& s) {
  const bool udp = rng_.Percent(30);
  Trace(Name(r) + " wsBindListen " + (udp ? "udp" : "tcp"));
  int32_t port = CallOn(r, true, [&] {
    // SOCKS is turned off only while there is no handle, so a plain local listener is what usually
    // follows.
    if (s.SocketHandle() == -1) s.UseSOCKS(kFalse);
    s.Protocol(udp ? sck_UDP : sck_TCP);
    // Port 0 lets the system choose a free port; the return value tells which one it was.
    return s.wsBindListen(0);
  });
  if (port > 0 && !udp) r.listen_port = port;
}

void Scenario::Adopt(SocketRec& listener, int32_t socket_id) {
  Ref<kxSocket> hold;
  SocketRec* r = nullptr;
  if (rng_.Percent(80)) {
    int slot = FreeSlot();
    // With no free slot the offer is left as it is, like one the client ignores.
    if (slot < 0) return;
    r = NewSocket(slot);
    hold = slots_[slot];
  } else {
    r = PickSocket(&listener, &hold);
    if (r == nullptr) return;
  }
  // Only a socket without a handle is sure to be able to take the connection. One that is already
  // in use may be refused, and then the result is not judged.
  const bool fresh = hold->SocketHandle() == -1;
  Trace(Name(*r) + " wsAccept " + std::to_string(socket_id));
  // Raised around the call so that EvOpened, raised inside it, knows to start a new connection
  // record.
  ++r->adopting;
  int32_t result = CallOn(*r, true, [&] { return hold->wsAccept(socket_id); });
  --r->adopting;
  if (fresh && result != 1)
    Fail(Name(*r) + " wsAccept of an offered connection returned " + std::to_string(result));
  // A second adoption of the same connection is refused.
  if (result == 1 && rng_.Percent(15)) {
    int32_t again = CallOn(*r, false, [&] { return hold->wsAccept(socket_id, kTrue); });
    if (again != 0) Fail(Name(*r) + " adopted the same connection twice");
  }
}

// --- peers ------------------------------------------------------------------------------

StreamPlan Scenario::RandomPlan() {
  StreamPlan p;
  // Ten percent of the streams are empty, half are under 2000 bytes, 35 percent under 70000, and
  // five percent run from 200000 to 399999, which takes many reads to deliver.
  uint32_t size = rng_.Below(100);
  p.length = size < 10   ? 0
             : size < 60 ? rng_.Below(2000)
             : size < 95 ? rng_.Below(70000)
                         : 200000 + rng_.Below(200000);
  // Byte-sized pieces only for short streams, so every stream ends within a few rounds.
  p.chunk = 1 + rng_.Below(p.length < 4000 && rng_.Percent(40) ? 64 : 32768);
  p.delay_rounds = static_cast<int>(rng_.Below(8));
  // Eighty percent end by an orderly shutdown, ten by a reset, and ten stay open. The checks on
  // complete delivery lean mostly on the first kind.
  uint32_t end = rng_.Below(100);
  p.end = end < 80 ? StreamEnd::kShutdown : end < 90 ? StreamEnd::kReset : StreamEnd::kHold;
  return p;
}

void Scenario::AdoptServerConnection(int fd) {
  // Serves both directions: connections a test server accepted and those ConnectToListener made.
  // The library side learns the number only from the header in the stream.
  uint32_t id = next_stream_++;
  streams_[id] = std::make_unique<StreamPeer>(fd, id, RandomPlan());
  Trace("peer stream " + std::to_string(id) + " starts, " +
        std::to_string(streams_[id]->plan().length) + " bytes");
}

void Scenario::ConnectToListener() {
  std::vector<int> ports;
  for (auto& [id, r] : sockets_) {
    // The port is still remembered after a listener has closed or been opened for something else,
    // so the state and protocol are asked again now.
    if (r->listen_port > 0 && r->slot >= 0 && slots_[r->slot] &&
        slots_[r->slot]->State() == Sck_Listening && slots_[r->slot]->Protocol() == sck_TCP) {
      ports.push_back(r->listen_port);
    }
  }
  if (ports.empty()) return;
  int fd = stress::ConnectNonBlocking(ports[rng_.Below(static_cast<uint32_t>(ports.size()))]);
  if (fd >= 0) AdoptServerConnection(fd);
}

void Scenario::StartDatagrams() {
  std::vector<SocketRec*> open;
  for (auto& [id, r] : sockets_) {
    // Only a UDP connection that is open now, still held by the scenario and with a known local
    // port can be a target.
    if (r->slot >= 0 && slots_[r->slot] && r->current != nullptr && !r->current->closed &&
        r->current->udp && r->current->local_port > 0) {
      open.push_back(r.get());
    }
  }
  if (open.empty()) return;
  SocketRec* r = open[rng_.Below(static_cast<uint32_t>(open.size()))];
  uint32_t id = next_stream_++;
  // Entered with the connection's index, so the check after the drain counts these datagrams only
  // against the connection they were sent to, not a later one of the same socket.
  datagram_targets_[id] = {r->id, r->current->index, r->current->local_port};
  udp_->Start(id, r->current->local_port, 1 + rng_.Below(20));
  // An empty datagram must not surface as a DataRead, since EvDataRead fails on a length of 0.
  if (rng_.Percent(20)) udp_->SendEmpty(r->current->local_port);
  Trace("datagram stream " + std::to_string(id) + " to " + Name(*r));
}

void Scenario::ServicePeers() {
  // Accepting comes first, so a connection taken now is already serviced in this same round.
  for (auto& server : servers_) server->Accept([this](int fd) { AdoptServerConnection(fd); });
  for (auto& [id, peer] : streams_) peer->Service();
  udp_->Service();
}

void Scenario::PumpRound(int wait_ms) {
  ServicePeers();
  // The peers are serviced outside the loop frame and the library inside it: the events of this
  // pump count as the loop's.
  InLoop([&] { PumpOnce(wait_ms); });
}

// --- the run ----------------------------------------------------------------------------

void Scenario::Start() {
  // Handles messages still waiting from before, so the baselines below are taken at rest.
  DoEvents();
  // Taken before any server, sink or resolver of the scenario exists, because CheckScenarioEnd
  // compares after all of them are gone again.
  keys_before_ = WindowKeys();
  blocks_before_ = MemLiveBlockCountForTesting();
  objects_before_ = LiveObjectCount();
  timers_before_ = Window().TimerCount();
  fds_before_ = OpenDescriptors(env_.dns->port());
  for (int i = 0; i < kServers; ++i) servers_.push_back(std::make_unique<StreamServer>());
  udp_ = std::make_unique<DatagramPeer>();
  unused_port_ = std::make_unique<stress::ClosedPort>();
  dead_proxy_port_ = std::make_unique<stress::ClosedPort>();
  object_sink_ = MakeRef<ObjectSink>(this);
  plain_sink_ = std::make_unique<PlainSink>(this);
  for (int i = 0; i < kResolvers; ++i) {
    resolvers_[i] = kxDNS::Create();
    resolvers_[i]->TimeOut(static_cast<int32_t>(rng_.Below(3)));
  }
  for (int i = 0; i < kTargets; ++i) targets_[i] = MakeRef<LookupTarget>(this, i);
  // One to four sockets, which leaves at least one of the five slots for handlers to fill.
  const int first = 1 + static_cast<int>(rng_.Below(kSlots - 1));
  for (int i = 0; i < first; ++i) {
    // Handlers of the opens before may have filled slots already.
    int slot = FreeSlot();
    if (slot < 0) break;
    SocketRec* r = NewSocket(slot);
    Ref<kxSocket> s = slots_[slot];
    if (rng_.Percent(15)) {
      BindListen(*r, *s);
    } else {
      OpenSomewhere(*r, *s);
    }
  }
}

// The peers sent all they planned, and every open connection that knows its stream holds
// all of it (or the wait ends at its time limit and the checks say what is missing).
bool Scenario::DrainQuiet() const {
  // A stream that still has bytes to send keeps the drain going, whether or not a connection is
  // there to read them.
  for (const auto& [id, peer] : streams_) {
    if (!peer->finished_sending()) return false;
  }
  for (const auto& [id, r] : sockets_) {
    const Conn* c = r->current;
    if (r->slot < 0 || c == nullptr || c->closed || c->udp || !c->header_done || c->stream == 0)
      continue;
    auto peer = streams_.find(c->stream);
    // A peer whose connection broke cannot be waited for. Otherwise the socket must catch up with
    // what the peer really sent, not with what it planned.
    if (peer != streams_.end() && !peer->second->broken() &&
        c->payload < peer->second->payload_sent()) {
      return false;
    }
  }
  return udp_->AllSent();
}

std::vector<std::string> Scenario::Run() {
  Trace("scenario " + std::to_string(seed_));
  Start();
  const uint64_t start_ms = MonotonicMs();
  // Ends at 120 rounds or 1500 ms, whichever comes first, so on a slow machine the same seed may
  // get through fewer rounds.
  for (int round = 0; round < kActiveRounds && MonotonicMs() - start_ms < kActiveLimitMs; ++round) {
    PumpRound(rng_.Percent(70) ? 0 : 1);
    uint32_t roll = rng_.Below(100);
    if (roll < 8) {
      Trace("Tick");
      InLoop([] { Tick(); });
    } else if (roll < 30) {
      // Between one and three actions from outside any event, as a client's main code would do. In
      // 58 of 100 rounds the pump alone runs and nothing is added.
      MaybeAct(nullptr);
      Act(nullptr);
    } else if (roll < 36) {
      ConnectToListener();
    } else if (roll < 42) {
      StartDatagrams();
    }
  }
  // Let everything the peers planned arrive, with no more calls from handlers.
  actions_ = kMaxActions;
  Trace("drain");
  const uint64_t drain_start = MonotonicMs();
  uint64_t quiet_since = MonotonicMs();
  // Each event traces a line, so a list that has stopped growing is the sign that nothing arrives
  // any more.
  std::size_t last_size = trace_lines_.size();
  for (int round = 0; round < 100000 && MonotonicMs() - drain_start < kDrainLimitMs; ++round) {
    PumpRound(1);
    if (trace_lines_.size() != last_size) {
      last_size = trace_lines_.size();
      quiet_since = MonotonicMs();
    }
    // Both are needed: the model says that nothing is outstanding, and 40 ms without a trace line
    // give a late close or error time to come.
    if (DrainQuiet() && MonotonicMs() - quiet_since > 40) break;
  }
  // The order matters: this check needs the sockets still open, the release then closes them, the
  // check of the sends needs the peers still there, and the last step destroys the peers before it
  // counts what is left.
  CheckSocketsAfterDrain();
  ReleaseEverything();
  CheckSendsAfterRelease();
  CheckScenarioEnd();
  return failures_;
}

// After the drain every planned byte had time to arrive: a connection whose peer ended in
// good order must have been closed with all of it, one still open must hold all of it.
void Scenario::CheckSocketsAfterDrain() {
  for (auto& [id, r] : sockets_) {
    if (r->slot < 0 || !slots_[r->slot]) continue;
    kxSocket& s = *slots_[r->slot];
    CheckBuffer(*r, s, "after the drain");
    // A socket without a handle has ended, so an opened connection must have had its Closed by
    // now.
    if (s.SocketHandle() == -1) EndedWithoutClosed(*r);
    Conn* c = r->current;
    if (c == nullptr || c->closed) continue;
    if (c->udp) {
      // The record is judged only if the socket still has the handle and port it was made with.
      if (s.SocketHandle() != c->handle || s.LocalPort() != c->local_port) continue;
      for (auto& [stream, target] : datagram_targets_) {
        // A socket can have had several connections, so datagrams aimed at an earlier one are not
        // expected here.
        if (target.socket != r->id || target.conn != c->index) continue;
        for (const auto& st : udp_->streams()) {
          if (st->id == stream && c->got[stream] != st->next) {
            Fail(Name(*r) + " datagram stream " + std::to_string(stream) + ": " +
                 std::to_string(c->got[stream]) + " of " + std::to_string(st->next) +
                 " datagrams arrived at the open socket");
          }
        }
      }
      continue;
    }
    if (!c->header_done || c->stream == 0) continue;
    auto peer = streams_.find(c->stream);
    if (peer == streams_.end()) continue;
    const StreamPeer& p = *peer->second;
    // A reset may discard bytes on their way, so such a stream need not be complete. One that
    // ended as planned by holding still is checked, because its bytes had time to arrive.
    if (!p.ended_as_planned() || p.plan().end == StreamEnd::kReset) continue;
    if (c->error_seen) continue;
    // Through the proxy the closing end is the proxy, so an open socket after the destination's
    // shutdown is not held against the library.
    if (p.plan().end == StreamEnd::kShutdown && s.SocketHandle() != -1 && !c->via_socks) {
      Fail(Name(*r) + " stream " + std::to_string(c->stream) +
           ": the peer closed in good order but the socket never closed");
    }
    if (c->payload != p.payload_sent()) {
      Fail(Name(*r) + " stream " + std::to_string(c->stream) + ": " + std::to_string(c->payload) +
           " of " + std::to_string(p.payload_sent()) + " sent bytes arrived at the open socket");
    }
  }
}

void Scenario::ReleaseEverything() {
  Trace("release");
  // The sockets go first, while sinks, resolvers and targets still exist, because releasing an
  // open socket can raise events that reach them.
  for (int i = 0; i < kSlots; ++i) {
    if (slots_[i]) ReleaseSlot(i);
  }
  for (int i = 0; i < kResolvers; ++i) {
    frames_.push_back({Frame::kCall, resolvers_[i]->object_id(), false});
    resolvers_[i].Reset();
    frames_.pop_back();
  }
  // With the resolvers gone no answer can come any more, so a request still pending was forgotten.
  // A raced one is excused, since either of the two may have been the one that counted.
  for (auto& [tag, q] : lookups_) {
    if (q.pending && q.must_complete && !q.raced) {
      Fail("look-up tag " + std::to_string(tag) + " of " + ToUtf8(q.host) + " was never notified");
    }
    // From here on, a notification that comes late from the DoEvents below fails as well.
    q.pending = false;
  }
  // Messages already posted are handled before the targets and sinks go, since one of them may
  // still lead to a call on them.
  InLoop([] { DoEvents(); });
  for (int i = 0; i < kTargets; ++i) targets_[i].Reset();
  object_sink_.Reset();
  plain_sink_.reset();
  for (auto& [id, r] : sockets_) {
    // Asked by id, as the record's raw pointer must not be used once the object may be gone.
    if (FindLiveObject(id) != nullptr)
      Fail(Name(*r) + " still alive after its last reference went");
  }
}

// What the test's peers received from each connection is what wsSend reported as sent:
// the same bytes in the same order, all of them when the connection ended in good order.
void Scenario::CheckSendsAfterRelease() {
  const uint64_t start = MonotonicMs();
  // Each peer ends its side now, then is serviced until it has closed or seen the end of the
  // stream, for 2 seconds at most. The bytes the library sent just before its close are read in
  // this time.
  for (auto& [id, peer] : streams_) peer->ShutdownNow();
  for (int round = 0; round < 10000 && MonotonicMs() - start < 2000; ++round) {
    bool all = true;
    for (auto& [id, peer] : streams_) {
      peer->Service();
      if (!peer->closed() && !peer->saw_end_of_stream()) all = false;
    }
    if (all) break;
    PumpOnce(1);
  }
  for (auto& [id, r] : sockets_) {
    for (auto& c : r->conns) {
      if (c->udp || !c->header_done || c->stream == 0) continue;
      auto peer = streams_.find(c->stream);
      if (peer == streams_.end()) continue;
      const std::string& got = peer->second->received();
      // What arrived has to be the beginning of what was sent. If wsSend reported "abcdef", the
      // peer may hold "abcd" but not "abd". Whether "abcd" is enough is decided by the next
      // branch, which asks for everything only on a direct connection with no error and an orderly
      // end.
      if (got.size() > c->sent.size() || c->sent.compare(0, got.size(), got) != 0) {
        Fail(Name(*r) + " stream " + std::to_string(c->stream) + ": the peer received " +
             std::to_string(got.size()) + " bytes that are not what wsSend sent (" +
             std::to_string(c->sent.size()) + ")");
      } else if (!c->via_socks && !c->send_failed && !c->error_seen &&
                 peer->second->saw_end_of_stream() && !peer->second->saw_reset() &&
                 got.size() != c->sent.size()) {
        Fail(Name(*r) + " stream " + std::to_string(c->stream) + ": the peer received " +
             std::to_string(got.size()) + " of " + std::to_string(c->sent.size()) + " sent bytes");
      }
    }
  }
}

void Scenario::CheckScenarioEnd() {
  // The peers hold descriptors of their own and go first, or they would be counted as left behind
  // below.
  streams_.clear();
  servers_.clear();
  udp_.reset();
  unused_port_.reset();
  dead_proxy_port_.reset();
  InLoop([] { DoEvents(); });
  std::set<std::string> keys = WindowKeys();
  for (const std::string& k : keys) {
    // Only names that were added count; a property that was there before and is gone now is not
    // reported.
    if (keys_before_.count(k) == 0) Fail("window property left behind: " + k);
  }
  if (SocketCountForTesting() != 0)
    Fail(std::to_string(SocketCountForTesting()) + " platform sockets left");
  if (MemLiveBlockCountForTesting() != blocks_before_) {
    Fail(std::to_string(MemLiveBlockCountForTesting() - blocks_before_) + " memory blocks left");
  }
  if (LiveObjectCount() != objects_before_) {
    Fail(std::to_string(LiveObjectCount() - objects_before_) + " library objects left");
  }
  if (PendingDeferredOpenCountForTesting() != 0) Fail("a deferred open was left");
  if (Window().TimerCount() != timers_before_) Fail("a window timer was left");
  // Compared by kind and count, so a descriptor closed and opened again under another number makes
  // no difference. The message gives totals only, which can be equal when one kind took the place
  // of another.
  if (std::multiset<std::string> fds = OpenDescriptors(env_.dns->port()); fds != fds_before_) {
    Fail("descriptors: " + std::to_string(fds_before_.size()) + " before, " +
         std::to_string(fds.size()) + " after");
  }
}

// --- the tests --------------------------------------------------------------------------

class ReentrancyStress : public SocketTest {
 public:
  static void SetUpTestSuite() { StartEnvironment(); }
  static void TearDownTestSuite() { EnvironmentSlot().reset(); }

 protected:
  void SetUp() override {
    SocketTest::SetUp();
    InstallCrashReport();
    Environment& env = SharedEnvironment();
    // Reports why a server did not start, before a scenario would use it through a null pointer.
    ASSERT_TRUE(env.dns && env.proxy) << env.error;
    ASSERT_EQ(SetDnsServersForThread(env.dns->ServerText()), 0);
  }

  // Runs the scenarios the options name; the seeds that failed.
  std::vector<uint64_t> RunScenarios(const RunOptions& o) {
    std::vector<uint64_t> failed;
    const uint64_t start = MonotonicMs();
    uint64_t ran = 0;
    for (uint64_t i = 0; i < o.scenarios; ++i) {
      // Looked at between scenarios, so the one that is running finishes and the run may go a
      // little over its budget.
      if (o.seconds != 0 && MonotonicMs() - start > o.seconds * 1000) {
        std::printf("stress: stopped at the %" PRIu64 " s budget\n", o.seconds);
        break;
      }
      const uint64_t seed = o.first_seed + i;
      // Written before the scenario is built, so a crash in any part of it names its seed.
      std::snprintf(g_current_seed_line, sizeof g_current_seed_line,
                    "\nstress: the scenario running was seed %" PRIu64 "\n", seed);
      Scenario scenario(seed, o.trace, SharedEnvironment());
      std::vector<std::string> problems = scenario.Run();
      ++ran;
      if (!problems.empty()) {
        failed.push_back(seed);
        // The report carries the violations, the trace around the first one and the variables that
        // replay the seed.
        std::string text;
        for (const std::string& p : problems) text += "  " + p + "\n";
        std::string tail;
        for (const std::string& t : scenario.trace_tail()) tail += "    " + t + "\n";
        ADD_FAILURE() << "seed " << seed << " (replay with KORVEX_STRESS_SEED=" << seed
                      << " KORVEX_STRESS_TRACE=1):\n"
                      << text << "  last steps:\n"
                      << tail;
        if (failed.size() >= o.max_failures) break;
      }
    }
    // The scenarios are over, so a crash from here on must not name the last seed.
    g_current_seed_line[0] = '\0';
    std::printf("stress: %" PRIu64 " scenarios from seed %" PRIu64 " in %.1f s, %zu failed\n", ran,
                o.first_seed, static_cast<double>(MonotonicMs() - start) / 1000.0, failed.size());
    return failed;
  }
};

// The seeded run: a fixed range by default, so every run of the suite covers the same
// scenarios, within a minute even on a loaded machine (the scenarios run in real time:
// a busy machine runs fewer of them, and says so); the environment widens it or
// replays one.
TEST_F(ReentrancyStress, SeededScenariosLeaveNothingBehindAndLoseNothing) {
  // Without variables in the environment this is seeds 1 to 200 within 60 seconds.
  RunOptions o = ReadRunOptions(1, 200, 60);
  std::vector<uint64_t> failed = RunScenarios(o);
  EXPECT_TRUE(failed.empty());
}

// A destination that speaks first and closes at once, reached through the proxy: its
// bytes can arrive with the proxy's reply and its close right after them. Every byte
// must reach the client before Closed, every time.
TEST_F(ReentrancyStress, ProxiedPeerThatSpeaksFirstAndClosesLosesNothing) {
  Environment& env = SharedEnvironment();
  // Payload lengths after the header; with 0 the header alone has to arrive. Each is tried 40
  // times, which makes 200 sessions, because the outcome hangs on timing between the proxy's
  // reply, the data and the close.
  const uint32_t kLengths[] = {0, 1, 40, 388, 5000};
  int lost = 0;
  std::string first_loss;
  for (uint32_t length : kLengths) {
    for (int round = 0; round < 40; ++round) {
      StreamServer server;
      std::unique_ptr<StreamPeer> peer;
      const uint32_t id = 1000 + round;
      StreamPlan plan;
      plan.length = length;
      // 1 << 20 is 1048576, far above the longest stream here, so the chunk size does not split
      // the data.
      plan.chunk = 1 << 20;
      plan.end = StreamEnd::kShutdown;
      // Declared before the socket and so destroyed after it, which keeps the recorder in place
      // for events raised while the socket goes.
      EventRecorder events;
      Ref<kxSocket> socket = kxSocket::Create();
      events.Attach(*socket);
      socket->UseSOCKS(kTrue);
      socket->SOCKSProtocol(SOCKS_V5);
      socket->SOCKSHost(u"127.0.0.1");
      socket->SOCKSPort(env.proxy->port());
      ASSERT_EQ(socket->wsOpen(u"127.0.0.1", server.port()), 1);
      const uint64_t end = MonotonicMs() + 3000;
      // Accepts, serves and pumps in turn until Closed has come or 3 seconds are over. The count
      // of exactly one is asserted afterwards, so a time-out fails there.
      for (int i = 0; i < 100000 && MonotonicMs() < end && events.Count("Closed") == 0; ++i) {
        server.Accept([&](int fd) { peer = std::make_unique<StreamPeer>(fd, id, plan); });
        if (peer) peer->Service();
        PumpOnce(1);
      }
      ASSERT_EQ(events.Count("Closed"), 1u) << length << " bytes, round " << round;
      // Builds what the peer was told to send, header first, and compares the whole of it, so
      // missing, doubled and misplaced bytes all count as a loss.
      std::string expected = stress::StreamHeader(id, length);
      for (uint32_t i = 0; i < length; ++i)
        expected.push_back(static_cast<char>(stress::StreamByte(id, i)));
      if (events.received != expected) {
        ++lost;
        // Only the first loss is described, with its events; the others are just counted, which
        // shows how often the timing went wrong.
        if (first_loss.empty()) {
          first_loss = std::to_string(length) + " bytes, round " + std::to_string(round) +
                       ": got " + std::to_string(events.received.size()) + " of " +
                       std::to_string(expected.size()) + "; events:";
          for (const std::string& line : events.lines) first_loss += " [" + line + "]";
        }
      }
    }
  }
  EXPECT_EQ(lost, 0) << first_loss;
}

}  // namespace
}  // namespace KorvexLib
