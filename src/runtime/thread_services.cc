#include "runtime/thread_services.h"

#include "platform/dns.h"

namespace KorvexLib {

void ShutdownThreadServices() { ShutdownLookupsForThread(); }

}  // namespace KorvexLib
