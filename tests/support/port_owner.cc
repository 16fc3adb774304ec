#include "port_owner.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace KorvexLib {
namespace {

// Inodes of the sockets on `port`, from the kernel's tables (IPv4 and IPv6) for this
// network namespace.
std::vector<std::string> SocketInodes(PortKind kind, uint16_t port) {
  constexpr const char* kListening = "0A";
  std::vector<std::string> inodes;
  const bool tcp = kind == PortKind::kTcpListening;
  for (const char* path : {tcp ? "/proc/net/tcp" : "/proc/net/udp",
                           tcp ? "/proc/net/tcp6" : "/proc/net/udp6"}) {
  std::ifstream table(path);
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    const std::size_t colon = local.find(':');
    if (colon == std::string::npos) continue;
    if (kind == PortKind::kTcpListening && state != kListening) continue;
    if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port) inodes.push_back(inode);
  }
  }
  return inodes;
}

}  // namespace

bool ProcessHoldsPort(pid_t pid, PortKind kind, uint16_t port) {
  const std::vector<std::string> inodes = SocketInodes(kind, port);
  if (inodes.empty()) return false;
  std::error_code ignored;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  // Each socket descriptor is a link reading "socket:[inode]". A process that has gone, or a
  // folder that cannot be read, yields no entries and so false.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), ignored).string();
    for (const std::string& inode : inodes) {
      if (target == "socket:[" + inode + "]") return true;
    }
  }
  return false;
}

}  // namespace KorvexLib
