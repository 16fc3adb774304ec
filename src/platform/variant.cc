/*
 * Implements a one-dimensional array whose element type is a run-time code, and a tagged value
 * that can hold such an array, a number, a string, an object or a pointer to another value.
 * StoreOf picks which of the array's three stores (bytes, strings, variants) is in use, and bytes
 * lie either in aligned storage or in an adopted vector. The dimension flag, lower bound, count
 * and store have to change together, which the factories, Redim, Resize and Erase see to. The
 * tagged value pairs a type code with its payload, and its typed accessors assert the code before
 * reading.
 */
#include <korvex/variant.h>

#include <algorithm>
#include <utility>

namespace KorvexLib {

// The result 0 means the type is not kept as raw bytes; StoreOf and IsElementType both rely on it.
std::size_t SafeArray::ElementSize(VarType element_type) {
  switch (element_type) {
    case VT_I1:
    case VT_UI1:
      return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
      return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_ERROR:
      return 4;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
      return 8;
    case VT_DECIMAL:
      return 16;
    default:
      return 0;
  }
}

bool SafeArray::IsElementType(VarType element_type) {
  return ElementSize(element_type) != 0 || element_type == VT_BSTR || element_type == VT_VARIANT ||
         element_type == VT_DISPATCH || element_type == VT_UNKNOWN;
}

// Object types share the variant store. The last return would also catch codes that are no element
// type, which the constructor's assert is there to exclude.
SafeArray::Store SafeArray::StoreOf(VarType element_type) {
  if (ElementSize(element_type) != 0) return Store::kBytes;
  if (element_type == VT_BSTR) return Store::kStrings;
  return Store::kVariants;
}

SafeArray::SafeArray(VarType element_type) : element_type_(element_type) {
  assert(IsElementType(element_type));
}

// A count of 0 still gives the array a dimension, so LowerBound returns a value here but nullopt
// after the one-argument constructor.
SafeArray::SafeArray(VarType element_type, int32_t lower_bound, std::size_t count)
    : SafeArray(element_type) {
  Redim(lower_bound, count);
}

SafeArray SafeArray::FromBytes(std::vector<std::byte> bytes, int32_t lower_bound) {
  SafeArray array(VT_UI1);
  array.has_dimension_ = true;
  array.lower_bound_ = lower_bound;
  // Read before the move below, which takes the contents out of `bytes`.
  array.count_ = bytes.size();
  array.adopted_bytes_ = std::make_unique<std::vector<std::byte>>(std::move(bytes));
  return array;
}

SafeArray SafeArray::FromAlignedBytes(AlignedBytes bytes, int32_t lower_bound) {
  SafeArray array(VT_UI1);
  array.has_dimension_ = true;
  array.lower_bound_ = lower_bound;
  array.count_ = bytes.size();
  array.bytes_ = std::move(bytes);
  return array;
}

SafeArray SafeArray::FromStrings(std::vector<std::u16string> strings, int32_t lower_bound) {
  SafeArray array(VT_BSTR);
  array.has_dimension_ = true;
  array.lower_bound_ = lower_bound;
  array.count_ = strings.size();
  array.strings_ = std::move(strings);
  return array;
}

SafeArray SafeArray::FromVariants(std::vector<Variant> variants, int32_t lower_bound) {
  SafeArray array(VT_VARIANT);
  array.has_dimension_ = true;
  array.lower_bound_ = lower_bound;
  array.count_ = variants.size();
  array.variants_ = std::move(variants);
  return array;
}

// Defined here rather than in the header: Variant is incomplete there.
SafeArray::SafeArray(const SafeArray& other)
    : element_type_(other.element_type_),
      has_dimension_(other.has_dimension_),
      lower_bound_(other.lower_bound_),
      count_(other.count_),
      bytes_(other.bytes_),
      adopted_bytes_(other.adopted_bytes_
                         ? std::make_unique<std::vector<std::byte>>(*other.adopted_bytes_)
                         : nullptr),
      strings_(other.strings_),
      variants_(other.variants_) {}

SafeArray& SafeArray::operator=(const SafeArray& other) {
  if (this == &other) return *this;
  element_type_ = other.element_type_;
  has_dimension_ = other.has_dimension_;
  lower_bound_ = other.lower_bound_;
  count_ = other.count_;
  bytes_ = other.bytes_;
  // The null case must be assigned too: a leftover adopted vector would take precedence over
  // bytes_ in Resize and TakeBytes.
  adopted_bytes_ = other.adopted_bytes_
                       ? std::make_unique<std::vector<std::byte>>(*other.adopted_bytes_)
                       : nullptr;
  strings_ = other.strings_;
  variants_ = other.variants_;
  return *this;
}

SafeArray::~SafeArray() = default;

// Moves leave the source without dimensions, so its size and stores keep agreeing.
SafeArray::SafeArray(SafeArray&& other) noexcept
    : element_type_(other.element_type_),
      has_dimension_(std::exchange(other.has_dimension_, false)),
      lower_bound_(std::exchange(other.lower_bound_, 0)),
      count_(std::exchange(other.count_, 0)),
      bytes_(std::move(other.bytes_)),
      adopted_bytes_(std::move(other.adopted_bytes_)),
      strings_(std::move(other.strings_)),
      variants_(std::move(other.variants_)) {
  other.bytes_.reset();
  other.strings_.clear();
  other.variants_.clear();
}

SafeArray& SafeArray::operator=(SafeArray&& other) noexcept {
  // Without this check the clears at the end would empty the array being assigned.
  if (this == &other) return *this;
  element_type_ = other.element_type_;
  has_dimension_ = std::exchange(other.has_dimension_, false);
  lower_bound_ = std::exchange(other.lower_bound_, 0);
  count_ = std::exchange(other.count_, 0);
  bytes_ = std::move(other.bytes_);
  adopted_bytes_ = std::move(other.adopted_bytes_);
  strings_ = std::move(other.strings_);
  variants_ = std::move(other.variants_);
  // A vector that was move-assigned from has unspecified contents, so the stores are emptied by
  // hand to match the count of 0. The adopted pointer is already null after its move.
  other.bytes_.reset();
  other.strings_.clear();
  other.variants_.clear();
  return *this;
}

std::optional<int32_t> SafeArray::LowerBound() const {
  if (!has_dimension_) return std::nullopt;
  return lower_bound_;
}

// Old elements are dropped, never carried over. Erase comes first because it clears the flag and
// bound set after it. For VT_I4, Redim(1, 3) leaves lower bound 1, count 3 and 12 zero bytes.
void SafeArray::Redim(int32_t lower_bound, std::size_t count) {
  Erase();
  has_dimension_ = true;
  lower_bound_ = lower_bound;
  Fill(count);
}

// Elements keep their position, not their index: after the lower bound goes from 0 to 1, the
// element once at index 0 is at index 1. Growth adds zero bytes, empty strings or default
// variants.
void SafeArray::Resize(int32_t lower_bound, std::size_t count) {
  has_dimension_ = true;
  lower_bound_ = lower_bound;
  count_ = count;
  switch (StoreOf(element_type_)) {
    case Store::kBytes:
      if (adopted_bytes_) {
        adopted_bytes_->resize(count * ElementSize(element_type_), std::byte{0});
      } else {
        bytes_.resize(count * ElementSize(element_type_), std::byte{0});
      }
      break;
    case Store::kStrings:
      strings_.resize(count);
      break;
    case Store::kVariants:
      variants_.resize(count);
      break;
  }
}

// Unlike Resize, this gives no fill value for added bytes, so the caller writes them before
// reading them. String and variant arrays get a plain Resize and an empty span.
std::span<std::byte> SafeArray::ResizeForOverwrite(int32_t lower_bound, std::size_t count) {
  if (StoreOf(element_type_) != Store::kBytes) {
    Resize(lower_bound, count);
    return {};
  }
  has_dimension_ = true;
  lower_bound_ = lower_bound;
  count_ = count;
  const std::size_t size = count * ElementSize(element_type_);
  // The minimum keeps the copy inside both sizes: 10 adopted bytes cut to 4 copy 4; grown to 16
  // they copy 10, and the resize below adds 6.
  if (adopted_bytes_) {
    // The kept bytes move once into aligned storage, where every later receive lands.
    bytes_.assign(adopted_bytes_->data(),
                  adopted_bytes_->data() + std::min(size, adopted_bytes_->size()));
    adopted_bytes_.reset();
  }
  bytes_.resize_for_overwrite(size);
  return bytes_;
}

void SafeArray::Fill(std::size_t count) {
  count_ = count;
  switch (StoreOf(element_type_)) {
    case Store::kBytes:
      // Otherwise the old adopted vector would still count as the live store, ahead of the fresh
      // zeros in bytes_.
      adopted_bytes_.reset();
      bytes_.assign(count * ElementSize(element_type_), std::byte{0});
      break;
    case Store::kStrings:
      strings_.assign(count, std::u16string());
      break;
    case Store::kVariants:
      variants_.assign(count, Variant());
      break;
  }
}

// The element type survives, so Redim can give the array a dimension again.
void SafeArray::Erase() {
  has_dimension_ = false;
  lower_bound_ = 0;
  count_ = 0;
  // Swapped out rather than cleared, so the memory goes too.
  bytes_.reset();
  adopted_bytes_.reset();
  std::vector<std::u16string>().swap(strings_);
  std::vector<Variant>().swap(variants_);
}

// Adopted bytes are handed over without a copy; aligned ones must be copied into a vector. A
// string or variant array yields an empty vector and is erased all the same.
std::vector<std::byte> SafeArray::TakeBytes() {
  std::vector<std::byte> taken = adopted_bytes_
                                     ? std::move(*adopted_bytes_)
                                     : std::vector<std::byte>(bytes_.begin(), bytes_.end());
  Erase();
  return taken;
}

std::vector<Variant>& SafeArray::variants() { return variants_; }
const std::vector<Variant>& SafeArray::variants() const { return variants_; }

// The lower bound counts, so equal elements starting at 0 and at 1 differ. Real elements are
// compared as bytes: 0.0 and -0.0 are unequal here, though equal as the payloads of two VT_R8
// variants.
bool operator==(const SafeArray& a, const SafeArray& b) {
  return a.element_type_ == b.element_type_ && a.has_dimension_ == b.has_dimension_ &&
         a.lower_bound_ == b.lower_bound_ && a.count_ == b.count_ &&
         std::ranges::equal(a.bytes(), b.bytes()) && a.strings_ == b.strings_ &&
         a.variants_ == b.variants_;
}

Variant::Variant(std::u16string text) : vt_(VT_BSTR), value_(std::move(text)) {}

// Reads up to the terminating zero, so `text` must not be null.
Variant::Variant(const char16_t* text) : Variant(std::u16string(text)) {}

Variant::Variant(SafeArray array)
    : vt_(VT_ARRAY | array.element_type()), value_(std::move(array)) {}

Variant::Variant(Variant&& other) noexcept
    : vt_(std::exchange(other.vt_, VT_EMPTY)),
      value_(std::exchange(other.value_, std::monostate{})) {}

Variant& Variant::operator=(Variant&& other) noexcept {
  if (this == &other) return *this;
  vt_ = std::exchange(other.vt_, VT_EMPTY);
  // `other` is finished with before the old payload is destroyed, so it may be an element of this
  // variant's own array.
  value_ = std::exchange(other.value_, std::monostate{});
  return *this;
}

Variant Variant::Null() { return Variant(VT_NULL, std::monostate{}); }
// Integers are widened to int64_t and both real types to double; only the code remembers the
// original width.
Variant Variant::FromI2(int16_t value) { return Variant(VT_I2, int64_t{value}); }
Variant Variant::FromI4(int32_t value) { return Variant(VT_I4, int64_t{value}); }
Variant Variant::FromR4(float value) { return Variant(VT_R4, double{value}); }
Variant Variant::FromR8(double value) { return Variant(VT_R8, value); }
// Takes the amount already scaled: 12.5 is passed as 125000.
Variant Variant::FromCy(int64_t ten_thousandths) { return Variant(VT_CY, ten_thousandths); }
Variant Variant::FromDate(double value) { return Variant(VT_DATE, value); }
Variant Variant::FromBool(VariantBool value) { return Variant(VT_BOOL, int64_t{value}); }
Variant Variant::FromUI1(uint8_t value) { return Variant(VT_UI1, int64_t{value}); }
Variant Variant::FromError(int32_t scode) { return Variant(VT_ERROR, int64_t{scode}); }

Variant Variant::FromDispatch(Ref<RefCounted> object) {
  return Variant(VT_DISPATCH, std::move(object));
}

// Keeps the bare address without owning it, so the target must outlive this variant and its
// copies.
Variant Variant::ByRef(Variant* target) {
  assert(target != nullptr);
  return Variant(VT_BYREF | VT_VARIANT, target);
}

Variant Variant::Array(VarType element_type) { return Variant(SafeArray(element_type)); }

Variant Variant::Array(VarType element_type, int32_t lower_bound, std::size_t count) {
  return Variant(SafeArray(element_type, lower_bound, count));
}

VarType Variant::vt() const {
  // An array's code follows its element type, even after the array was replaced
  // through array().
  if (const SafeArray* array = std::get_if<SafeArray>(&value_)) {
    return VT_ARRAY | array->element_type();
  }
  return vt_;
}

// A payload that is not an integer reads as 0 instead of throwing; `expected` serves the assert
// alone.
int64_t Variant::Integer(VarType expected) const {
  assert(vt_ == expected);
  (void)expected;
  const int64_t* value = std::get_if<int64_t>(&value_);
  return value ? *value : 0;
}

double Variant::Real(VarType expected) const {
  assert(vt_ == expected);
  (void)expected;
  const double* value = std::get_if<double>(&value_);
  return value ? *value : 0.0;
}

const std::u16string& Variant::bstr() const {
  assert(vt_ == VT_BSTR);
  // Unlike Integer and Real, std::get throws when the payload is of another kind.
  return std::get<std::u16string>(value_);
}

std::u16string& Variant::bstr() {
  assert(vt_ == VT_BSTR);
  return std::get<std::u16string>(value_);
}

const Ref<RefCounted>& Variant::dispatch() const {
  assert(vt_ == VT_DISPATCH);
  return std::get<Ref<RefCounted>>(value_);
}

const SafeArray& Variant::array() const {
  assert(IsArray());
  return std::get<SafeArray>(value_);
}

SafeArray& Variant::array() {
  assert(IsArray());
  return std::get<SafeArray>(value_);
}

Variant* Variant::byref() const {
  assert(IsByRef());
  Variant* const* target = std::get_if<Variant*>(&value_);
  return target ? *target : nullptr;
}

// Codes are compared first, so FromI2(5) and FromI4(5) differ. By-reference variants are equal
// when they point to the same target, not when their targets hold equal values.
bool operator==(const Variant& a, const Variant& b) {
  return a.vt_ == b.vt_ && a.value_ == b.value_;
}

}  // namespace KorvexLib
