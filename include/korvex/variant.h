/// @file
/// The automation value types: a tagged Variant and the SafeArray it may hold, with the
/// type codes late-bound callers use. Plain values (copy is deep, move is cheap), owned
/// by whoever holds them; like every library object, used on one thread at a time.
#pragma once

#include <korvex/aligned_bytes.h>
#include <korvex/ref.h>
#include <korvex/types.h>

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace KorvexLib {

/// Automation type codes. An array's code is VT_ARRAY | its element type; a reference
/// to another Variant is VT_BYREF | VT_VARIANT.
enum VarType : uint16_t {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_CY = 6,
  VT_DATE = 7,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UNKNOWN = 13,
  VT_DECIMAL = 14,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
  VT_ARRAY = 0x2000,
  VT_BYREF = 0x4000,
};

/// Both codes' bits: `VT_ARRAY | VT_UI1` is a byte array's type.
constexpr VarType operator|(VarType a, VarType b) {
  return static_cast<VarType>(static_cast<uint16_t>(a) | static_cast<uint16_t>(b));
}

class Variant;

/// An array of one element type with no dimensions (declared, never sized) or one
/// dimension of elements from a 32-bit lower bound. Which store holds the elements
/// follows from the element type: fixed-size numbers (I1/UI1 to R8, CY, DATE, BOOL,
/// ERROR, DECIMAL) as contiguous bytes, BSTR as strings, VARIANT, DISPATCH and UNKNOWN
/// as Variants (an object element is a Variant holding it, or Empty). The bytes of the
/// fixed-size types start on a cache line (<korvex/aligned_bytes.h>): byte arrays are what
/// the library receives into and hands out as received data.
class SafeArray {
 public:
  /// Bytes per element of a fixed-size type; 0 for the others.
  static std::size_t ElementSize(VarType element_type);
  /// Whether an array of this element type can exist at all.
  static bool IsElementType(VarType element_type);

  /// No dimensions: asking for its bounds fails.
  explicit SafeArray(VarType element_type);
  /// One dimension of `count` elements, zero / empty text / Empty.
  SafeArray(VarType element_type, int32_t lower_bound, std::size_t count);
  /// A byte array (VT_UI1) that takes the bytes over without copying them. They stay
  /// where the vector put them until a receive into the array (ResizeForOverwrite) moves
  /// them into aligned storage.
  static SafeArray FromBytes(std::vector<std::byte> bytes, int32_t lower_bound = 0);
  /// A byte array that takes aligned bytes over without copying them.
  static SafeArray FromAlignedBytes(AlignedBytes bytes, int32_t lower_bound = 0);
  /// A text array (VT_BSTR) that takes the strings over.
  static SafeArray FromStrings(std::vector<std::u16string> strings, int32_t lower_bound = 0);
  /// A VARIANT array that takes the values over.
  static SafeArray FromVariants(std::vector<Variant> variants, int32_t lower_bound = 0);
  /// A fixed-size array with copies of `elements`; T must have the element's size.
  template <typename T>
  static SafeArray FromElements(VarType element_type, std::span<const T> elements,
                                int32_t lower_bound = 0);

  /// A deep copy.
  SafeArray(const SafeArray& other);
  /// Takes `other`'s elements over; `other` is left without dimensions.
  SafeArray(SafeArray&& other) noexcept;
  /// Becomes a deep copy of `other`.
  SafeArray& operator=(const SafeArray& other);
  /// Takes `other`'s elements over; `other` is left without dimensions.
  SafeArray& operator=(SafeArray&& other) noexcept;
  ~SafeArray();

  /// The type of every element.
  VarType element_type() const { return element_type_; }
  /// 1 once sized, else 0.
  int dimensions() const { return has_dimension_ ? 1 : 0; }
  /// nullopt without dimensions, as the automation runtime's lower-bound query fails.
  std::optional<int32_t> LowerBound() const;
  /// Element count of the dimension; 0 without dimensions.
  std::size_t size() const { return count_; }

  /// Gives the array one dimension of fresh elements (earlier elements are dropped).
  void Redim(int32_t lower_bound, std::size_t count);
  /// Gives the array one dimension of `count` elements keeping the elements it had, as
  /// ReDim Preserve does: new elements are zero / empty, surplus ones are dropped. For
  /// fixed-size types the store's memory is reused, so resizing a buffer costs nothing.
  void Resize(int32_t lower_bound, std::size_t count);
  /// Resize for a caller that writes every new element at once (a receive, a copy): the
  /// elements kept keep their values, those added are left unwritten until the caller
  /// writes them. Returns the bytes of the elements, always in aligned storage, or an
  /// empty span for the other types.
  std::span<std::byte> ResizeForOverwrite(int32_t lower_bound, std::size_t count);
  /// Back to no dimensions.
  void Erase();

  ///@{
  /// The elements of a fixed-size type as bytes, in index order (empty for the others).
  std::span<std::byte> bytes() {
    return adopted_bytes_ ? std::span<std::byte>(*adopted_bytes_) : std::span<std::byte>(bytes_);
  }
  std::span<const std::byte> bytes() const {
    return adopted_bytes_ ? std::span<const std::byte>(*adopted_bytes_)
                          : std::span<const std::byte>(bytes_);
  }
  ///@}
  /// Hands the bytes out, without a copy when they are still the vector FromBytes took
  /// over (aligned storage is copied out); the array is left without dimensions.
  std::vector<std::byte> TakeBytes();
  ///@{
  /// The same elements typed, for bulk use; T must have the element's size.
  template <typename T>
  std::span<T> Elements();
  template <typename T>
  std::span<const T> Elements() const;
  ///@}

  ///@{
  /// Elements of a BSTR array.
  std::vector<std::u16string>& strings() { return strings_; }
  const std::vector<std::u16string>& strings() const { return strings_; }
  ///@}
  ///@{
  /// Elements of a VARIANT, DISPATCH or UNKNOWN array.
  std::vector<Variant>& variants();
  const std::vector<Variant>& variants() const;
  ///@}

  /// Same element type, same bounds and equal elements.
  friend bool operator==(const SafeArray& a, const SafeArray& b);

 private:
  enum class Store { kBytes, kStrings, kVariants };
  static Store StoreOf(VarType element_type);
  void Fill(std::size_t count);

  VarType element_type_;
  bool has_dimension_ = false;
  int32_t lower_bound_ = 0;
  std::size_t count_ = 0;
  // The elements of a fixed-size type: aligned storage, or the vector FromBytes took
  // over (held apart, so that the arrays that never take one stay small).
  AlignedBytes bytes_;
  std::unique_ptr<std::vector<std::byte>> adopted_bytes_;
  std::vector<std::u16string> strings_;
  std::vector<Variant> variants_;
};

/// A tagged automation value: Empty, Null, I2, I4, R4, R8, CY (an int64 scaled by
/// 10000), DATE (a double), BSTR, BOOL (VariantBool, kept whole), UI1, ERROR (an SCODE),
/// DISPATCH (a counted object reference, null allowed), an array, or a reference to
/// another Variant (VT_BYREF | VT_VARIANT), through which a callee writes back.
///
/// Getters assert the type; callers look at vt() first, as automation code does.
/// Conversions between types are not done here.
class Variant {
 public:
  /// VT_EMPTY.
  Variant() = default;
  /// A text, VT_BSTR.
  Variant(std::u16string text);  // NOLINT: a text reads naturally as a VT_BSTR
  /// A text, VT_BSTR; `text` must not be null.
  Variant(const char16_t* text);  // NOLINT
  /// An array, VT_ARRAY | its element type.
  Variant(SafeArray array);  // NOLINT

  /// A deep copy (an object reference is shared, a reference target is not copied).
  Variant(const Variant& other) = default;
  /// Becomes a deep copy of `other`.
  Variant& operator=(const Variant& other) = default;
  /// The moved-from Variant is Empty.
  Variant(Variant&& other) noexcept;
  /// The moved-from Variant is Empty.
  Variant& operator=(Variant&& other) noexcept;

  /// VT_NULL.
  static Variant Null();
  /// A 16-bit integer, VT_I2.
  static Variant FromI2(int16_t value);
  /// A 32-bit integer, VT_I4.
  static Variant FromI4(int32_t value);
  /// A float, VT_R4.
  static Variant FromR4(float value);
  /// A double, VT_R8.
  static Variant FromR8(double value);
  /// Currency, VT_CY: the amount times 10000.
  static Variant FromCy(int64_t ten_thousandths);
  /// A date, VT_DATE, as the automation runtime counts it (days as a double).
  static Variant FromDate(double value);
  /// A boolean, VT_BOOL, kept whole (kTrue is -1).
  static Variant FromBool(VariantBool value);
  /// A byte, VT_UI1.
  static Variant FromUI1(uint8_t value);
  /// An error code, VT_ERROR; FromError(DISP_E_PARAMNOTFOUND) marks a missing argument.
  static Variant FromError(int32_t scode);
  /// An object reference, VT_DISPATCH (null allowed).
  static Variant FromDispatch(Ref<RefCounted> object);
  /// `target` is not owned; it must outlive this Variant's use.
  static Variant ByRef(Variant* target);
  /// An array with no dimensions (never sized).
  static Variant Array(VarType element_type);
  /// An array of one dimension, elements zero / empty text / Empty.
  static Variant Array(VarType element_type, int32_t lower_bound, std::size_t count);

  /// The type code.
  VarType vt() const;
  /// Whether it holds an array.
  bool IsArray() const { return (vt_ & VT_ARRAY) != 0; }
  /// Whether it is a reference to another Variant.
  bool IsByRef() const { return (vt_ & VT_BYREF) != 0; }

  /// The VT_I2 value.
  int16_t i2() const { return static_cast<int16_t>(Integer(VT_I2)); }
  /// The VT_I4 value.
  int32_t i4() const { return static_cast<int32_t>(Integer(VT_I4)); }
  /// The VT_R4 value.
  float r4() const { return static_cast<float>(Real(VT_R4)); }
  /// The VT_R8 value.
  double r8() const { return Real(VT_R8); }
  /// The VT_CY value, in ten-thousandths.
  int64_t cy() const { return Integer(VT_CY); }
  /// The VT_DATE value.
  double date() const { return Real(VT_DATE); }
  /// The VT_BOOL value, as stored.
  VariantBool boolean() const { return static_cast<VariantBool>(Integer(VT_BOOL)); }
  /// The VT_UI1 value.
  uint8_t ui1() const { return static_cast<uint8_t>(Integer(VT_UI1)); }
  /// The VT_ERROR code.
  int32_t scode() const { return static_cast<int32_t>(Integer(VT_ERROR)); }
  ///@{
  /// The VT_BSTR text.
  const std::u16string& bstr() const;
  std::u16string& bstr();
  ///@}
  /// The VT_DISPATCH object (may be null).
  const Ref<RefCounted>& dispatch() const;
  ///@{
  /// The array of a VT_ARRAY value.
  const SafeArray& array() const;
  SafeArray& array();
  ///@}
  /// The target of a VT_BYREF | VT_VARIANT reference.
  Variant* byref() const;

  /// Same type and same value; arrays element by element, references by target address.
  friend bool operator==(const Variant& a, const Variant& b);

 private:
  using Value = std::variant<std::monostate, int64_t, double, std::u16string, Ref<RefCounted>,
                             SafeArray, Variant*>;

  Variant(VarType vt, Value value) : vt_(vt), value_(std::move(value)) {}
  int64_t Integer(VarType expected) const;
  double Real(VarType expected) const;

  VarType vt_ = VT_EMPTY;
  Value value_;
};

template <typename T>
SafeArray SafeArray::FromElements(VarType element_type, std::span<const T> elements,
                                  int32_t lower_bound) {
  static_assert(std::is_trivially_copyable_v<T>);
  SafeArray array(element_type, lower_bound, elements.size());
  assert(sizeof(T) == ElementSize(element_type));
  // Bounded by both sizes, so a mistaken T can never write past the store.
  std::span<const std::byte> source = std::as_bytes(elements);
  std::copy_n(source.begin(), std::min(source.size(), array.bytes_.size()), array.bytes_.begin());
  return array;
}

template <typename T>
std::span<T> SafeArray::Elements() {
  static_assert(std::is_trivially_copyable_v<T>);
  assert(sizeof(T) == ElementSize(element_type_));
  // The store comes from the allocator with new's alignment, enough for every element.
  std::span<std::byte> all = bytes();
  return {reinterpret_cast<T*>(all.data()), all.size() / sizeof(T)};
}

template <typename T>
std::span<const T> SafeArray::Elements() const {
  static_assert(std::is_trivially_copyable_v<T>);
  assert(sizeof(T) == ElementSize(element_type_));
  std::span<const std::byte> all = bytes();
  return {reinterpret_cast<const T*>(all.data()), all.size() / sizeof(T)};
}

}  // namespace KorvexLib
