// A small network of its own for tests: two or three hosts, each a network namespace
// with one address from 198.51.100.0/24 (a range kept for documentation), joined by a
// bridge that lives in a namespace of its own. Nothing on the machine's own network
// changes and no packet leaves the bed.
//
// A host's link is a plain veth pair, or, when it is given a delay, a detour through a
// VDE hub and a wirefilter that holds every frame for the delay (with jitter) each way:
// the host's veth end sits on a small bridge with the hub's tap, and the wirefilter's
// tap sits on the bed's bridge. Loss, black holes and partitions are nftables rules in
// the hosts' own input hooks, so a dropped packet is one that never arrived, and the
// sender is not told. Neighbours are static, so a silent host stays silent.
//
// The destructor stops every process the bed started and deletes the namespaces (their
// devices and rule tables go with them). A bed left behind by a test process that died
// is removed by the next one (RemoveLeftovers), found by the prefix and the owner's pid
// in its namespaces' names.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace KorvexLib {

struct NetHostSpec {
  int delay_ms = 0;   // held this long each way on the host's link; 0: a plain link
  int jitter_ms = 0;  // the delay varies by up to this much either side
};

class NetBed {
 public:
  // Empty when beds can be made here, else why not (not root, no network namespaces).
  static std::string Unavailable();
  // Removes the namespaces and processes of beds whose owning process is gone.
  static void RemoveLeftovers();
  // The namespaces of beds made by process `owner`, and the processes inside one.
  static std::vector<std::string> NamespacesOf(pid_t owner);
  static std::vector<pid_t> ProcessesIn(const std::string& ns);

  // Host i gets 198.51.100.(i+1). Null with `error` saying why when a step failed (a
  // missing program names its Debian package); whatever was made is removed again.
  static std::unique_ptr<NetBed> Create(const std::vector<NetHostSpec>& hosts,
                                        std::string* error);
  ~NetBed();
  NetBed(const NetBed&) = delete;
  NetBed& operator=(const NetBed&) = delete;

  static std::string Address(int host);
  const std::string& Namespace(int host) const { return hosts_.at(host).ns; }
  // The namespace of the bridge, and of the hubs and filters of delayed links.
  const std::string& BridgeNamespace() const { return bridge_ns_; }
  int host_count() const { return static_cast<int>(hosts_.size()); }
  // A private temporary folder for configurations, logs and files of the test.
  const std::string& folder() const { return folder_; }

  // Drops every packet that arrives on the host's link and matches `match`, an nftables
  // expression such as "tcp dport 7 tcp flags & (syn | ack) == syn" or
  // "numgen random mod 100 < 30" (empty: everything).
  bool Drop(int host, const std::string& match, std::string* error);
  // Removes every rule Drop added on the host.
  bool Heal(int host, std::string* error);
  // Sets a sysctl of the host's own network stack ("net/ipv4/tcp_keepalive_time").
  bool Sysctl(int host, const std::string& key, const std::string& value, std::string* error);
  // The host vanishes: its link goes first, so nothing it still sends arrives anywhere,
  // then its processes and its namespace.
  bool RemoveHost(int host, std::string* error);

  // Starts a program inside a host with its output in `log_path`; it is killed, with its
  // process group, when the bed goes (or, should the test process die, with it).
  pid_t Spawn(int host, const std::vector<std::string>& argv, const std::string& log_path,
              std::string* error);
  // A socket made inside the host's namespace: it stays there whichever thread uses it.
  int SocketIn(int host, int domain, int type) const;

  // Every log of the bed's own processes, for failure messages.
  std::string LogText() const;

 private:
  struct Host {
    std::string ns;
    NetHostSpec spec;
    bool removed = false;
  };
  NetBed() = default;
  bool Build(const std::vector<NetHostSpec>& hosts, std::string* error);
  bool AddLink(int host, std::string* error);
  bool Ip(const std::vector<std::string>& arguments, std::string* error);
  bool Nft(int host, const std::string& script, std::string* error);
  void KillEverything();

  std::string prefix_;
  std::string bridge_ns_;
  std::string folder_;
  std::vector<Host> hosts_;
  std::vector<std::string> made_;      // namespaces made, in order
  std::vector<pid_t> groups_;          // process groups started by Spawn or for a link
  std::vector<std::string> pid_files_; // daemons that wrote their pid (vde_switch)
  std::vector<std::string> logs_;
};

// While it lives, the calling thread works inside the host's network namespace: every
// socket it makes belongs there. Library objects made on a thread in this scope reach
// only the bed.
class NetnsScope {
 public:
  explicit NetnsScope(const std::string& ns);
  ~NetnsScope();
  NetnsScope(const NetnsScope&) = delete;
  NetnsScope& operator=(const NetnsScope&) = delete;
  bool entered() const { return entered_; }

 private:
  int home_fd_ = -1;
  bool entered_ = false;
};

// The round trip between two hosts as TCP sees it: 1-byte exchanges on one connection
// (no Nagle delay) with an echo peer, measured under whatever load the machine has now.
struct RoundTrip {
  int samples = 0;
  double min_ms = 0;
  double median_ms = 0;
  double max_ms = 0;
  std::string Text() const;
};
// Connects from `from` to the echo service at `address`:`port`; samples 0 on failure.
RoundTrip MeasureRoundTrip(const NetBed& bed, int from, const std::string& address,
                           uint16_t port, int exchanges = 10);

}  // namespace KorvexLib
