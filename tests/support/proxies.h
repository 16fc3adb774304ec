// Real SOCKS proxies for tests and benchmarks: dante (danted), microsocks and OpenSSH's
// dynamic forwarding (sshd plus ssh -D), each started on a free loopback port with a
// configuration generated in a temporary folder, and stopped when its object goes (or by
// its keeper when the test process ends first, see HelperProcess). Also a loopback echo
// server to stand behind them, and a throwaway system account for dante's user
// name/password method. A missing program makes Start fail with the Debian package that
// provides it: tests that need it fail, they never skip.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/helper_process.h"

namespace KorvexLib {

class SocksProxy {
 public:
  enum class Kind { kDante, kMicrosocks, kSsh };
  struct Options {
    Kind kind = Kind::kDante;
    // dante: the username method, checked against system accounts (see SystemUser).
    // microsocks: its -u/-P pair. ssh -D offers no authentication.
    bool require_password = false;
    std::string user;
    std::string password;
    // Lines of an /etc/hosts that only the proxy sees ("127.0.0.1 name"): when given, its
    // processes run in a mount namespace of their own where this file stands in for the
    // machine's /etc/hosts (localhost kept) and host names are looked up in it alone, so
    // a name only it knows shows that the proxy, not the client, resolved it.
    std::vector<std::string> private_hosts;
    // Listens on ::1 instead of 127.0.0.1, and reaches destinations on ::1 (dante's
    // external address; ssh -D binds [::1], its sshd stays on 127.0.0.1).
    bool ipv6 = false;
  };

  // Starts the proxy and waits, bounded, until its SOCKS port takes connections. Null
  // with `error` saying why otherwise.
  static std::unique_ptr<SocksProxy> Start(const Options& options, std::string* error);
  // Stops every process it started (SIGTERM, then SIGKILL) and removes its folder.
  ~SocksProxy();
  SocksProxy(const SocksProxy&) = delete;
  SocksProxy& operator=(const SocksProxy&) = delete;

  uint16_t port() const { return port_; }
  const char* name() const;
  // The pids of the programs it runs (dante, microsocks, or sshd and ssh).
  std::vector<pid_t> pids() const;
  // What the processes wrote, for failure messages.
  std::string LogText() const;

 private:
  SocksProxy() = default;
  bool StartDante(const Options& options, std::string* error);
  bool StartMicrosocks(const Options& options, std::string* error);
  bool StartSsh(const Options& options, std::string* error);

  // Writes the files of Options::private_hosts into the folder; false with `error`.
  bool WritePrivateHosts(const std::vector<std::string>& lines, std::string* error);

  Kind kind_ = Kind::kDante;
  std::string folder_;
  // Bound over /etc/hosts and /etc/nsswitch.conf in the proxy's own mount namespace;
  // null: the proxy sees the machine's.
  const PrivateHostFiles* PrivateFiles() const {
    return private_files_.hosts.empty() ? nullptr : &private_files_;
  }
  PrivateHostFiles private_files_;
  uint16_t port_ = 0;
  std::vector<HelperProcess> children_;
};

// A system account that exists while the object lives: made with useradd (no home, no
// login shell) and chpasswd, removed with userdel. Needs root; without it Create fails
// and says so.
class SystemUser {
 public:
  static std::unique_ptr<SystemUser> Create(std::string* error);
  ~SystemUser();
  SystemUser(const SystemUser&) = delete;
  SystemUser& operator=(const SystemUser&) = delete;

  const std::string& name() const { return name_; }
  const std::string& password() const { return password_; }

 private:
  SystemUser() = default;
  std::string name_;
  std::string password_;
};

// A destination on 127.0.0.1: echoes every byte back on every connection it accepts,
// after sending `greeting` first when it is not empty (a server that speaks first).
class EchoServer {
 public:
  // On ::1 instead of 127.0.0.1 when `ipv6`.
  explicit EchoServer(std::string greeting = {}, bool ipv6 = false);
  ~EchoServer();
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  uint16_t port() const { return port_; }
  int connections() const { return connections_; }

 private:
  void Run();

  std::string greeting_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// The bytes of a test stream: a pattern that no shift or repeat of itself matches, so a
// lost, doubled or reordered block shows at its first byte.
inline uint8_t StreamByte(uint64_t offset) {
  uint64_t x = (offset >> 3) * 0x9E3779B97F4A7C15ull;
  return static_cast<uint8_t>((x >> (8 * (offset & 7))) ^ (x >> 56));
}

// FNV-1a, 64 bits, continued from `hash` (start with kFnvBasis).
inline constexpr uint64_t kFnvBasis = 0xCBF29CE484222325ull;
inline uint64_t Fnv1a(uint64_t hash, const uint8_t* bytes, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) hash = (hash ^ bytes[i]) * 0x100000001B3ull;
  return hash;
}

// A destination on 127.0.0.1 for one bulk transfer: as a source it sends `total` bytes
// of the test stream to the first connection and closes it; as a sink it reads the first
// connection to its end and keeps the count, the checksum and the offset of the first
// byte that was not the stream's.
class StreamServer {
 public:
  enum class Mode { kSource, kSink };
  StreamServer(Mode mode, uint64_t total);
  ~StreamServer();
  StreamServer(const StreamServer&) = delete;
  StreamServer& operator=(const StreamServer&) = delete;

  uint16_t port() const { return port_; }
  // True once the transfer is over (sent and closed, or the end of the stream read).
  bool done() const { return done_; }
  uint64_t count() const { return count_; }
  uint64_t checksum() const { return checksum_; }
  // The offset of the first byte read that differs from the stream, or -1.
  int64_t first_wrong() const { return first_wrong_; }

 private:
  void Run();

  Mode mode_;
  uint64_t total_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> done_{false};
  std::atomic<uint64_t> count_{0};
  std::atomic<uint64_t> checksum_{kFnvBasis};
  std::atomic<int64_t> first_wrong_{-1};
  std::thread thread_;
};

// A loopback port nobody listens on right now.
uint16_t UnusedLoopbackPort();

}  // namespace KorvexLib
