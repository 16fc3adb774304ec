#include "proxies.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "port_owner.h"
#include "support/loopback.h"

namespace KorvexLib {
namespace {

constexpr int kStartAttempts = 4;
constexpr auto kReadyWait = std::chrono::seconds(10);
constexpr auto kStopWait = std::chrono::seconds(3);

using Clock = std::chrono::steady_clock;

bool WriteFile(const std::string& path, const std::string& text, mode_t mode = 0600) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  // Closed before the check because buffered text may be written only now, and a full disk would
  // otherwise go unnoticed.
  out.close();
  return static_cast<bool>(out) && chmod(path.c_str(), mode) == 0;
}

// A file that is missing or cannot be read gives an empty string, so LogText can be called before
// a program has written anything.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The program on this machine (PATH, then the system folders), or empty.
std::string FindProgram(const std::string& name) {
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::stringstream in(path);
    for (std::string dir; std::getline(in, dir, ':');) {
      // An empty PATH entry, which a shell takes as the current folder, is skipped.
      if (!dir.empty()) dirs.push_back(dir);
    }
  }
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) dirs.push_back(dir);
  for (const std::string& dir : dirs) {
    std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

std::string Missing(const std::string& program, const std::string& package) {
  return program +
         " was not found (PATH, /usr/sbin, /usr/bin); these tests need the real "
         "proxy: install the Debian package " +
         package;
}

// Whether a connection to 127.0.0.1:`port` is refused within `wait`.
bool WaitUntilRefused(uint16_t port, std::chrono::milliseconds wait) {
  auto until = Clock::now() + wait;
  for (;;) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Only ECONNREFUSED counts; any other failure is tried again until the time is up. errno is
    // read here, before the calls below can change it.
    const bool refused =
        connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
        errno == ECONNREFUSED;
    // A connection that was taken is dropped with a reset, leaving no TIME_WAIT behind.
    linger no_linger{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &no_linger, sizeof no_linger);
    close(fd);
    if (refused) return true;
    if (Clock::now() >= until) return false;
    usleep(10 * 1000);
  }
}

bool TakesConnections(uint16_t port, bool ipv6) {
  int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  if (ipv6) {
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(port);
    to.sin6_addr = in6addr_loopback;
    ok = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  } else {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  close(fd);
  return ok;
}

// Waits until `port` takes connections, served by one of the children, while every child
// is still running.
bool WaitReady(std::vector<HelperProcess>& children, uint16_t port, bool* exited,
               bool ipv6 = false) {
  auto until = Clock::now() + kReadyWait;
  *exited = false;
  while (Clock::now() < until) {
    for (HelperProcess& child : children) {
      if (child.Exited()) {
        *exited = true;
        return false;
      }
    }
    const auto serves = [port](const HelperProcess& child) {
      return ProcessHoldsPort(child.pid(), PortKind::kTcpListening, port);
    };
    if (TakesConnections(port, ipv6) && std::any_of(children.begin(), children.end(), serves)) {
      return true;
    }
    usleep(20 * 1000);
  }
  return false;
}

// Returns the program's exit code, 127 when exec failed, or -1 when it could not be started or was
// ended by a signal. The wait has no time limit, so it suits only short commands.
int RunQuietly(const std::vector<std::string>& argv, const std::string& input = {}) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int in_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], STDIN_FILENO);
    int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) {
      dup2(null_fd, STDOUT_FILENO);
      dup2(null_fd, STDERR_FILENO);
    }
    execv(args[0], args.data());
    _exit(127);
  }
  close(in_pipe[0]);
  if (pid < 0) {
    close(in_pipe[1]);
    return -1;
  }
  if (!input.empty()) (void)!write(in_pipe[1], input.data(), input.size());
  // This gives the child end of file; a program that reads its input to the end, as chpasswd does,
  // would otherwise hang, and waitpid with it. O_CLOEXEC on the pipe matters for the same reason:
  // the child must not keep its own copy of the write end.
  close(in_pipe[1]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The alphabet has exactly 32 characters (24 letters, without l and o, and the digits 2 to 9), so
// the remainder is evenly spread and each character carries 5 bits: 16 of them make 80.
std::string RandomText(std::size_t length) {
  static const char kLetters[] = "abcdefghijkmnpqrstuvwxyz23456789";
  std::random_device device;
  std::string text;
  for (std::size_t i = 0; i < length; ++i) text.push_back(kLetters[device() % 32]);
  return text;
}

}  // namespace

