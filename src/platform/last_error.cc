/*
 * Keeps one error code per thread, initially 0; reading leaves it set.
 */
#include "platform/last_error.h"

namespace KorvexLib {
namespace {
thread_local int t_last_error = 0;
}

int WSAGetLastError() { return t_last_error; }
void WSASetLastError(int error) { t_last_error = error; }

}  // namespace KorvexLib
