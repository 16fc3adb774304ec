/*
 * Builds throwaway networks out of Linux network namespaces by running ip, nft and, for delayed
 * links, vde_switch and wirefilter, and takes them down again. Build makes the folder, namespaces,
 * links, rule tables and neighbour entries in that order and notes what needs undoing in members
 * as it goes, so the destructor can clear up a build that stopped halfway. Namespace and folder
 * names carry the owner's pid, which lets a later process recognise what a dead one left. Programs
 * enter a namespace between fork and exec, while sockets and sysctls use a NetnsScope that moves
 * the calling thread and then moves it back.
 */
#include "net_bed.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/subprocess.h"

namespace KorvexLib {
namespace {

// Build starts names with this and RemoveLeftovers and NamespacesOf search for it, so beds left
// under another prefix would no longer be found.
constexpr const char* kPrefix = "kxnb";
constexpr const char* kTable = "kxbed";
// Limits each command run through RunProcess, and also the wait for vde_switch to go into the
// background.
constexpr int kCommandLimitMs = 10000;

// Atomic so that beds made on several threads of one process still get different names.
std::atomic<int> g_bed_sequence{0};

// PATH is searched first, in its own order. The fixed folders follow because an account's PATH may
// lack the sbin ones, where ip and nft can live. Empty when nothing executable is found.
std::string FindProgram(const std::string& name) {
  std::vector<std::string> folders;
  if (const char* path = std::getenv("PATH")) {
    std::istringstream parts(path);
    std::string folder;
    while (std::getline(parts, folder, ':')) folders.push_back(folder);
  }
  for (const char* extra : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) folders.push_back(extra);
  for (const std::string& folder : folders) {
    const std::string candidate = folder + "/" + name;
    if (!folder.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// The program or the reason it is missing, naming the Debian package that has it.
bool Need(const std::string& name, const std::string& package, std::string* path,
          std::string* error) {
  *path = FindProgram(name);
  if (!path->empty()) return true;
  *error = name + " was not found: install the Debian package " + package;
  return false;
}

// A file that is missing or unreadable gives an empty string; KillEverything and LogText rely on
// getting that instead of an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The first byte, 02, marks a locally administered unicast address. Kind 0 is a host's eth0 and
// kind 1 the bridge end of its veth pair, so MacOf(1, 10) is 02:00:00:00:01:0a.
std::string MacOf(int kind, int host) {
  char text[32];
  std::snprintf(text, sizeof text, "02:00:00:00:%02x:%02x", kind, host);
  return text;
}

// Signal 0 only tests for existence. A refusal such as EPERM still means the process is there, so
// only ESRCH counts as gone.
bool Alive(pid_t pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

// The pids of every process inside a namespace, as `ip netns pids` lists them.
std::vector<pid_t> PidsIn(const std::string& ip, const std::string& ns) {
  std::vector<pid_t> pids;
  ProcessResult listed = RunProcess(ip, {"netns", "pids", ns}, {}, {}, kCommandLimitMs);
  std::istringstream lines(listed.out);
  long pid = 0;
  while (lines >> pid) {
    // The result is handed to SIGKILL, so pid 1 and the test process itself must never be in it.
    if (pid > 1 && pid != getpid()) pids.push_back(static_cast<pid_t>(pid));
  }
  return pids;
}

// Waits, bounded, until `ready` holds, checking every 20 ms.
template <typename Ready>
bool WaitUntil(Ready ready, int limit_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  // The condition is tested before the clock, so one that already holds succeeds even with a limit
  // of 0. A slow `ready` can overrun the limit, because the time is looked at only between checks.
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Whether `pid` still runs; a zombie waiting for a parent that is not us has stopped.
bool Running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The line reads "pid (name) state ...", and the name may itself hold spaces and brackets.
  // Searching from the end finds the bracket that closes it: in "42 (a) b) Z 1" the state is the Z
  // two characters after the last one.
  const std::size_t end = line.rfind(')');
  return end != std::string::npos && end + 2 < line.size() && line[end + 2] != 'Z';
}

// SIGKILL is delivered, not awaited: a process may still be on its way out for a moment.
void KillAndWait(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids) kill(pid, SIGKILL);
  // A child of ours stays a zombie until it is reaped, hence the waitpid in the loop; for other
  // processes that call fails without effect. After 2 seconds the wait ends without telling the
  // caller.
  WaitUntil(
      [&] {
        for (pid_t pid : pids) {
          waitpid(pid, nullptr, WNOHANG);  // ours to reap, if we started it
          if (Running(pid)) return false;
        }
        return true;
      },
      2000);
}

// The processes go first because deleting only takes the name away: a namespace lives on while a
// process is still inside it.
void KillNamespace(const std::string& ip, const std::string& ns) {
  // Twice: a process may have started another one while the first list was read.
  for (int round = 0; round < 2; ++round) KillAndWait(PidsIn(ip, ns));
  RunProcess(ip, {"netns", "delete", ns}, {}, {}, kCommandLimitMs);
}

// Starts `argv` in a fresh process group inside the namespace `ns`, output to `log`. The
// child dies with the thread that started it, so a test process that crashes leaves no
// helper running behind it.
pid_t SpawnIn(const std::string& ns, const std::vector<std::string>& argv,
              const std::string& log, std::string* error) {
  const std::string ns_path = "/run/netns/" + ns;
  // Built before the fork, because allocating memory in the child of a threaded process can
  // deadlock. The pointers refer to the strings in `argv`, which outlive the exec.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Taken before the fork so the child can compare it with getppid.
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    *error = std::string("fork: ") + std::strerror(errno);
    return -1;
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after prctl. One that died earlier has
    // already been replaced as parent, which this comparison notices.
    if (getppid() != parent) _exit(126);
    const int ns_fd = open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
    // Only the network changes: the child keeps the machine's files and process ids, so log paths
    // and pid files mean the same inside and outside.
    if (ns_fd < 0 || setns(ns_fd, CLONE_NEWNET) != 0) _exit(126);
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in < 0 || out < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    // Drops every descriptor above the standard three, so the helper does not hold the test's
    // sockets or pipes open. The copies made by dup2 stay.
    close_range(3, ~0u, 0);
    // execv does not search PATH, so the first argument has to be a usable path already.
    execv(args[0], args.data());
    _exit(127);
  }
  // A pid says only that the fork worked. A child that fails its setup exits with 126 and one
  // whose exec fails with 127, so callers must look at the exit status or wait for an effect of
  // the program.
  return pid;
}

}  // namespace

// --- Availability and leftovers ----------------------------------------------------------

std::string NetBed::Unavailable() {
  if (geteuid() != 0) return "the network test bed needs root (it makes network namespaces)";
  std::string made;
  // A namespace of a short-lived thread: the test's own threads stay where they are.
  std::thread probe([&made] {
    if (unshare(CLONE_NEWNET) != 0) {
      made = std::string("cannot make a network namespace here: ") + std::strerror(errno);
    }
  });
  probe.join();
  return made;
}

void NetBed::RemoveLeftovers() {
  const std::string ip = FindProgram("ip");
  if (ip.empty()) return;
  ProcessResult listed = RunProcess(ip, {"netns", "list"}, {}, {}, kCommandLimitMs);
  std::istringstream lines(listed.out);
  std::string line;
  auto owner_gone = [](const std::string& name) {
    // "kxnb<pid>-..." names a bed of process <pid>.
    if (name.rfind(kPrefix, 0) != 0) return false;
    // In "kxnb4242-1-h0" the number read is 4242, since strtol stops at the dash. A name without a
    // number gives 0 and is left alone.
    const long owner = std::strtol(name.c_str() + std::strlen(kPrefix), nullptr, 10);
    return owner > 0 && owner != getpid() && !Alive(static_cast<pid_t>(owner));
  };
  while (std::getline(lines, line)) {
    // ip may list a namespace as "name (id: 0)", so the name ends at the first space. Without a
    // space, find returns npos and substr keeps the whole line.
    const std::string name = line.substr(0, line.find(' '));
    if (owner_gone(name)) KillNamespace(ip, name);
  }
  std::error_code ignored;
  // Folders are matched separately from namespaces, since a bed may have lost one and kept the
  // other.
  for (const auto& entry : std::filesystem::directory_iterator("/tmp", ignored)) {
    const std::string name = entry.path().filename().string();
    if (owner_gone(name)) std::filesystem::remove_all(entry.path(), ignored);
  }
}

std::vector<std::string> NetBed::NamespacesOf(pid_t owner) {
  std::vector<std::string> names;
  const std::string ip = FindProgram("ip");
  if (ip.empty()) return names;
  // The closing dash matters: without it, owner 12 would also match the beds of process 123.
  const std::string prefix = kPrefix + std::to_string(owner) + "-";
  std::istringstream lines(RunProcess(ip, {"netns", "list"}, {}, {}, kCommandLimitMs).out);
  std::string line;
  while (std::getline(lines, line)) {
    const std::string name = line.substr(0, line.find(' '));
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  return names;
}

std::vector<pid_t> NetBed::ProcessesIn(const std::string& ns) { return PidsIn(FindProgram("ip"), ns); }

// --- Making the bed ---------------------------------------------------------------------

std::string NetBed::Address(int host) { return "198.51.100." + std::to_string(host + 1); }

std::unique_ptr<NetBed> NetBed::Create(const std::vector<NetHostSpec>& hosts,
                                       std::string* error) {
  std::unique_ptr<NetBed> bed(new NetBed());
  if (!bed->Build(hosts, error)) return nullptr;  // the destructor removes what was made
  return bed;
}

// On failure `error` gets the whole command line with its exit code and error output. Callers
// chain these calls with ||, so the first failure stops the chain and its message is the one kept.
bool NetBed::Ip(const std::vector<std::string>& arguments, std::string* error) {
  ProcessResult result = RunProcess(FindProgram("ip"), arguments, {}, {}, kCommandLimitMs);
  if (result.exit_code == 0) return true;
  std::string command = "ip";
  for (const std::string& a : arguments) command += " " + a;
  *error = command + " failed (" + std::to_string(result.exit_code) + "): " + result.err;
  return false;
}

bool NetBed::Build(const std::vector<NetHostSpec>& hosts, std::string* error) {
  if (hosts.size() < 2 || hosts.size() > 16) {
    *error = "a bed has 2 to 16 hosts";
    return false;
  }
  // Programs are looked up before anything is made, so a missing one leaves nothing to undo.
  std::string path;
  if (!Need("ip", "iproute2", &path, error) || !Need("nft", "nftables", &path, error)) return false;
  for (const NetHostSpec& spec : hosts) {
    // Only delayed links need the VDE tools. A jitter without a delay has no effect, because
    // AddLink makes a plain link for it.
    if (spec.delay_ms > 0 && (!Need("vde_switch", "vde2", &path, error) ||
                              !Need("wirefilter", "vde2", &path, error))) {
      return false;
    }
  }
  // For the first bed of process 4242 this is "kxnb4242-1", giving the namespaces "kxnb4242-1-net"
  // and "kxnb4242-1-h0", and a folder in /tmp with six more characters.
  prefix_ = kPrefix + std::to_string(getpid()) + "-" + std::to_string(++g_bed_sequence);
  std::string folder_template = "/tmp/" + prefix_ + "-XXXXXX";
  if (mkdtemp(folder_template.data()) == nullptr) {
    *error = "cannot make a temporary folder";
    return false;
  }
  // Set only once mkdtemp has made the folder and filled in its name, so the destructor never
  // removes a path that this bed did not create.
  folder_ = folder_template;

  bridge_ns_ = prefix_ + "-net";
  // Index 0 is the bridge's namespace and index i is host i - 1, so three hosts make four
  // namespaces. Making the bridge's first puts it last in the destructor's reverse walk.
  for (std::size_t i = 0; i <= hosts.size(); ++i) {
    const std::string ns = i == 0 ? bridge_ns_ : prefix_ + "-h" + std::to_string(i - 1);
    if (!Ip({"netns", "add", ns}, error)) return false;
    // Noted right after each success, so a failure on the next one still gets this one deleted.
    made_.push_back(ns);
    if (i > 0) hosts_.push_back(Host{ns, hosts[i - 1]});
  }
  if (!Ip({"-n", bridge_ns_, "link", "add", "br0", "type", "bridge"}, error) ||
      !Ip({"-n", bridge_ns_, "link", "set", "br0", "up"}, error)) {
    return false;
  }
  // The sysctls come before AddLink because a new interface takes its settings from "default", and
  // eth0 does not exist yet.
  for (int i = 0; i < host_count(); ++i) {
    const std::string& ns = hosts_[i].ns;
    // IPv6 stays off: its router and neighbour messages would be traffic no test asked for.
    if (!Sysctl(i, "net/ipv6/conf/all/disable_ipv6", "1", error) ||
        !Sysctl(i, "net/ipv6/conf/default/disable_ipv6", "1", error) ||
        !Ip({"-n", ns, "link", "set", "lo", "up"}, error) || !AddLink(i, error)) {
      return false;
    }
    // The chain starts empty and accepts everything. It has to exist before Drop can add rules to
    // it or Heal can flush it.
    const std::string table = "table inet " + std::string(kTable) +
                              " {\n  chain input {\n    type filter hook input priority 0;"
                              " policy accept;\n  }\n}\n";
    if (!Nft(i, table, error)) return false;
  }
  // Each host gets a fixed entry for every other one, so three hosts need six. The hardware
  // address must be the one AddLink gave to that host's eth0, or frames would go to nobody.
  for (int i = 0; i < host_count(); ++i) {
    for (int j = 0; j < host_count(); ++j) {
      if (i != j && !Ip({"-n", hosts_[i].ns, "neigh", "replace", Address(j), "lladdr",
                         MacOf(0, j), "nud", "permanent", "dev", "eth0"},
                        error)) {
        return false;
      }
    }
  }
  return true;
}

bool NetBed::AddLink(int host, std::string* error) {
  const std::string& ns = hosts_[host].ns;
  const NetHostSpec& spec = hosts_[host].spec;
  const std::string n = std::to_string(host);
  const std::string veth = "h" + n;
  // One command makes both ends: h<n> stays with the bridge and eth0 appears directly in the
  // host's namespace.
  if (!Ip({"-n", bridge_ns_, "link", "add", veth, "address", MacOf(1, host), "type", "veth",
           "peer", "name", "eth0", "netns", ns, "address", MacOf(0, host)},
          error) ||
      !Ip({"-n", ns, "addr", "add", Address(host) + "/24", "dev", "eth0"}, error) ||
      !Ip({"-n", ns, "link", "set", "eth0", "up"}, error) ||
      !Ip({"-n", bridge_ns_, "link", "set", veth, "up"}, error)) {
    return false;
  }
  if (spec.delay_ms <= 0) return Ip({"-n", bridge_ns_, "link", "set", veth, "master", "br0"}, error);

  // The detour: veth end and tap A on a bridge of their own, the hub on tap A, the
  // wirefilter between the hub and tap B, and tap B on the bed's bridge.
  const std::string local_bridge = "l" + n, tap_a = "ta" + n, tap_b = "tb" + n;
  const std::string hub = folder_ + "/hub" + n, hub_pid = folder_ + "/hub" + n + ".pid";
  const std::string hub_log = folder_ + "/hub" + n + ".log";
  const std::string filter_log = folder_ + "/wirefilter" + n + ".log";
  if (!Ip({"-n", bridge_ns_, "link", "add", local_bridge, "type", "bridge"}, error) ||
      !Ip({"-n", bridge_ns_, "link", "set", local_bridge, "up"}, error) ||
      !Ip({"-n", bridge_ns_, "link", "set", veth, "master", local_bridge}, error)) {
    return false;
  }
  // The log and pid file are noted before the start, so a hub is still found and stopped when a
  // later step fails.
  logs_.push_back(hub_log);
  pid_files_.push_back(hub_pid);
  const pid_t starter =
      SpawnIn(bridge_ns_,
              {FindProgram("vde_switch"), "--daemon", "--hub", "--tap", tap_a, "--sock", hub,
               "--pidfile", hub_pid},
              hub_log, error);
  if (starter < 0) return false;
  int status = 0;
  // With --daemon the started process returns at once and the hub goes on in the background.
  if (!WaitUntil([&] { return waitpid(starter, &status, WNOHANG) == starter; }, kCommandLimitMs) ||
      !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *error = "vde_switch did not start: " + ReadFile(hub_log);
    return false;
  }
  // The taps are made by the other programs in their own time, so the code polls for the device
  // before configuring it.
  auto device_exists = [&](const std::string& name) {
    return RunProcess(FindProgram("ip"), {"-n", bridge_ns_, "link", "show", name}, {}, {},
                      kCommandLimitMs)
               .exit_code == 0;
  };
  if (!WaitUntil([&] { return device_exists(tap_a); }, 5000)) {
    *error = "vde_switch made no tap " + tap_a + ": " + ReadFile(hub_log);
    return false;
  }
  if (!Ip({"-n", bridge_ns_, "link", "set", tap_a, "master", local_bridge}, error) ||
      !Ip({"-n", bridge_ns_, "link", "set", tap_a, "up"}, error)) {
    return false;
  }
  // The wirefilter reads its standard input for commands, so it gets one that never ends
  // (and never a pipe through dpipe, which damages packets). Its shell leads a session of
  // its own, so killing that process group stops the shell, sleep and wirefilter together.
  std::string delay = std::to_string(spec.delay_ms);
  // A delay of 50 with a jitter of 10 becomes "50+10".
  if (spec.jitter_ms > 0) delay += "+" + std::to_string(spec.jitter_ms);
  const std::string pipeline = "sleep infinity | exec " + FindProgram("wirefilter") + " -v " +
                               hub + ":tap://" + tap_b + " -d " + delay;
  logs_.push_back(filter_log);
  const pid_t filter = SpawnIn(bridge_ns_, {"/bin/sh", "-c", pipeline}, filter_log, error);
  if (filter < 0) return false;
  // SpawnIn makes the child the leader of its own group, so its pid is also the group's id. The
  // hub is not listed here: it has left its starter and is reached through its pid file.
  groups_.push_back(filter);
  if (!WaitUntil([&] { return device_exists(tap_b); }, 5000)) {
    *error = "wirefilter made no tap " + tap_b + ": " + ReadFile(filter_log);
    return false;
  }
  // Joining br0 comes last, so the host is connected to the others only when the whole detour
  // stands.
  return Ip({"-n", bridge_ns_, "link", "set", tap_b, "master", "br0"}, error) &&
         Ip({"-n", bridge_ns_, "link", "set", tap_b, "up"}, error);
}

void NetBed::KillEverything() {
  // A negative pid addresses the whole group, which reaches sleep and wirefilter as well as their
  // shell.
  for (pid_t group : groups_) kill(-group, SIGKILL);
  std::vector<pid_t> pids = groups_;
  groups_.clear();
  for (const std::string& file : pid_files_) {
    const long pid = std::strtol(ReadFile(file).c_str(), nullptr, 10);
    // A missing or empty pid file reads as 0 and is skipped. That matters because kill treats 0
    // and negative numbers as process groups.
    if (pid > 1) pids.push_back(static_cast<pid_t>(pid));
  }
  pid_files_.clear();
  KillAndWait(pids);
}

// Processes are stopped first, while the folder with their pid files still exists; the folder
// itself goes last. An empty folder_ means the build ended before making one.
NetBed::~NetBed() {
  KillEverything();
  const std::string ip = FindProgram("ip");
  // Hosts first, then the bridge's namespace, whose taps the hub and filter held.
  for (auto ns = made_.rbegin(); ns != made_.rend(); ++ns) KillNamespace(ip, *ns);
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
}

// --- Conditions -------------------------------------------------------------------------

bool NetBed::Nft(int host, const std::string& script, std::string* error) {
  // The script goes in through standard input, so quotes and symbols in a match expression never
  // pass through a shell. A host number out of range throws from at().
  ProcessResult result = RunProcess(FindProgram("ip"),
                                    {"netns", "exec", hosts_.at(host).ns, FindProgram("nft"),
                                     "-f", "-"},
                                    script, {}, kCommandLimitMs);
  if (result.exit_code == 0) return true;
  *error = "nft in host " + std::to_string(host) + " refused\n" + script + result.err;
  return false;
}

// Drop(1, "tcp dport 7", ...) adds the rule: iifname "eth0" tcp dport 7 drop. Naming eth0 spares
// the host's loopback traffic. Rules add up, so a packet is lost if any one of them matches.
bool NetBed::Drop(int host, const std::string& match, std::string* error) {
  return Nft(host,
             "add rule inet " + std::string(kTable) + " input iifname \"eth0\" " + match +
                 " drop\n",
             error);
}

// Flushing empties the chain but keeps it and its accept policy, so Drop works again afterwards.
bool NetBed::Heal(int host, std::string* error) {
  return Nft(host, "flush chain inet " + std::string(kTable) + " input\n", error);
}

bool NetBed::Sysctl(int host, const std::string& key, const std::string& value,
                    std::string* error) {
  NetnsScope inside(hosts_.at(host).ns);
  if (!inside.entered()) {
    *error = "cannot enter " + hosts_[host].ns;
    return false;
  }
  // Opened from inside: the file of this namespace's own stack.
  std::ofstream file("/proc/sys/" + key);
  file << value << "\n";
  // The text sits in the stream's buffer until it is flushed, so a value the kernel refuses shows
  // up only after closing. Testing earlier would miss it.
  file.close();
  if (file.fail()) {
    *error = "cannot set " + key + " in " + hosts_[host].ns;
    return false;
  }
  return true;
}

// Removing a host twice succeeds. Its entry stays in hosts_, so the other hosts keep their
// numbers.
bool NetBed::RemoveHost(int host, std::string* error) {
  Host& h = hosts_.at(host);
  if (h.removed) return true;
  // Deleting one end of a veth pair deletes the other, so the host loses eth0 at the same moment.
  if (!Ip({"-n", bridge_ns_, "link", "delete", "h" + std::to_string(host)}, error)) return false;
  KillNamespace(FindProgram("ip"), h.ns);
  h.removed = true;
  return true;
}

pid_t NetBed::Spawn(int host, const std::vector<std::string>& argv, const std::string& log_path,
                    std::string* error) {
  const pid_t pid = SpawnIn(hosts_.at(host).ns, argv, log_path, error);
  // Recorded only after a successful fork, so -1 never gets into groups_, where negating it would
  // address process 1.
  if (pid > 0) {
    groups_.push_back(pid);
    logs_.push_back(log_path);
  }
  return pid;
}

// The scope ends on return, but a socket keeps the namespace it was made in. The caller owns the
// descriptor; -1 means failure.
int NetBed::SocketIn(int host, int domain, int type) const {
  NetnsScope inside(hosts_.at(host).ns);
  if (!inside.entered()) return -1;
  return socket(domain, type | SOCK_CLOEXEC, 0);
}

std::string NetBed::LogText() const {
  std::string text;
  for (const std::string& log : logs_) text += "--- " + log + "\n" + ReadFile(log);
  return text;
}

// --- Entering a namespace ---------------------------------------------------------------

NetnsScope::NetnsScope(const std::string& ns) {
  // Namespaces belong to threads, so this must be thread-self: /proc/self would give the main
  // thread's.
  home_fd_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  // The thread moves only if its own namespace could be opened first, so it never goes in without
  // a way back.
  entered_ = home_fd_ >= 0 && fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
  if (fd >= 0) close(fd);
}

// setns acts on the calling thread, so the scope has to end on the thread that began it.
NetnsScope::~NetnsScope() {
  if (entered_) setns(home_fd_, CLONE_NEWNET);
  if (home_fd_ >= 0) close(home_fd_);
}

// --- Round trips ------------------------------------------------------------------------

std::string RoundTrip::Text() const {
  char text[128];
  std::snprintf(text, sizeof text, "RTT %.1f ms median (min %.1f, max %.1f, %d exchanges)",
                median_ms, min_ms, max_ms, samples);
  return text;
}

RoundTrip MeasureRoundTrip(const NetBed& bed, int from, const std::string& address,
                           uint16_t port, int exchanges) {
  RoundTrip trip;
  const int fd = bed.SocketIn(from, AF_INET, SOCK_STREAM | SOCK_NONBLOCK);
  if (fd < 0) return trip;
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  // True only if the wanted event itself arrived; a timeout or a bare error counts as failure.
  auto wait = [fd](short events, int limit_ms) {
    pollfd p{fd, events, 0};
    return poll(&p, 1, limit_ms) == 1 && (p.revents & events) != 0;
  };
  int failure = 0;
  socklen_t length = sizeof failure;
  // A non-blocking connect normally reports EINPROGRESS. The socket turns writable on success and
  // on failure alike, so SO_ERROR has to tell which it was.
  if ((connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) ||
      !wait(POLLOUT, 10000) || getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &length) != 0 ||
      failure != 0) {
    close(fd);
    return trip;
  }
  std::vector<double> samples;
  for (int i = 0; i < exchanges; ++i) {
    // The letter changes with each exchange, so an echo left over from the one before is not taken
    // for the current answer.
    const char byte = static_cast<char>('a' + i % 26);
    char back = 0;
    const auto start = std::chrono::steady_clock::now();
    if (send(fd, &byte, 1, MSG_NOSIGNAL) != 1 || !wait(POLLIN, 10000) ||
        recv(fd, &back, 1, 0) != 1 || back != byte) {
      // The exchanges that were completed still count; only the rest are given up.
      break;
    }
    samples.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  close(fd);
  if (samples.empty()) return trip;
  std::sort(samples.begin(), samples.end());
  trip.samples = static_cast<int>(samples.size());
  trip.min_ms = samples.front();
  trip.max_ms = samples.back();
  // For an even count this is the upper of the two middle values: with 10 samples it is index 5,
  // the sixth smallest.
  trip.median_ms = samples[samples.size() / 2];
  return trip;
}

}  // namespace KorvexLib
