/*
 * Asks the kernel over a netlink socket for the IPv4 TCP sockets in the listen state and searches
 * the replies for the wanted port. The system-wide limit is read separately from /proc.
 */
#include "support/listen_backlog.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

namespace KorvexLib {

int ListenBacklog(int port) {
  int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return -1;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  // One bit per TCP state: TCP_LISTEN is 10, so the mask is 0x400 and connections stay out of the
  // dump.
  message.request.idiag_states = 1u << TCP_LISTEN;
  int backlog = -1;
  if (send(fd, &message, sizeof message, 0) == static_cast<ssize_t>(sizeof message)) {
    alignas(nlmsghdr) char buffer[16384];
    bool done = false;
    // A dump can span several datagrams, so receiving goes on until a DONE or ERROR message.
    for (int round = 0; round < 1000 && !done; ++round) {
      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      int left = static_cast<int>(n);
      // NLMSG_OK compares the message's unsigned length with the signed count it is
      // given, which clang reports even inside the system's macro.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
      for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left);
           h = NLMSG_NEXT(h, left)) {
#pragma GCC diagnostic pop
        if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
          done = true;
          break;
        }
        const auto* entry = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        // The scan continues past a match, so among several listeners on one port the last
        // reported wins.
        if (ntohs(entry->id.idiag_sport) == port) backlog = static_cast<int>(entry->idiag_wqueue);
      }
    }
  }
  close(fd);
  return backlog;
}

int SoMaxConn() {
  std::ifstream file("/proc/sys/net/core/somaxconn");
  // Stays -1 if the file cannot be opened: a failed stream leaves it untouched.
  int value = -1;
  file >> value;
  return value;
}

}  // namespace KorvexLib
