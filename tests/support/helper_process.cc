#include "support/helper_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <utility>

namespace KorvexLib {
namespace {

// How long a program gets between SIGTERM and SIGKILL when the test process died: there
// is nobody left to wait for a clean stop.
constexpr int kOrphanGraceMs = 500;
// How long Start waits for the keeper to say which pid the program got.
constexpr int kReportWaitMs = 5000;
// How long Stop waits for the keeper beyond the grace it gave the program.
constexpr int kKeeperExtraWaitMs = 2000;

using Clock = std::chrono::steady_clock;

// Closes every descriptor from 3 up except `a` and `b`. Only system calls: it runs in a
// child forked from a process with other threads.
void CloseAllBut(int a, int b) {
  const unsigned low = static_cast<unsigned>(a < b ? a : b);
  const unsigned high = static_cast<unsigned>(a < b ? b : a);
  if (low > 3) close_range(3, low - 1, 0);
  if (high > low + 1) close_range(low + 1, high - 1, 0);
  close_range(high + 1, UINT_MAX, 0);
}

// Waits up to `ms` for `pid` to end without reaping it, so that its pid, and with it its
// process group, cannot be taken by another process before the group is signalled.
bool EndsWithin(pid_t pid, int ms) {
  for (int waited = 0;; waited += 10) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid) {
      return true;
    }
    if (waited >= ms) return false;
    poll(nullptr, 0, 10);
  }
}

// Gives the calling process a mount namespace of its own, with `files` bound over
// /etc/hosts and /etc/nsswitch.conf there. Only system calls, as between fork and exec.
bool EnterPrivateHosts(const PrivateHostFiles& files) {
  if (unshare(CLONE_NEWNS) != 0) return false;
  // Private first, so the binds below never propagate back to the machine's mounts.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  if (mount(files.hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) return false;
  return files.nsswitch.empty() ||
         mount(files.nsswitch.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) == 0;
}

// The keeper, in the forked child: starts the program, reports its pid on `report`, then
// waits for the program to end or the lifeline to hang up. Only async-signal-safe calls:
// the test process may have had other threads when it forked.
[[noreturn]] void RunKeeper(char* const* argv, const PrivateHostFiles* private_files, int null_fd,
                            int log_fd, int lifeline, int report) {
  dup2(null_fd, STDIN_FILENO);
  dup2(log_fd, STDOUT_FILENO);
  dup2(log_fd, STDERR_FILENO);
  CloseAllBut(lifeline, report);
  // Its child must stay waitable, whatever the test process did with SIGCHLD.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigaction(SIGCHLD, &default_action, nullptr);
  const pid_t keeper = getpid();
  const pid_t program = fork();
  if (program == 0) {
    // A group of its own, so the keeper can end whatever the program forks as well.
    setpgid(0, 0);
    // Should the keeper be killed outright, the program goes with it (unless it changes
    // its user, which is why the keeper exists).
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != keeper) _exit(127);
    if (private_files && !EnterPrivateHosts(*private_files)) {
      static const char kFailed[] = "could not bind the private hosts file (needs root)\n";
      (void)!write(STDERR_FILENO, kFailed, sizeof kFailed - 1);
      _exit(126);
    }
    execv(argv[0], argv);
    _exit(127);
  }
  if (program > 0) setpgid(program, program);  // set from both sides: no window either way
  const pid_t reported = program > 0 ? program : 0;
  (void)!write(report, &reported, sizeof reported);
  close(report);
  if (program < 0) _exit(127);

  int grace_ms = kOrphanGraceMs;
  for (;;) {
    if (EndsWithin(program, 0)) {
      // Whatever it left running in its group goes too.
      kill(-program, SIGKILL);
      waitpid(program, nullptr, 0);
      _exit(0);
    }
    pollfd p{lifeline, POLLIN, 0};
    if (poll(&p, 1, 100) == 1) {
      // Stop writes the grace it allows before it closes; a test process that died
      // wrote nothing.
      int32_t asked = 0;
      if (read(lifeline, &asked, sizeof asked) == static_cast<ssize_t>(sizeof asked) &&
          asked >= 0) {
        grace_ms = asked;
      }
      break;
    }
  }
  kill(-program, SIGTERM);
  if (!EndsWithin(program, grace_ms)) kill(-program, SIGKILL);
  // The group's other members may outlive the leader's SIGTERM.
  kill(-program, SIGKILL);
  waitpid(program, nullptr, 0);
  _exit(0);
}