// Binding to port 0 makes the kernel choose a free port, which getsockname reads back. The port is
// not reserved once the socket is closed, so callers must cope with losing it. Returns 0 on
// failure.
uint16_t UnusedLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

std::unique_ptr<SocksProxy> SocksProxy::Start(const Options& options, std::string* error) {
  char folder_template[] = "/tmp/korvex-proxy-XXXXXX";
  if (!mkdtemp(folder_template)) {
    *error = std::string("cannot make a temporary folder: ") + std::strerror(errno);
    return nullptr;
  }
  std::unique_ptr<SocksProxy> proxy(new SocksProxy);
  proxy->folder_ = folder_template;
  proxy->kind_ = options.kind;
  if (!options.private_hosts.empty() && !proxy->WritePrivateHosts(options.private_hosts, error)) {
    return nullptr;
  }
  // Another process may take the free port before the proxy binds it: then it exits at
  // start-up, and another port is tried.
  for (int attempt = 1; attempt <= kStartAttempts; ++attempt) {
    bool started = false;
    switch (options.kind) {
      case Kind::kDante:
        started = proxy->StartDante(options, error);
        break;
      case Kind::kMicrosocks:
        started = proxy->StartMicrosocks(options, error);
        break;
      case Kind::kSsh:
        started = proxy->StartSsh(options, error);
        break;
    }
    if (started) return proxy;
    for (HelperProcess& child : proxy->children_) child.Stop(kStopWait);
    proxy->children_.clear();
    if (error->find("was not found") != std::string::npos ||
        error->find("needs root") != std::string::npos) {
      break;
    }
  }
  return nullptr;
}

SocksProxy::~SocksProxy() {
  // The client side (ssh) goes first, so sshd sees it leave.
  for (auto child = children_.rbegin(); child != children_.rend(); ++child) child->Stop(kStopWait);
  // dante's helper processes may hold the listening socket a moment after the main one
  // is reaped; a stopped proxy is one whose port refuses connections.
  if (port_ != 0) WaitUntilRefused(port_, kStopWait);
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
}

bool SocksProxy::WritePrivateHosts(const std::vector<std::string>& lines, std::string* error) {
  if (geteuid() != 0) {
    *error = "a proxy with a hosts file of its own needs root (a mount namespace)";
    return false;
  }
  std::string hosts = "127.0.0.1 localhost\n";
  for (const std::string& line : lines) hosts += line + "\n";
  private_files_.hosts = folder_ + "/hosts";
  if (!WriteFile(private_files_.hosts, hosts, 0644)) {
    *error = "cannot write " + private_files_.hosts;
    return false;
  }
  // The machine's name service order, with host names taken from the hosts file alone:
  // a name it lacks fails at once instead of going to a DNS server.
  const std::string machine = ReadFile("/etc/nsswitch.conf");
  if (machine.empty()) return true;
  std::istringstream in(machine);
  std::string nsswitch;
  for (std::string line; std::getline(in, line);) {
    nsswitch += (line.rfind("hosts:", 0) == 0 ? std::string("hosts: files") : line) + "\n";
  }
  private_files_.nsswitch = folder_ + "/nsswitch.conf";
  if (!WriteFile(private_files_.nsswitch, nsswitch, 0644)) {
    *error = "cannot write " + private_files_.nsswitch;
    return false;
  }
  return true;
}

const char* SocksProxy::name() const {
  switch (kind_) {
    case Kind::kDante:
      return "dante";
    case Kind::kMicrosocks:
      return "microsocks";
    case Kind::kSsh:
      return "ssh -D";
  }
  return "?";
}

std::vector<pid_t> SocksProxy::pids() const {
  std::vector<pid_t> pids;
  for (const HelperProcess& child : children_) pids.push_back(child.pid());
  return pids;
}

