#include "dnsmasq_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "port_owner.h"

namespace KorvexLib {
namespace {

constexpr int kStartAttempts = 5;
constexpr auto kAnswerWait = std::chrono::seconds(5);
constexpr auto kStopWait = std::chrono::seconds(3);

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

// A port that is free for both UDP and TCP on `address` right now. dnsmasq binds both;
// another process may still take it before dnsmasq does, which Start retries.
uint16_t FreePort(const std::string& address) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, address.c_str(), &sin.sin_addr);
    int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (udp < 0) return 0;
    socklen_t len = sizeof sin;
    if (bind(udp, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
        getsockname(udp, reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
      close(udp);
      return 0;
    }
    int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool tcp_free = tcp >= 0 && bind(tcp, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
    if (tcp >= 0) close(tcp);
    close(udp);
    if (tcp_free) return ntohs(sin.sin_port);
  }
  return 0;
}

// Sends one A query and waits up to `wait` for any answer with its id.
bool Answers(const std::string& address, uint16_t port, std::chrono::milliseconds wait) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  // id 0x4b58, recursion desired, one question: "probe" IN A.
  const unsigned char query[] = {0x4b, 0x58, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00,
                                 0x00, 0x00, 0x00, 0x00, 5,    'p',  'r',  'o',
                                 'b',  'e',  0,    0x00, 0x01, 0x00, 0x01};
  bool answered = false;
  if (sendto(fd, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
      static_cast<ssize_t>(sizeof query)) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) == 1) {
      unsigned char reply[512];
      ssize_t n = recv(fd, reply, sizeof reply, 0);
      answered = n >= 2 && reply[0] == 0x4b && reply[1] == 0x58;
    }
  }
  close(fd);
  return answered;
}

}  // namespace

std::string FindDnsmasq() {
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::stringstream in(path);
    for (std::string dir; std::getline(in, dir, ':');) {
      if (!dir.empty()) dirs.push_back(dir);
    }
  }
  dirs.push_back("/usr/sbin");
  dirs.push_back("/sbin");
  for (const std::string& dir : dirs) {
    std::string candidate = dir + "/dnsmasq";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

std::unique_ptr<DnsmasqServer> DnsmasqServer::Start(const DnsmasqConfig& config,
                                                    std::string* error) {
  const std::string program = FindDnsmasq();
  if (program.empty()) {
    *error =
        "dnsmasq was not found (PATH, /usr/sbin, /sbin); these tests need a real DNS "
        "server: install the Debian package dnsmasq-base";
    return nullptr;
  }
  char folder_template[] = "/tmp/korvex-dnsmasq-XXXXXX";
  if (!mkdtemp(folder_template)) {
    *error = std::string("cannot make a temporary folder: ") + std::strerror(errno);
    return nullptr;
  }
  std::unique_ptr<DnsmasqServer> server(new DnsmasqServer);
  server->folder_ = folder_template;
  server->listen_address_ = config.listen_address;
  const std::string hosts_path = server->folder_ + "/hosts";
  const std::string conf_path = server->folder_ + "/dnsmasq.conf";
  const std::string log_path = server->folder_ + "/dnsmasq.log";

  std::string hosts;
  for (const std::string& line : config.hosts_lines) hosts += line + "\n";
  if (!WriteFile(hosts_path, hosts)) {
    *error = "cannot write " + hosts_path;
    return nullptr;
  }

  for (int attempt = 1; attempt <= kStartAttempts; ++attempt) {
    const uint16_t port = config.port != 0 ? config.port : FreePort(config.listen_address);
    if (port == 0) {
      // Every try found the port taken by one protocol or the other: worth another
      // round once some of the range has come free.
      *error = "no free port on " + config.listen_address;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    std::ostringstream conf;
    conf << "port=" << port << "\n"
         << "listen-address=" << config.listen_address << "\n"
         << "bind-interfaces\n"
         << "no-resolv\n"  // no upstream: only what is configured here is answered
         << "no-hosts\n"   // not the machine's /etc/hosts
         << "addn-hosts=" << hosts_path << "\n"
         << "local=/" << config.local_domain << "/\n"
         << "user=root\n"  // its files sit in a folder only we can read
         << "pid-file=\n"  // we hold the pid; no file in /run
         << "log-facility=-\n";
    if (config.log_queries) conf << "log-queries\n";
    for (const auto& [alias, target] : config.cnames) {
      conf << "cname=" << alias << "," << target << "\n";
    }
    if (!WriteFile(conf_path, conf.str())) {
      *error = "cannot write " + conf_path;
      return nullptr;
    }

    if (!server->process_.Start({program, "--keep-in-foreground", "--conf-file=" + conf_path},
                                log_path, error)) {
      return nullptr;
    }
    server->port_ = port;

    // Ready once it answers from a socket of its own; an early exit (most likely the
    // port was taken meanwhile) means another try on another port.
    auto until = std::chrono::steady_clock::now() + kAnswerWait;
    bool exited = false;
    while (std::chrono::steady_clock::now() < until) {
      if (server->process_.Exited()) {
        exited = true;
        break;
      }
      if (Answers(config.listen_address, port, std::chrono::milliseconds(100)) &&
          ProcessHoldsPort(server->process_.pid(), PortKind::kUdp, port)) {
        return server;
      }
    }
    server->process_.Stop(kStopWait);
    *error = "dnsmasq on " + config.listen_address + ":" + std::to_string(port) +
             (exited ? " exited at start-up" : " did not answer within 5 s") +
             "; its log: " + server->LogText();
    if (config.port != 0) break;  // a fixed port will not become free by retrying
  }
  return nullptr;
}

DnsmasqServer::~DnsmasqServer() {
  process_.Stop(kStopWait);
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
}

std::string DnsmasqServer::ServerText() const {
  return listen_address_ + ":" + std::to_string(port_);
}

std::string DnsmasqServer::LogText() const {
  std::ifstream in(folder_ + "/dnsmasq.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace KorvexLib
