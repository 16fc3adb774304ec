// The facts of the thread's socket layer as the library recorded them at start-up, the
// message window's handle, and the local host's name and first address. Keeps no state
// of its own: every instance on a thread reports the same values.
#pragma once

#include <korvex/library_object.h>
#include <korvex/types.h>

#include <cstdint>
#include <string>

namespace KorvexLib {

class kxWinsockInfo final : public LibraryObject {
 public:
  static Ref<kxWinsockInfo> Create();

  VariantBool WinsockStarted() const;
  std::u16string WinsockDescription() const;
  std::u16string WinsockSystemStatus() const;
  std::u16string WinsockLibrary() const;
  int32_t MessageHandle() const;
  int32_t VersionMajor() const;
  int32_t VersionMinor() const;
  int32_t MaximumSockets() const;
  int32_t MaximumUDPData() const;
  std::u16string GetLocalIP() const;
  std::u16string GetLocalMachineName() const;

 private:
  kxWinsockInfo() = default;
};

}  // namespace KorvexLib
