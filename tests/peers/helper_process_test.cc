// The real peers the suite starts (dnsmasq, dante, microsocks, sshd with ssh -D) end
// with the test process, however it ends, and leave no process of theirs behind when
// they are stopped: a peer that outlives its test keeps its port and its processes for
// good, and a later test can meet it on that port.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/dnsmasq_server.h"
#include "support/proxies.h"
#include "support/subprocess.h"

namespace KorvexLib {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kGoneWithin = std::chrono::seconds(10);

// A process as /proc shows it: its group and its start time, which tells a pid that
// was handed to a new process apart from the one seen before.
struct ProcessFacts {
  pid_t pgid = 0;
  unsigned long long start_time = 0;
  char state = '?';
};

std::optional<ProcessFacts> ReadFacts(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  // One line. getline, unlike a stream-buffer iterator, turns a read that fails because
  // the process ended meanwhile (ESRCH) into a failed stream instead of an exception.
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  // The name in parentheses may hold spaces; the fields after it are plain.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  ProcessFacts facts;
  std::string skip;
  fields >> facts.state >> skip >> facts.pgid;
  for (int field = 6; field < 22; ++field) fields >> skip;
  fields >> facts.start_time;
  if (!fields) return std::nullopt;
  return facts;
}

// Every live process in the groups led by `leaders`: the programs and what they forked.
std::map<pid_t, ProcessFacts> GroupMembers(const std::vector<pid_t>& leaders) {
  std::map<pid_t, ProcessFacts> members;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    std::optional<ProcessFacts> facts = ReadFacts(pid);
    if (!facts || facts->state == 'Z') continue;
    for (pid_t leader : leaders) {
      if (facts->pgid == leader) members.emplace(pid, *facts);
    }
  }
  return members;
}