std::string SocksProxy::LogText() const {
  std::string text;
  for (const HelperProcess& child : children_) text += ReadFile(child.log_path());
  if (kind_ == Kind::kDante) text += ReadFile(folder_ + "/danted.log");
  return text;
}

bool SocksProxy::StartDante(const Options& options, std::string* error) {
  const std::string program = FindProgram("danted");
  if (program.empty()) {
    *error = Missing("danted", "dante-server");
    return false;
  }
  port_ = UnusedLoopbackPort();
  if (port_ == 0) {
    *error = "no free loopback port for danted";
    return false;
  }
  const std::string conf_path = folder_ + "/danted.conf";
  const std::string host = options.ipv6 ? "::1" : "127.0.0.1";
  const std::string net = options.ipv6 ? "::1/128" : "127.0.0.0/8";
  std::ostringstream conf;
  conf << "logoutput: " << folder_ << "/danted.log\n"
       << "internal: " << host << " port = " << port_ << "\n"
       << "external: " << host << "\n"
       << "clientmethod: none\n"
       << "socksmethod: " << (options.require_password ? "username" : "none") << "\n"
       << "user.privileged: root\n"
       << "user.unprivileged: nobody\n"
       << "client pass {\n  from: " << net << " to: " << (options.ipv6 ? net : "0.0.0.0/0")
       << "\n}\n"
       << "socks pass {\n  from: " << net << " to: " << net << "\n  command: connect bind\n}\n"
       << "socks pass {\n  from: " << net << " to: " << net << "\n  command: bindreply\n}\n";
  if (!WriteFile(conf_path, conf.str(), 0644)) {
    *error = "cannot write " + conf_path;
    return false;
  }
  HelperProcess& child = children_.emplace_back();
  if (!child.Start({program, "-N", "1", "-f", conf_path, "-p", folder_ + "/danted.pid"},
                   folder_ + "/danted.out", error, PrivateFiles())) {
    return false;
  }
  bool exited = false;
  if (WaitReady(children_, port_, &exited, options.ipv6)) return true;
  *error = "danted on " + host + ":" + std::to_string(port_) +
           (exited ? " exited at start-up" : " took no connection within 10 s") +
           "; its log: " + LogText();
  return false;
}

bool SocksProxy::StartMicrosocks(const Options& options, std::string* error) {
  const std::string program = FindProgram("microsocks");
  if (program.empty()) {
    *error = Missing("microsocks", "microsocks");
    return false;
  }
  port_ = UnusedLoopbackPort();
  if (port_ == 0) {
    *error = "no free loopback port for microsocks";
    return false;
  }
  const std::string host = options.ipv6 ? "::1" : "127.0.0.1";
  std::vector<std::string> argv = {program, "-i", host, "-p", std::to_string(port_)};
  if (options.require_password) {
    argv.insert(argv.end(), {"-u", options.user, "-P", options.password});
  }
  if (!children_.emplace_back().Start(argv, folder_ + "/microsocks.log", error, PrivateFiles())) {
    return false;
  }
  bool exited = false;
  if (WaitReady(children_, port_, &exited, options.ipv6)) return true;
  *error = "microsocks on " + host + ":" + std::to_string(port_) +
           (exited ? " exited at start-up" : " took no connection within 10 s") +
           "; its log: " + LogText();
  return false;
}

