#include "platform/thread_identity.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace KorvexLib {

uint32_t CurrentThreadId() {
  thread_local const uint32_t id = static_cast<uint32_t>(gettid());
  return id;
}

void AbortWithMessage(std::string_view text) {
  // Straight to the descriptor: the program is about to stop, and whatever stdio holds
  // buffered may belong to the thread that broke the rule.
  for (std::string_view rest : {text, std::string_view("\n")}) {
    while (!rest.empty()) {
      const ssize_t written = write(STDERR_FILENO, rest.data(), rest.size());
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(written));
    }
  }
  std::abort();
}

}  // namespace KorvexLib
