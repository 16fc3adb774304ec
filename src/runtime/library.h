// The thread's library state and its start-up and shut-down: the message window, the
// socket layer's start-up facts and the one-second tick. One per thread; started by
// the first library object the thread creates, stopped when the thread ends.
#pragma once

#include <korvex/kx_subclass.h>
#include <korvex/ref.h>
#include <korvex/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace KorvexLib {

inline constexpr uint32_t WM_DNSEVENT = 1034;     // WM_USER + 10
inline constexpr uint32_t WM_SOCKETEVENT = 1036;  // WM_USER + 12
inline constexpr uint32_t WM_SOCKSEVENT = 1038;   // WM_USER + 14
inline constexpr uint32_t kTickTimerId = 100;
inline constexpr uint32_t kTickIntervalMs = 1000;
inline constexpr uint16_t kRequestedWinsockVersion = 257;  // 1.1

class kxInit;

struct LibraryState {
  int32_t MessageHandle = 0;
  VariantBool WinsockStarted = kFalse;
  uint32_t TickTimer = 0;
  std::u16string WinsockDescription;
  std::u16string WinsockSystemStatus;
  int32_t VersionMajor = 0;
  int32_t VersionMinor = 0;
  int32_t MaximumSockets = 0;
  int32_t MaximumUDPData = 0;
  Ref<kxInit> StartupObject;
};

// The calling thread's state. Reading it never starts the library.
const LibraryState& Library();

// The start routine: runs StartLibrary once per thread, before the thread's first
// library object is complete. Later calls do nothing.
void EnsureLibraryStarted();

// Stops the calling thread's library now, as thread exit would. Objects still alive
// stay safe to call; a later library object starts it again.
void StopLibraryForThread();

// Threads whose library is running now (each holds one start-up object), for unload
// checks that count only the clients' objects.
std::size_t RunningLibraryCount();

// Private start-up object: its construction starts the library, its destruction stops it.
class kxInit final : public RefCounted {
 public:
  static Ref<kxInit> Create();
  ~kxInit() override;

 private:
  kxInit();
};

void StartLibrary();
void StopLibrary();
int32_t MessageWindowProc(uint32_t hwnd, uint32_t msg, int32_t wParam, int32_t lParam);

inline int32_t LowByte(uint16_t w) { return w & 255; }
inline int32_t HighByte(uint16_t w) { return (w / 256) & 255; }

Ref<kxSubclass> CreateDefaultSubclass();

}  // namespace KorvexLib