bool SocksProxy::StartSsh(const Options& options, std::string* error) {
  const std::string sshd = FindProgram("sshd");
  if (sshd.empty()) {
    *error = Missing("sshd", "openssh-server");
    return false;
  }
  const std::string ssh = FindProgram("ssh");
  const std::string keygen = FindProgram("ssh-keygen");
  if (ssh.empty() || keygen.empty()) {
    *error = Missing("ssh", "openssh-client");
    return false;
  }
  if (geteuid() != 0) {
    // sshd's privilege separation folder and its checks of key ownership need root.
    *error = "the ssh -D proxy needs root (sshd -D with its own configuration)";
    return false;
  }
  passwd* me = getpwuid(geteuid());
  if (!me) {
    *error = "the current user has no account entry for ssh to log in as";
    return false;
  }
  const std::string host_key = folder_ + "/host_key", user_key = folder_ + "/user_key";
  if (access(host_key.c_str(), R_OK) != 0) {
    if (RunQuietly({keygen, "-q", "-t", "ed25519", "-N", "", "-f", host_key}) != 0 ||
        RunQuietly({keygen, "-q", "-t", "ed25519", "-N", "", "-f", user_key}) != 0) {
      *error = "ssh-keygen could not make the ed25519 keys in " + folder_;
      return false;
    }
  }
  mkdir("/run/sshd", 0755);  // sshd refuses to start without its privilege separation folder
  const uint16_t ssh_port = UnusedLoopbackPort();
  port_ = UnusedLoopbackPort();
  if (ssh_port == 0 || port_ == 0 || ssh_port == port_) {
    *error = "no two free loopback ports for sshd and ssh -D";
    return false;
  }
  if (!WriteFile(folder_ + "/authorized_keys", ReadFile(user_key + ".pub")) ||
      !WriteFile(folder_ + "/known_hosts",
                 "[127.0.0.1]:" + std::to_string(ssh_port) + " " + ReadFile(host_key + ".pub"))) {
    *error = "cannot write the ssh key files in " + folder_;
    return false;
  }
  std::ostringstream conf;
  conf << "Port " << ssh_port << "\n"
       << "ListenAddress 127.0.0.1\n"
       << "HostKey " << host_key << "\n"
       << "AuthorizedKeysFile " << folder_ << "/authorized_keys\n"
       << "PidFile none\n"
       << "UsePAM no\n"
       << "StrictModes no\n"
       << "PermitRootLogin prohibit-password\n"
       << "PasswordAuthentication no\n"
       << "KbdInteractiveAuthentication no\n"
       << "AllowTcpForwarding yes\n";
  const std::string conf_path = folder_ + "/sshd_config";
  if (!WriteFile(conf_path, conf.str())) {
    *error = "cannot write " + conf_path;
    return false;
  }
  // sshd looks up the names ssh -D is asked for (the direct-tcpip channel carries them).
  if (!children_.emplace_back().Start({sshd, "-D", "-e", "-f", conf_path}, folder_ + "/sshd.log",
                                      error, PrivateFiles())) {
    return false;
  }
  bool exited = false;
  if (!WaitReady(children_, ssh_port, &exited)) {
    *error = "sshd on 127.0.0.1:" + std::to_string(ssh_port) +
             (exited ? " exited at start-up" : " took no connection within 10 s") +
             "; its log: " + LogText();
    return false;
  }
  const std::vector<std::string> client = {ssh,
                                           "-F",
                                           "/dev/null",
                                           "-i",
                                           user_key,
                                           "-p",
                                           std::to_string(ssh_port),
                                           "-o",
                                           "BatchMode=yes",
                                           "-o",
                                           "IdentitiesOnly=yes",
                                           "-o",
                                           "UserKnownHostsFile=" + folder_ + "/known_hosts",
                                           "-o",
                                           "StrictHostKeyChecking=yes",
                                           "-o",
                                           "ExitOnForwardFailure=yes",
                                           "-N",
                                           "-D",
                                           (options.ipv6 ? "[::1]:" : "127.0.0.1:") +
                                               std::to_string(port_),
                                           std::string(me->pw_name) + "@127.0.0.1"};
  if (!children_.emplace_back().Start(client, folder_ + "/ssh.log", error, PrivateFiles())) {
    return false;
  }
  if (WaitReady(children_, port_, &exited, options.ipv6)) return true;
  *error = std::string("ssh -D ") + (options.ipv6 ? "[::1]:" : "127.0.0.1:") + std::to_string(port_) +
           (exited ? " exited at start-up" : " took no connection within 10 s") +
           "; the logs: " + LogText();
  return false;
}

