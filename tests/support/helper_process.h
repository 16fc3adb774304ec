// A peer program the suite starts (dnsmasq, dante, microsocks, sshd, ssh -D), tied to the
// test process so that it never outlives it, however the test ends: a crash, a kill by
// CTest's time-out, an assertion in another thread.
//
// PR_SET_PDEATHSIG alone does not do that: the kernel clears it when a program changes
// its effective user (dante switches to `nobody`), it is not inherited by what the
// program forks (dante's helper processes), and it fires when the *thread* that forked
// exits, not the process. So each program gets a keeper: a small forked process of ours
// that holds the read end of a pipe whose write end only the test process holds. When the
// test process ends, all its descriptors close, the keeper sees the pipe hang up and ends
// the program's whole process group. Owned by one thread; not copyable, movable.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace KorvexLib {

// Files bound over the machine's own /etc/hosts and /etc/nsswitch.conf for one program,
// in a mount namespace of its own (needs root); nothing changes outside it.
struct PrivateHostFiles {
  std::string hosts;
  std::string nsswitch;  // may be empty: the machine has none to stand in for
};

class HelperProcess {
 public:
  HelperProcess() = default;
  HelperProcess(HelperProcess&& other) noexcept;
  HelperProcess& operator=(HelperProcess&& other) noexcept;
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;
  // Stops the program if it still runs.
  ~HelperProcess();

  // Starts `argv` (argv[0] a path) in a process group of its own, stdin from /dev/null,
  // stdout and stderr appended to `log_path`; with `private_files`, the program sees those
  // files instead of the machine's. False with `error` saying why.
  bool Start(const std::vector<std::string>& argv, const std::string& log_path, std::string* error,
             const PrivateHostFiles* private_files = nullptr);
  // SIGTERM to the program and everything in its group, SIGKILL to what is left after
  // `grace`; returns once the keeper is reaped (bounded).
  void Stop(std::chrono::milliseconds grace = std::chrono::seconds(3));
  // Whether the program, once started, has ended on its own.
  bool Exited();

  // The program's own pid (not the keeper's), for readiness checks by socket ownership;
  // it stays readable after the program ended.
  pid_t pid() const { return pid_; }
  pid_t keeper_pid() const { return keeper_; }
  const std::string& log_path() const { return log_path_; }

 private:
  void Forget();

  pid_t pid_ = -1;
  pid_t keeper_ = -1;
  int lifeline_ = -1;  // the write end; closing it tells the keeper to stop the program
  bool ended_ = false;
  std::string log_path_;
};

}  // namespace KorvexLib
