/// @file
/// Base of every public library class: creating the first one on a thread starts the
/// library there (its message window, socket layer and one-second tick). The object
/// belongs to that thread.
#pragma once

#include <korvex/ref.h>

#include <cstdint>

namespace KorvexLib {

/// Base of kxSocket, kxDNS, kxWinsockInfo and the library's sinks: its constructor starts
/// the library on the calling thread when no library object exists there yet.
class LibraryObject : public RefCounted {
 protected:
  LibraryObject();
  ~LibraryObject() override = default;

  /// Aborts, with a message naming `function` (its __PRETTY_FUNCTION__) and both
  /// threads, when called on a thread other than the one that made the object. The
  /// library's entry points call it in debug and sanitizer builds only.
  void CheckOwnerThread(const char* function) const;

 private:
  uint32_t owner_thread_;
};

}  // namespace KorvexLib