std::unique_ptr<SystemUser> SystemUser::Create(std::string* error) {
  if (geteuid() != 0) {
    *error =
        "dante's username method checks system accounts, and making a throwaway account "
        "needs root: run these tests as root";
    return nullptr;
  }
  const std::string useradd = FindProgram("useradd"), chpasswd = FindProgram("chpasswd");
  if (useradd.empty() || chpasswd.empty()) {
    *error = "useradd or chpasswd was not found: install the Debian package passwd";
    return nullptr;
  }
  std::unique_ptr<SystemUser> user(new SystemUser);
  // Process 1234567 gives kxsocks34567; the remainder keeps the name to at most 12 characters.
  user->name_ = "kxsocks" + std::to_string(getpid() % 100000);
  user->password_ = RandomText(16);
  if (RunQuietly({useradd, "--no-create-home", "--shell", "/usr/sbin/nologin", user->name_}) != 0) {
    *error = "useradd could not make the account " + user->name_;
    return nullptr;
  }
  // The password goes in through standard input because command arguments can be seen in the
  // process list.
  if (RunQuietly({chpasswd}, user->name_ + ":" + user->password_ + "\n") != 0) {
    *error = "chpasswd could not set the password of " + user->name_;
    return user;  // the destructor still removes the account
  }
  return user;
}

SystemUser::~SystemUser() {
  const std::string userdel = FindProgram("userdel");
  if (!userdel.empty() && !name_.empty()) RunQuietly({userdel, name_});
}

EchoServer::EchoServer(std::string greeting, bool ipv6) : greeting_(std::move(greeting)) {
  const LoopbackListener listener = ListenOnLoopback({.backlog = 16, .ipv6 = ipv6});
  listen_fd_ = listener.fd;
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  if (listen_fd_ < 0 || stop_fd_ < 0) return;
  port_ = listener.port;
  thread_ = std::thread([this] { Run(); });
}

EchoServer::~EchoServer() {
  if (stop_fd_ >= 0) {
    uint64_t one = 1;
    (void)!write(stop_fd_, &one, sizeof one);
  }
  // Joined before the descriptors are closed, so Run cannot poll a number that has meanwhile been
  // given to another file.
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  if (stop_fd_ >= 0) close(stop_fd_);
}

