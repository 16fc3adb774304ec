#include "platform/unique_fd.h"

#include <unistd.h>

namespace KorvexLib {

void UniqueFd::reset(int fd) {
  const int old_fd = std::exchange(fd_, fd);
  // Never retried on EINTR: Linux has released the number already, and another thread
  // may own it by now.
  if (old_fd >= 0) ::close(old_fd);
}

}  // namespace KorvexLib
