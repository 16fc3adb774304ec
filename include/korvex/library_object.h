/// @file
/// Base of every public library class: creating the first one on a thread starts the
/// library there (its message window, socket layer and one-second tick).
#pragma once

#include <korvex/ref.h>

namespace KorvexLib {

/// Base of kxSocket, kxDNS, kxWinsockInfo and the library's sinks: its constructor starts
/// the library on the calling thread when no library object exists there yet.
class LibraryObject : public RefCounted {
 protected:
  LibraryObject();
  ~LibraryObject() override = default;
};

}  // namespace KorvexLib