// One thread serves every connection with poll, so the server never blocks on one peer
// while another waits; what a peer sends is echoed as soon as it can be written.
void EchoServer::Run() {
  struct Peer {
    int fd;
    std::string pending;
  };
  std::vector<Peer> peers;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    std::vector<pollfd> fds = {{stop_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    // A peer is polled either for writing or for reading, never both. While it has pending text
    // nothing more is read from it, so a slow reader holds at most one buffer of 65536 bytes, or
    // the greeting.
    for (const Peer& p : peers) {
      fds.push_back({p.fd, static_cast<short>(p.pending.empty() ? POLLIN : POLLOUT), 0});
    }
    if (poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) break;
    if (fds[0].revents) break;
    // Only the peers polled this round are served now; one accepted below waits for
    // the next round.
    const std::size_t polled = peers.size();
    if (fds[1].revents & POLLIN) {
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        ++connections_;
        // The greeting starts out as pending text, so it is sent before anything is read; an empty
        // one makes the peer start with reading.
        peers.push_back({fd, greeting_});
      }
    }
    // Peer i belongs to fds[2 + i], after the stop and listening entries. New peers go at the end
    // and closed ones are only marked until the loop is over, which keeps the two lists in step.
    for (std::size_t i = 0; i < polled; ++i) {
      Peer& p = peers[i];
      short revents = fds[2 + i].revents;
      bool gone = false;
      if (!p.pending.empty() && (revents & (POLLOUT | POLLERR | POLLHUP))) {
        // A partial send leaves the rest for a later round: of 10 pending bytes with 4 taken, 6
        // remain. MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE
        // that would end the test program.
        ssize_t n = send(p.fd, p.pending.data(), p.pending.size(), MSG_NOSIGNAL);
        if (n > 0) {
          p.pending.erase(0, static_cast<std::size_t>(n));
        } else if (n < 0 && errno != EAGAIN) {
          gone = true;
        }
      } else if (p.pending.empty() && (revents & (POLLIN | POLLERR | POLLHUP))) {
        // Reached only with nothing pending, so when the peer's end of file arrives, all it sent
        // has already been passed back to the socket.
        ssize_t n = recv(p.fd, buffer.data(), buffer.size(), 0);
        if (n > 0) {
          p.pending.assign(buffer.data(), static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EAGAIN) {
          gone = true;
        }
      }
      if (gone) {
        close(p.fd);
        p.fd = -1;
      }
    }
    std::erase_if(peers, [](const Peer& p) { return p.fd < 0; });
  }
  for (const Peer& p : peers) close(p.fd);
}

StreamServer::StreamServer(Mode mode, uint64_t total) : mode_(mode), total_(total) {
  const LoopbackListener listener = ListenOnLoopback({.backlog = 4});
  listen_fd_ = listener.fd;
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  if (listen_fd_ < 0 || stop_fd_ < 0) return;
  port_ = listener.port;
  thread_ = std::thread([this] { Run(); });
}

StreamServer::~StreamServer() {
  if (stop_fd_ >= 0) {
    uint64_t one = 1;
    (void)!write(stop_fd_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  if (stop_fd_ >= 0) close(stop_fd_);
}

// Every wait polls the stop descriptor too, so the destructor never waits for a peer.
void StreamServer::Run() {
  pollfd waiting[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  // One connection is served in the server's lifetime, and the thread gives up if none arrives
  // within 30 s.
  if (poll(waiting, 2, 30000) <= 0 || waiting[1].revents) return;
  const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  std::vector<uint8_t> buffer(1 << 18);
  uint64_t offset = 0;
  uint64_t hash = kFnvBasis;
  for (;;) {
    const bool sending = mode_ == Mode::kSource;
    // Tested before the poll, so a source with a total of 0 ends at once with the checksum still
    // at kFnvBasis.
    if (sending && offset == total_) break;
    pollfd fds[2] = {{fd, static_cast<short>(sending ? POLLOUT : POLLIN), 0},
                     {stop_fd_, POLLIN, 0}};
    // 30 s without any progress ends the transfer, as does the stop signal.
    if (poll(fds, 2, 30000) <= 0 || fds[1].revents) break;
    if (sending) {
      // The last piece is cut to what remains: a total of 300000 needs at least two sends, of
      // 262144 and 37856 bytes.
      const std::size_t n =
          static_cast<std::size_t>(std::min<uint64_t>(buffer.size(), total_ - offset));
      for (std::size_t i = 0; i < n; ++i) buffer[i] = StreamByte(offset + i);
      const ssize_t sent = send(fd, buffer.data(), n, MSG_NOSIGNAL);
      if (sent < 0 && errno != EAGAIN) break;
      if (sent > 0) {
        // Only the bytes the socket took are hashed and counted. The next round fills the buffer
        // again from the new offset, so a partial send neither skips nor repeats part of the
        // stream.
        hash = Fnv1a(hash, buffer.data(), static_cast<std::size_t>(sent));
        offset += static_cast<uint64_t>(sent);
      }
    } else {
      const ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
      if (got < 0 && errno == EAGAIN) continue;
      if (got <= 0) {
        // Only an orderly end of file sets this, not an error or a timeout. total_ is not
        // consulted when receiving, so a stream cut short by a normal close also counts as done,
        // and count_ has to be compared as well.
        done_ = got == 0;
        break;
      }
      // Stops at the first mismatch and keeps its position in the whole stream: index 5 of a piece
      // that starts at offset 4096 is recorded as 4101. A negative value means that none was
      // found.
      for (ssize_t i = 0; i < got && first_wrong_ < 0; ++i) {
        if (buffer[static_cast<std::size_t>(i)] != StreamByte(offset + static_cast<uint64_t>(i))) {
          first_wrong_ = static_cast<int64_t>(offset) + i;
        }
      }
      hash = Fnv1a(hash, buffer.data(), static_cast<std::size_t>(got));
      offset += static_cast<uint64_t>(got);
    }
    count_ = offset;
    checksum_ = hash;
  }
  // Stored once more for transfers that end before the loop has stored anything.
  count_ = offset;
  checksum_ = hash;
  // Means that the socket accepted every byte, not that the peer has read them.
  if (mode_ == Mode::kSource) done_ = offset == total_;
  close(fd);
}

}  // namespace KorvexLib
