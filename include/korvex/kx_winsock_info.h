/// @file
/// The facts of the thread's socket layer as the library recorded them at start-up, the
/// message window's handle, and the local host's name and first address. Keeps no state
/// of its own: every instance on a thread reports the same values.
#pragma once

#include <korvex/library_object.h>
#include <korvex/types.h>

#include <cstdint>
#include <string>

namespace KorvexLib {

/// What the library recorded about the thread's socket layer at start-up; see the file's
/// description.
class kxWinsockInfo final : public LibraryObject {
 public:
  /// A new instance; the first library object on a thread starts the library there.
  static Ref<kxWinsockInfo> Create();

  /// True when the library started on this thread (its message window exists).
  VariantBool WinsockStarted() const;
  /// A fixed text naming the socket layer the library runs on.
  std::u16string WinsockDescription() const;
  /// "Running" once started.
  std::u16string WinsockSystemStatus() const;
  /// The name of the socket library the late-bound surface reports, "ws2_32.dll".
  std::u16string WinsockLibrary() const;
  /// The handle of the thread's message window; 0 before start-up.
  int32_t MessageHandle() const;
  /// The socket layer's major version, 2.
  int32_t VersionMajor() const;
  /// The socket layer's minor version, 2.
  int32_t VersionMinor() const;
  /// How many sockets the process may open: the soft descriptor limit, at most 65535.
  int32_t MaximumSockets() const;
  /// The largest UDP payload in bytes, 65507.
  int32_t MaximumUDPData() const;
  /// The first address of the local host's name, as dotted text (on Debian often
  /// 127.0.1.1); looked up on each call, so it may wait for the system resolver.
  std::u16string GetLocalIP() const;
  /// The local host's name.
  std::u16string GetLocalMachineName() const;

 private:
  kxWinsockInfo() = default;
};

}  // namespace KorvexLib
