/// @file
/// The callback interface through which the thread's message window hands a message to
/// the object registered for it, and its do-nothing default class.
#pragma once

#include <korvex/library_object.h>

#include <cstdint>

namespace KorvexLib {

/// What the message window calls on a registered kxDNS or kxSocket. The library calls
/// it; a client has no reason to.
class _kxSubclass {
 public:
  /// Handles one message of window `hwnd`: the tick, or a notification for the object's
  /// socket or look-up (`wParam` the handle, `lParam` the event and error). Returns 0.
  virtual int32_t WindowProc(int32_t hwnd, int32_t iMsg, int32_t wParam, int32_t lParam) = 0;

 protected:
  ~_kxSubclass() = default;
};

/// Clients cannot create it; it exists so that the late-bound surface can describe the
/// interface with a class of its own.
class kxSubclass final : public LibraryObject, public _kxSubclass {
 public:
  /// Does nothing and returns 0.
  int32_t WindowProc(int32_t hwnd, int32_t iMsg, int32_t wParam, int32_t lParam) override;

 private:
  friend Ref<kxSubclass> CreateDefaultSubclass();
  kxSubclass() = default;
};

}  // namespace KorvexLib
