// Base of every public library class: creating the first one on a thread starts the
// library there (its message window, socket layer and one-second tick).
#pragma once

#include <korvex/ref.h>

namespace KorvexLib {

class LibraryObject : public RefCounted {
 protected:
  LibraryObject();
  ~LibraryObject() override = default;
};

}  // namespace KorvexLib
