// Peers that live on a host of a NetBed: an echo and a sink service of the test's own,
// served by threads of the test process from sockets made inside the host, and real
// dnsmasq and dante processes started there. Each listens on its service's well-known
// port: the host is a namespace of the bed's own, so nothing else can hold it.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/net_bed.h"
#include "support/proxies.h"

namespace KorvexLib {

inline constexpr uint16_t kBedEchoPort = 7;
inline constexpr uint16_t kBedSinkPort = 9;
inline constexpr uint16_t kBedDnsPort = 53;
inline constexpr uint16_t kBedSocksPort = 1080;

// Echo: every byte of every connection goes back. Sink: each connection is read to its
// end, with the count, the FNV-1a checksum and the offset of the first byte that was not
// the test stream's (StreamByte) kept for the last one that ended.
class BedStreamPeer {
 public:
  enum class Mode { kEcho, kSink };
  BedStreamPeer(const NetBed& bed, int host, Mode mode);
  ~BedStreamPeer();
  BedStreamPeer(const BedStreamPeer&) = delete;
  BedStreamPeer& operator=(const BedStreamPeer&) = delete;

  bool listening() const { return listen_fd_ >= 0; }
  uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }
  // Sink: connections read to their end, and the figures of the last of them.
  int finished() const { return finished_; }
  uint64_t count() const { return count_; }
  uint64_t checksum() const { return checksum_; }
  int64_t first_wrong() const { return first_wrong_; }
  // Sink: bytes read so far on the connection being read.
  uint64_t progress() const { return progress_; }
  // Whether a connection ended with an error (a reset) instead of its end.
  bool saw_error() const { return saw_error_; }

 private:
  void Accept();
  void Serve(int fd);

  Mode mode_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<int> finished_{0};
  std::atomic<uint64_t> count_{0};
  std::atomic<uint64_t> checksum_{0};
  std::atomic<int64_t> first_wrong_{-1};
  std::atomic<uint64_t> progress_{0};
  std::atomic<bool> saw_error_{false};
  std::mutex mutex_;
  std::list<std::thread> workers_;
  std::thread acceptor_;
};

// dnsmasq on the host's address, port 53, answering from `hosts_lines` ("address name")
// for names in .test; NXDOMAIN for other .test names. Ready once it holds its port.
bool StartBedDnsmasq(NetBed& bed, int host, const std::vector<std::string>& hosts_lines,
                     std::string* error);

// danted on the host's address, port 1080, for clients and destinations in the bed; with
// `user`, SOCKS5 user name/password checked against that system account, else no
// authentication. Ready once it holds its port.
bool StartBedDante(NetBed& bed, int host, const SystemUser* user, std::string* error);

}  // namespace KorvexLib
