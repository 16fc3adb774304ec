// A real dnsmasq for tests: started on a free loopback port with a generated
// configuration and hosts file in a temporary folder, and stopped when its object goes
// (or by its keeper when the test process ends first, see HelperProcess). Owned by the
// test that started it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/helper_process.h"

namespace KorvexLib {

struct DnsmasqConfig {
  // Lines of the hosts file, "address name [name...]"; dnsmasq answers A records and
  // makes PTR records from them.
  std::vector<std::string> hosts_lines;
  // CNAME records, {alias, target}; a target may itself be an alias.
  std::vector<std::pair<std::string, std::string>> cnames;
  // Unknown names in this domain get NXDOMAIN; names outside it get REFUSED.
  std::string local_domain = "test";
  std::string listen_address = "127.0.0.1";
  // Every query it receives is written to its log (LogText), to show what was asked.
  bool log_queries = false;
  uint16_t port = 0;  // 0: a free port is chosen
};

class DnsmasqServer {
 public:
  // Starts dnsmasq and waits, bounded, until it answers a query. Null when it could not
  // be started or did not answer, with `error` saying why (a missing dnsmasq included:
  // tests that need it fail, they do not skip).
  static std::unique_ptr<DnsmasqServer> Start(const DnsmasqConfig& config, std::string* error);
  // Stops the process (SIGTERM, then SIGKILL after a bounded wait) and removes its folder.
  ~DnsmasqServer();
  DnsmasqServer(const DnsmasqServer&) = delete;
  DnsmasqServer& operator=(const DnsmasqServer&) = delete;

  uint16_t port() const { return port_; }
  pid_t pid() const { return process_.pid(); }
  // "address:port", as SetLookupServersForThread takes it.
  std::string ServerText() const;
  // What dnsmasq wrote to its log, for failure messages.
  std::string LogText() const;

 private:
  DnsmasqServer() = default;

  std::string folder_;
  std::string listen_address_;
  uint16_t port_ = 0;
  HelperProcess process_;
};

// The dnsmasq program on this machine (PATH, then /usr/sbin and /sbin), or empty.
std::string FindDnsmasq();

}  // namespace KorvexLib
