/*
 * Gives the hosts of a bed something to talk to: a TCP peer inside the test process that echoes or
 * checks a stream, and real dnsmasq and danted servers. The stream peer has one accepting thread
 * and one more for each connection, and they all watch the same eventfd beside their socket, so
 * one write from the destructor ends them. Both server starters find the program, write its
 * configuration into the bed's folder, spawn it in the host and wait until its port shows in that
 * namespace's socket table.
 */
#include "net_peers.h"

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace KorvexLib {
namespace {

// Waits until `fd` is ready for `events` or `stop_fd` is readable; false on stop.
bool WaitOrStop(int fd, short events, int stop_fd) {
  pollfd p[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
  while (true) {
    // The timeout only starts another round; it is not reported to the caller.
    const int n = poll(p, 2, 1000);
    if (n < 0 && errno != EINTR) return false;
    // Stop is looked at before readiness, so a connection with steady traffic cannot hold up the
    // destructor.
    if (p[1].revents != 0) return false;
    // Errors and hang-ups count as ready too, leaving the caller's next socket call to report
    // them.
    if (n > 0 && p[0].revents != 0) return true;
  }
}

// send may take only part of the bytes, so the pointer and count advance by what it took. When the
// buffer is full the wait also watches for stop, so a peer that never reads cannot block the
// thread for good.
bool SendAll(int fd, const uint8_t* bytes, std::size_t count, int stop_fd) {
  while (count > 0) {
    const ssize_t n = send(fd, bytes, count, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!WaitOrStop(fd, POLLOUT, stop_fd)) return false;
      continue;
    }
    if (n <= 0) return false;
    bytes += n;
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  // Closing flushes the text, so a full disk is noticed by the test below and not lost.
  out.close();
  return !out.fail();
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Whether the namespace of process `pid` has a socket on `port` (TCP: listening), read
// from that process's own view of the tables.
bool PortTaken(pid_t pid, bool tcp, uint16_t port) {
  std::ifstream table("/proc/" + std::to_string(pid) + "/net/" + (tcp ? "tcp" : "udp"));
  std::string line;
  // The first line holds the column titles.
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    const std::size_t colon = local.find(':');
    if (colon == std::string::npos || (tcp && state != "0A")) continue;
    // The port follows the colon in hexadecimal: an entry ending in ":0438" is port 1080.
    if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port) return true;
  }
  return false;
}

// Reading the table instead of connecting works for UDP as well and sends the server no stray
// traffic. It looks every 20 ms for up to 10 seconds.
bool WaitForPort(pid_t pid, bool tcp, uint16_t port) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (kill(pid, 0) != 0) return false;
    if (PortTaken(pid, tcp, port)) return true;
    usleep(20000);
  }
  return false;
}

std::string Find(const std::string& name) {
  for (const char* folder : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    const std::string path = std::string(folder) + "/" + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

}  // namespace

BedStreamPeer::BedStreamPeer(const NetBed& bed, int host, Mode mode)
    : mode_(mode), port_(mode == Mode::kEcho ? kBedEchoPort : kBedSinkPort) {
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  // The socket stays in the host's namespace, and so do the connections accepted from it, so the
  // threads never have to enter it.
  listen_fd_ = bed.SocketIn(host, AF_INET, SOCK_STREAM | SOCK_NONBLOCK);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (listen_fd_ < 0 || stop_fd_ < 0 ||
      bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listen_fd_, 16) != 0) {
    if (listen_fd_ >= 0) close(listen_fd_);
    // A listen_fd_ of -1 marks a peer that could not start. No thread runs then, and the
    // destructor copes with that.
    listen_fd_ = -1;
    return;
  }
  acceptor_ = std::thread([this] { Accept(); });
}

BedStreamPeer::~BedStreamPeer() {
  if (stop_fd_ >= 0) {
    // Nothing reads the eventfd, so it stays readable and every thread sees the stop, however late
    // it looks.
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = write(stop_fd_, &one, sizeof one);
  }
  // The acceptor is joined first because it alone adds workers; after that the list can no longer
  // change. The descriptors are closed last, as the threads poll them until they end.
  if (acceptor_.joinable()) acceptor_.join();
  for (std::thread& worker : workers_) worker.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  if (stop_fd_ >= 0) close(stop_fd_);
}