// The processes of `seen` still running (a zombie holds nothing and counts as gone),
// once they are all gone or the bound has passed.
std::vector<pid_t> StillRunningAfterWaiting(const std::map<pid_t, ProcessFacts>& seen) {
  const auto until = Clock::now() + kGoneWithin;
  for (;;) {
    std::vector<pid_t> running;
    for (const auto& [pid, before] : seen) {
      std::optional<ProcessFacts> now = ReadFacts(pid);
      if (now && now->state != 'Z' && now->start_time == before.start_time) running.push_back(pid);
    }
    if (running.empty() || Clock::now() >= until) return running;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string PidList(const std::vector<pid_t>& pids) {
  std::string text;
  for (pid_t pid : pids) text += (text.empty() ? "" : " ") + std::to_string(pid);
  return text;
}

// One kind of peer, started through its fixture; the pids of its programs, or empty with
// `error` set. `hold` keeps the fixture alive for as long as the caller needs it.
struct PeerKind {
  const char* name;
  std::function<std::vector<pid_t>(std::shared_ptr<void>& hold, std::string* error)> start;
};

std::vector<pid_t> StartProxy(SocksProxy::Kind kind, std::shared_ptr<void>& hold,
                              std::string* error) {
  SocksProxy::Options options;
  options.kind = kind;
  std::shared_ptr<SocksProxy> proxy = SocksProxy::Start(options, error);
  if (!proxy) return {};
  hold = proxy;
  return proxy->pids();
}

const PeerKind kPeerKinds[] = {
    {"Dnsmasq",
     [](std::shared_ptr<void>& hold, std::string* error) -> std::vector<pid_t> {
       DnsmasqConfig config;
       config.hosts_lines = {"127.0.0.1 peer.test"};
       std::shared_ptr<DnsmasqServer> server = DnsmasqServer::Start(config, error);
       if (!server) return {};
       hold = server;
       return {server->pid()};
     }},
    // dante runs as `nobody` and forks helper processes of its own.
    {"Dante",
     [](auto& hold, auto* error) { return StartProxy(SocksProxy::Kind::kDante, hold, error); }},
    {"Microsocks",
     [](auto& hold, auto* error) {
       return StartProxy(SocksProxy::Kind::kMicrosocks, hold, error);
     }},
    {"SshD",
     [](auto& hold, auto* error) { return StartProxy(SocksProxy::Kind::kSsh, hold, error); }},
};

void PrintTo(const PeerKind& kind, std::ostream* os) { *os << kind.name; }

// Orphans of a crashed child come to this process, which reaps them, instead of becoming
// zombies of whatever runs as pid 1.
class OrphansComeHere : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
  void TearDown() override {
    for (int i = 0; i < 1000 && waitpid(-1, nullptr, WNOHANG) > 0; ++i) {
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
};

class PeerProcesses : public OrphansComeHere, public testing::WithParamInterface<PeerKind> {};

TEST_P(PeerProcesses, EndWithATestProcessThatCrashes) {
  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  const pid_t test = fork();
  ASSERT_GE(test, 0);
  if (test == 0) {
    // The "test process": starts the peer and reports its programs, then dies at once,
    // with no destructor, no atexit and no signal handler run.
    close(report[0]);
    std::shared_ptr<void> hold;
    std::string error;
    std::vector<pid_t> pids = GetParam().start(hold, &error);
    const int count = static_cast<int>(pids.size());
    (void)!write(report[1], &count, sizeof count);
    if (count > 0) (void)!write(report[1], pids.data(), pids.size() * sizeof(pid_t));
    pause();  // until the parent kills it
    _exit(0);
  }
  close(report[1]);
  int count = 0;
  std::vector<pid_t> pids;
  if (read(report[0], &count, sizeof count) == sizeof count && count > 0 && count < 16) {
    pids.resize(static_cast<std::size_t>(count));
    if (read(report[0], pids.data(), pids.size() * sizeof(pid_t)) !=
        static_cast<ssize_t>(pids.size() * sizeof(pid_t))) {
      pids.clear();
    }
  }
  close(report[0]);
  // What runs now, read while the test process is alive: the programs and their helpers.
  const std::map<pid_t, ProcessFacts> running = GroupMembers(pids);
  kill(test, SIGKILL);
  waitpid(test, nullptr, 0);
  ASSERT_FALSE(pids.empty()) << GetParam().name << " did not start in the child";
  ASSERT_GE(running.size(), pids.size()) << "each program leads a process group of its own";

  const std::vector<pid_t> left = StillRunningAfterWaiting(running);
  EXPECT_TRUE(left.empty()) << left.size() << " of " << running.size() << " processes of "
                            << GetParam().name << " outlived the crashed test: " << PidList(left);
}

TEST_P(PeerProcesses, LeaveNoProcessOnceStopped) {
  std::shared_ptr<void> hold;
  std::string error;
  const std::vector<pid_t> pids = GetParam().start(hold, &error);
  ASSERT_FALSE(pids.empty()) << error;
  const std::map<pid_t, ProcessFacts> running = GroupMembers(pids);
  ASSERT_GE(running.size(), pids.size());
  hold.reset();
  const std::vector<pid_t> left = StillRunningAfterWaiting(running);
  EXPECT_TRUE(left.empty()) << left.size() << " of " << running.size() << " processes of "
                            << GetParam().name << " outlived their stop: " << PidList(left);
}

INSTANTIATE_TEST_SUITE_P(Kinds, PeerProcesses, testing::ValuesIn(kPeerKinds),
                         [](const auto& info) { return std::string(info.param.name); });

// Programs of ours the tests start (kxcat as a listener, the demo's shell) keep the
// parent-death signal: a listener with nothing to write would otherwise run on for good.
TEST_F(OrphansComeHere, AProgramOfOursEndsWithATestProcessThatCrashes) {
  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  ASSERT_GE(null_fd, 0);
  const pid_t test = fork();
  ASSERT_GE(test, 0);
  if (test == 0) {
    close(report[0]);
    const pid_t pid =
        SpawnTiedToTest(KXCAT_PATH, {KXCAT_PATH, "listen", "0"}, {}, null_fd, null_fd, null_fd);
    (void)!write(report[1], &pid, sizeof pid);
    pause();
    _exit(0);
  }
  close(report[1]);
  close(null_fd);
  pid_t pid = 0;
  const bool reported = read(report[0], &pid, sizeof pid) == sizeof pid && pid > 0;
  close(report[0]);
  std::map<pid_t, ProcessFacts> running;
  if (reported) {
    if (std::optional<ProcessFacts> facts = ReadFacts(pid)) running.emplace(pid, *facts);
  }
  kill(test, SIGKILL);
  waitpid(test, nullptr, 0);
  ASSERT_EQ(running.size(), 1u) << "kxcat listen did not start in the child";
  const std::vector<pid_t> left = StillRunningAfterWaiting(running);
  EXPECT_TRUE(left.empty()) << "kxcat listen outlived the crashed test: " << PidList(left);
}

}  // namespace
}  // namespace KorvexLib
