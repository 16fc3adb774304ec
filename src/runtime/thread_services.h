// The per-thread services of the platform layer that must end before the thread's
// message window does.
#pragma once

namespace KorvexLib {

void ShutdownThreadServices();

}  // namespace KorvexLib
