/// @file
/// Intrusive reference counting for library objects. Single-threaded by design: an
/// object and every reference to it belong to the thread that created it.
#pragma once

#include <cstdint>
#include <utility>

namespace KorvexLib {

/// Base of every reference-counted library object. The object is born with no owner;
/// the first Ref takes it. Each object gets an id from its thread's table at birth and
/// gives it back on destruction, so an id read from a table later either resolves to
/// this very object or to nothing.
class RefCounted {
 public:
  RefCounted();
  RefCounted(const RefCounted&) = delete;
  RefCounted& operator=(const RefCounted&) = delete;

  /// Counts one more reference. Ref does this for you.
  void AddRef() const { ++ref_count_; }
  /// Gives one reference up; the last one runs OnLastRelease(). Ref does this for you.
  void Release() const {
    if (--ref_count_ == 0) const_cast<RefCounted*>(this)->OnLastRelease();
  }
  /// How many references are held now.
  uint32_t ref_count() const { return ref_count_; }

  /// The object's identity in its thread's object table; never 0, never reused.
  uint32_t object_id() const { return object_id_; }

 protected:
  virtual ~RefCounted();
  /// Runs when the last reference goes; destroys the object. An object that must finish
  /// work first (delivering its close events while still whole) may take a reference of
  /// its own here and release it when done.
  virtual void OnLastRelease() { delete this; }

 private:
  mutable uint32_t ref_count_ = 0;
  uint32_t object_id_;
};

/// A counted reference. Holding one for the duration of a call is what lets a client
/// drop its own last reference from inside the object's event.
template <typename T>
class Ref {
 public:
  /// A null reference.
  Ref() = default;
  /// A null reference, from `nullptr`.
  Ref(std::nullptr_t) {}  // NOLINT: a null Ref reads naturally as nullptr
  /// Takes a reference to `object` (null allowed).
  explicit Ref(T* object) : object_(object) {
    if (object_) object_->AddRef();
  }
  /// A second reference to the same object.
  Ref(const Ref& other) : Ref(other.object_) {}
  /// Takes `other`'s reference over; `other` becomes null.
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  /// A reference to the same object, as a base class.
  template <typename U>
  Ref(const Ref<U>& other) : Ref(other.get()) {}  // NOLINT: upcast like a pointer
  /// Takes `other`'s reference over, as a base class; `other` becomes null.
  template <typename U>
  Ref(Ref<U>&& other) noexcept : object_(other.Leak()) {}  // NOLINT
  /// Releases the reference held, if any.
  ~Ref() { Reset(); }

  /// Holds what `other` held; the reference held before is released.
  Ref& operator=(Ref other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }

  /// Releases the reference held, if any; the Ref becomes null.
  void Reset() {
    if (T* old = std::exchange(object_, nullptr)) old->Release();
  }
  /// Gives up ownership without releasing; for moves between Ref types.
  T* Leak() { return std::exchange(object_, nullptr); }

  /// The object, or null; not a reference of its own.
  T* get() const { return object_; }
  /// The object's members; the Ref must not be null.
  T* operator->() const { return object_; }
  /// The object; the Ref must not be null.
  T& operator*() const { return *object_; }
  /// Whether an object is held.
  explicit operator bool() const { return object_ != nullptr; }
  /// Whether both hold the same object (or both are null).
  friend bool operator==(const Ref& a, const Ref& b) { return a.object_ == b.object_; }

 private:
  T* object_ = nullptr;
};

/// A new T built from `args`, held by the returned Ref.
template <typename T, typename... Args>
Ref<T> MakeRef(Args&&... args) {
  return Ref<T>(new T(std::forward<Args>(args)...));
}

}  // namespace KorvexLib