void BedStreamPeer::Accept() {
  while (WaitOrStop(listen_fd_, POLLIN, stop_fd_)) {
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    // A client may have gone between poll and accept, so a failed accept just leads to another
    // wait.
    if (fd < 0) continue;
    ++accepted_;
    std::lock_guard<std::mutex> lock(mutex_);
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

void BedStreamPeer::Serve(int fd) {
  std::vector<uint8_t> chunk(256 * 1024);
  uint64_t count = 0;
  uint64_t sum = kFnvBasis;
  int64_t first_wrong = -1;
  progress_ = 0;
  while (WaitOrStop(fd, POLLIN, stop_fd_)) {
    const ssize_t n = recv(fd, chunk.data(), chunk.size(), 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) saw_error_ = true;
    if (n <= 0) {
      // Only an orderly end of the stream publishes results. A reset or a stop leaves those of the
      // last finished connection in place.
      if (n == 0 && mode_ == Mode::kSink) {
        count_ = count;
        checksum_ = sum;
        first_wrong_ = first_wrong;
        // Raised after the three results are stored; the other way round, a finished connection
        // could be seen before its results.
        ++finished_;
      }
      break;
    }
    const auto length = static_cast<std::size_t>(n);
    if (mode_ == Mode::kEcho) {
      if (!SendAll(fd, chunk.data(), length, stop_fd_)) break;
      continue;
    }
    // Bytes are compared until the first mismatch, kept as an offset in the whole stream: with
    // 262144 bytes already counted, index 10 gives 262154. It stays -1 if everything matched.
    for (std::size_t i = 0; i < length && first_wrong < 0; ++i) {
      if (chunk[i] != StreamByte(count + i)) first_wrong = static_cast<int64_t>(count + i);
    }
    // The sum carries over from chunk to chunk, so it does not depend on how TCP cut up the
    // stream.
    sum = Fnv1a(sum, chunk.data(), length);
    count += length;
    progress_ = count;
  }
  close(fd);
}

bool StartBedDnsmasq(NetBed& bed, int host, const std::vector<std::string>& hosts_lines,
                     std::string* error) {
  const std::string program = Find("dnsmasq");
  if (program.empty()) {
    *error = "dnsmasq was not found: install the Debian package dnsmasq-base";
    return false;
  }
  const std::string base = bed.folder() + "/dnsmasq" + std::to_string(host);
  std::string hosts;
  for (const std::string& line : hosts_lines) hosts += line + "\n";
  std::ostringstream conf;
  // The server binds only the host's own address and answers from the written hosts file alone,
  // without the machine's resolver settings or hosts file. Names under "test" are never forwarded.
  // Logging to "-" means standard error, which Spawn sends to the log quoted on failure.
  conf << "port=" << kBedDnsPort << "\n"
       << "listen-address=" << NetBed::Address(host) << "\n"
       << "bind-interfaces\n"
       << "no-resolv\n"
       << "no-hosts\n"
       << "addn-hosts=" << base << ".hosts\n"
       << "local=/test/\n"
       << "user=root\n"
       << "pid-file=\n"
       << "log-facility=-\n";
  if (!WriteText(base + ".hosts", hosts) || !WriteText(base + ".conf", conf.str())) {
    *error = "cannot write the dnsmasq files in " + bed.folder();
    return false;
  }
  // Staying in the foreground keeps the spawned pid the server's own, which WaitForPort needs to
  // find its namespace.
  const pid_t pid = bed.Spawn(host, {program, "--keep-in-foreground", "--conf-file=" + base + ".conf"},
                              base + ".log", error);
  if (pid < 0) return false;
  if (WaitForPort(pid, false, kBedDnsPort)) return true;
  *error = "dnsmasq on " + NetBed::Address(host) + " did not take port 53: " + ReadText(base + ".log");
  return false;
}

bool StartBedDante(NetBed& bed, int host, const SystemUser* user, std::string* error) {
  const std::string program = Find("danted");
  if (program.empty()) {
    *error = "danted was not found: install the Debian package dante-server";
    return false;
  }
  const std::string base = bed.folder() + "/danted" + std::to_string(host);
  const std::string address = NetBed::Address(host);
  std::ostringstream conf;
  // A non-null `user` switches the method from none to username. Both ends of the socks rules are
  // limited to the bed's range, and bindreply has its own rule for the connections that answer a
  // bind.
  conf << "logoutput: " << base << ".log\n"
       << "internal: " << address << " port = " << kBedSocksPort << "\n"
       << "external: " << address << "\n"
       << "clientmethod: none\n"
       << "socksmethod: " << (user ? "username" : "none") << "\n"
       << "user.privileged: root\n"
       << "user.unprivileged: nobody\n"
       << "client pass {\n  from: 198.51.100.0/24 to: 0.0.0.0/0\n}\n"
       << "socks pass {\n  from: 198.51.100.0/24 to: 198.51.100.0/24\n"
       << "  command: connect bind\n}\n"
       << "socks pass {\n  from: 198.51.100.0/24 to: 198.51.100.0/24\n"
       << "  command: bindreply\n}\n";
  if (!WriteText(base + ".conf", conf.str())) {
    *error = "cannot write " + base + ".conf";
    return false;
  }
  // Output goes to ".out" and the server's own log to ".log", so the failure text below quotes
  // both.
  const pid_t pid = bed.Spawn(
      host, {program, "-N", "1", "-f", base + ".conf", "-p", base + ".pid"}, base + ".out", error);
  if (pid < 0) return false;
  if (WaitForPort(pid, true, kBedSocksPort)) return true;
  *error = "danted on " + address + " did not take port 1080: " + ReadText(base + ".out") +
           ReadText(base + ".log");
  return false;
}

}  // namespace KorvexLib