// Reads one pid from `fd`, waiting at most `ms`; 0 when none came.
pid_t ReadPid(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, ms) != 1) return 0;
  pid_t pid = 0;
  if (read(fd, &pid, sizeof pid) != static_cast<ssize_t>(sizeof pid)) return 0;
  return pid;
}

// Reaps `pid` if it ends within `ms`.
bool ReapWithin(pid_t pid, int ms) {
  const auto until = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    pid_t done = waitpid(pid, nullptr, WNOHANG);
    if (done == pid || (done < 0 && errno == ECHILD)) return true;
    if (Clock::now() >= until) return false;
    poll(nullptr, 0, 10);
  }
}

}  // namespace

HelperProcess::HelperProcess(HelperProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      keeper_(std::exchange(other.keeper_, -1)),
      lifeline_(std::exchange(other.lifeline_, -1)),
      ended_(std::exchange(other.ended_, false)),
      log_path_(std::move(other.log_path_)) {}

HelperProcess& HelperProcess::operator=(HelperProcess&& other) noexcept {
  if (this != &other) {
    Stop();
    pid_ = std::exchange(other.pid_, -1);
    keeper_ = std::exchange(other.keeper_, -1);
    lifeline_ = std::exchange(other.lifeline_, -1);
    ended_ = std::exchange(other.ended_, false);
    log_path_ = std::move(other.log_path_);
  }
  return *this;
}

HelperProcess::~HelperProcess() { Stop(); }

bool HelperProcess::Start(const std::vector<std::string>& argv, const std::string& log_path,
                          std::string* error, const PrivateHostFiles* private_files) {
  Stop();
  // Everything the keeper needs is made before the fork: after it, no allocation.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int lifeline[2] = {-1, -1}, report[2] = {-1, -1};
  if (log_fd < 0 || null_fd < 0 || pipe2(lifeline, O_CLOEXEC) != 0 ||
      pipe2(report, O_CLOEXEC) != 0) {
    *error = "cannot prepare " + argv[0] + " (" + log_path + "): " + std::strerror(errno);
    for (int fd : {log_fd, null_fd, lifeline[0], lifeline[1], report[0], report[1]}) {
      if (fd >= 0) close(fd);
    }
    return false;
  }
  const pid_t keeper = fork();
  if (keeper == 0) RunKeeper(args.data(), private_files, null_fd, log_fd, lifeline[0], report[1]);
  const int fork_errno = errno;
  for (int fd : {log_fd, null_fd, lifeline[0], report[1]}) close(fd);
  if (keeper < 0) {
    close(lifeline[1]);
    close(report[0]);
    *error = "cannot start " + argv[0] + ": " + std::strerror(fork_errno);
    return false;
  }
  const pid_t program = ReadPid(report[0], kReportWaitMs);
  close(report[0]);
  keeper_ = keeper;
  lifeline_ = lifeline[1];
  log_path_ = log_path;
  pid_ = -1;
  if (program <= 0) {
    Stop();
    *error = "cannot start " + argv[0] + ": its keeper could not fork";
    return false;
  }
  pid_ = program;
  return true;
}

void HelperProcess::Stop(std::chrono::milliseconds grace) {
  if (keeper_ <= 0) return Forget();
  const int32_t grace_ms = static_cast<int32_t>(grace.count());
  (void)!write(lifeline_, &grace_ms, sizeof grace_ms);
  close(lifeline_);
  lifeline_ = -1;
  if (!ReapWithin(keeper_, grace_ms + kKeeperExtraWaitMs)) {
    // The keeper is stuck: end the group and the keeper from here.
    if (pid_ > 0) kill(-pid_, SIGKILL);
    kill(keeper_, SIGKILL);
    ReapWithin(keeper_, kKeeperExtraWaitMs);
  }
  Forget();
}

bool HelperProcess::Exited() {
  if (ended_) return true;
  if (keeper_ <= 0) return false;
  // The keeper ends only once the program has (or when told to stop it).
  pid_t done = waitpid(keeper_, nullptr, WNOHANG);
  if (done != keeper_ && !(done < 0 && errno == ECHILD)) return false;
  Forget();
  ended_ = true;
  return true;
}

void HelperProcess::Forget() {
  if (lifeline_ >= 0) close(lifeline_);
  lifeline_ = -1;
  keeper_ = -1;
  ended_ = false;
}

}  // namespace KorvexLib
