// The per-thread table of live library objects by 32-bit id. Tables of the library
// (the window's directory, timer lists, sinks) store these ids instead of addresses.
#pragma once

#include <korvex/ref.h>

#include <cstddef>
#include <cstdint>

namespace KorvexLib {

// The live object with this id on the calling thread, or null: a stale or foreign id
// finds nothing, so no path can reach a destroyed object through a stored id.
RefCounted* FindLiveObject(uint32_t object_id);

template <typename T>
Ref<T> FindObject(uint32_t object_id) {
  return Ref<T>(dynamic_cast<T*>(FindLiveObject(object_id)));
}

// Library objects alive on the calling thread.
std::size_t LiveObjectCount();
// Library objects alive on every thread together (for unload checks).
std::size_t LiveObjectCountAllThreads();

}  // namespace KorvexLib
