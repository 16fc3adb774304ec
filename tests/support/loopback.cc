/*
 * Builds loopback socket addresses and opens listeners on them with plain system calls. The
 * listener setup takes its address from the shared helper and reads the bound port back from the
 * kernel, while the IPv6 probe binds a throwaway socket to learn whether ::1 works.
 */
#include "support/loopback.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace KorvexLib {

// The returned length is that of the chosen family's structure, not of the larger storage.
socklen_t LoopbackAddress(uint16_t port, bool ipv6, sockaddr_storage* storage) {
  *storage = {};
  if (ipv6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_loopback;
    v6->sin6_port = htons(port);
    return sizeof *v6;
  }
  auto* v4 = reinterpret_cast<sockaddr_in*>(storage);
  v4->sin_family = AF_INET;
  v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  v4->sin_port = htons(port);
  return sizeof *v4;
}

LoopbackListener ListenOnLoopback(const LoopbackListenOptions& options) {
  const int fd = socket(options.ipv6 ? AF_INET6 : AF_INET,
                        SOCK_STREAM | SOCK_CLOEXEC | (options.nonblocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return {};
  int on = 1;
  sockaddr_storage storage;
  socklen_t length = LoopbackAddress(options.port, options.ipv6, &storage);
  sockaddr* address = reinterpret_cast<sockaddr*>(&storage);
  const socklen_t bind_length = length;
  // The chain stops at the first failure, leaving that step's errno. SO_REUSEADDR has to be set
  // before bind to affect it.
  if ((options.reuse_address && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) ||
      (options.receive_buffer > 0 &&
       setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &options.receive_buffer,
                  sizeof options.receive_buffer) != 0) ||
      bind(fd, address, bind_length) != 0 || listen(fd, options.backlog) != 0 ||
      getsockname(fd, address, &length) != 0) {
    // Saved because close may overwrite the errno the caller reads.
    const int error = errno;
    close(fd);
    errno = error;
    return {};
  }
  // With a requested port of 0, getsockname has by now replaced it in the storage with the port
  // the system picked.
  const uint16_t port_be = options.ipv6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&storage)->sin_port;
  return {fd, ntohs(port_be)};
}

std::string NoIPv6LoopbackReason() {
  const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket(AF_INET6) fails: ") + strerror(errno);
  sockaddr_in6 loopback{};
  loopback.sin6_family = AF_INET6;
  loopback.sin6_addr = in6addr_loopback;
  // The port is left 0, so a listener already on some port cannot make this fail.
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) == 0;
  const int error = errno;
  close(fd);
  if (!bound) return std::string("::1 cannot be bound: ") + strerror(error);
  return {};
}

}  // namespace KorvexLib
