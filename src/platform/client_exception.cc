/*
 * Holds one parked exception per thread; a store into a full slot is ignored, and rethrowing
 * empties the slot before it throws.
 */
#include "platform/client_exception.h"

#include <utility>

namespace KorvexLib {
namespace {
thread_local std::exception_ptr t_parked;
}

void StoreClientException(std::exception_ptr exception) {
  if (!t_parked) t_parked = std::move(exception);
}

bool HasClientException() { return static_cast<bool>(t_parked); }

void RethrowClientException() {
  if (!t_parked) return;
  std::rethrow_exception(std::exchange(t_parked, nullptr));
}

}  // namespace KorvexLib
