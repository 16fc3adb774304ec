#include "runtime/thread_services.h"

namespace KorvexLib {

void ShutdownThreadServices() {}

}  // namespace KorvexLib
