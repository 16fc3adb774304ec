/*
 * Shuts down the thread's sockets, then its look-ups, after StopLibrary's WSACleanup call.
 */
#include "runtime/thread_services.h"

#include "platform/dns.h"
#include "platform/net.h"

namespace KorvexLib {

void ShutdownThreadServices() {
  ShutdownSocketsForThread();
  ShutdownLookupsForThread();
}

}  // namespace KorvexLib
