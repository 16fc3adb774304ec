/*
 * Checks Variant, the tagged value, together with the SafeArray it can hold and the AlignedBytes
 * store for raw bytes. Tables of cases feed the parameterized tests for type codes, byte alignment
 * and element stores, while plain tests follow single values through copy, move, resize and
 * assignment. Copies are told from moves by outcome: a deep copy is changed and the original read
 * again, and a move is proved by an unchanged data pointer or reference count. Several tests read
 * a moved-from object on purpose, because its state after the move is part of what they check.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <korvex/variant.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

namespace KorvexLib {
namespace {

using testing::ElementsAre;

// Adds nothing to RefCounted; it gives the dispatch tests an object whose count they can read.
class Probe : public RefCounted {};

// One row per way of building a variant. `make` is a function, so the value is built while the
// test runs and not while the table is initialized.
struct TypeCodeCase {
  const char* name;
  std::function<Variant()> make;
  uint16_t code;  // the number a late-bound caller sees
};

// An array's code is 0x2000 (8192) plus its element's code: I2 is 2, so its array is 8194, and UI1
// is 17, so its array is 8209. Rows that share a code differ in how the value is built.
const TypeCodeCase kTypeCodeCases[] = {
    {"Empty", [] { return Variant(); }, 0},
    {"Null", [] { return Variant::Null(); }, 1},
    {"I2", [] { return Variant::FromI2(1); }, 2},
    {"I4", [] { return Variant::FromI4(1); }, 3},
    {"R4", [] { return Variant::FromR4(1); }, 4},
    {"R8", [] { return Variant::FromR8(1); }, 5},
    {"Cy", [] { return Variant::FromCy(1); }, 6},
    {"Date", [] { return Variant::FromDate(1); }, 7},
    {"BstrLiteral", [] { return Variant(u"text"); }, 8},
    {"BstrString", [] { return Variant(std::u16string(u"text")); }, 8},
    {"Dispatch", [] { return Variant::FromDispatch(nullptr); }, 9},
    {"Error", [] { return Variant::FromError(1); }, 10},
    {"Bool", [] { return Variant::FromBool(kTrue); }, 11},
    {"UI1", [] { return Variant::FromUI1(1); }, 17},
    {"I2Array", [] { return Variant::Array(VT_I2, 0, 1); }, 8194},
    {"I4Array", [] { return Variant::Array(VT_I4, 0, 1); }, 8195},
    {"BstrArray", [] { return Variant::Array(VT_BSTR, 0, 1); }, 8200},
    {"BoolArray", [] { return Variant::Array(VT_BOOL, 0, 1); }, 8203},
    {"VariantArray", [] { return Variant::Array(VT_VARIANT, 0, 1); }, 8204},
    {"ByteArray", [] { return Variant::Array(VT_UI1, 0, 1); }, 8209},
    {"NeverSizedByteArray", [] { return Variant::Array(VT_UI1); }, 8209},
    {"ByteArrayFromBytes", [] { return Variant(SafeArray::FromBytes({})); }, 8209},
    {"ByRef",
     [] {
       // Static because the variant keeps the address it is given: a local would be gone before
       // the test looks at the result.
       static Variant target;
       return Variant::ByRef(&target);
     },
     0x400C},
};

class VariantTypeCodeTest : public testing::TestWithParam<TypeCodeCase> {};

// The expected flags are worked out from the code in the row. 8209 is 0x2011, so the array bit is
// set and the by-ref bit is not; 0x400C has the by-ref bit and no array bit.
TEST_P(VariantTypeCodeTest, CarriesTheAutomationTypeCode) {
  const Variant v = GetParam().make();
  EXPECT_EQ(static_cast<uint16_t>(v.vt()), GetParam().code);
  EXPECT_EQ(v.IsArray(), (GetParam().code & 0x2000) != 0);
  EXPECT_EQ(v.IsByRef(), (GetParam().code & 0x4000) != 0);
}

// The row's name becomes the end of the test's name, so a new row needs a unique name of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Variant, VariantTypeCodeTest, testing::ValuesIn(kTypeCodeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Floating-point values are compared with exact equality, not a tolerance, since storing a value
// must not round it.
TEST(VariantValue, ScalarsKeepTheirValuesAtTheLimits) {
  EXPECT_EQ(Variant::FromI2(INT16_MIN).i2(), INT16_MIN);
  EXPECT_EQ(Variant::FromI2(INT16_MAX).i2(), INT16_MAX);
  EXPECT_EQ(Variant::FromI4(INT32_MIN).i4(), INT32_MIN);
  EXPECT_EQ(Variant::FromI4(INT32_MAX).i4(), INT32_MAX);
  EXPECT_EQ(Variant::FromR4(0.1f).r4(), 0.1f);
  EXPECT_EQ(Variant::FromR4(std::numeric_limits<float>::max()).r4(),
            std::numeric_limits<float>::max());
  EXPECT_EQ(Variant::FromR8(-1e300).r8(), -1e300);
  EXPECT_EQ(Variant::FromCy(INT64_MIN).cy(), INT64_MIN);
  EXPECT_EQ(Variant::FromCy(12345678).cy(), 12345678);  // 1234.5678
  EXPECT_EQ(Variant::FromDate(45000.75).date(), 45000.75);
  EXPECT_EQ(Variant::FromUI1(255).ui1(), 255);
  // The literal 0x80020004 is above INT32_MAX and therefore unsigned; the cast gives the negative
  // int32_t with the same bits.
  EXPECT_EQ(Variant::FromError(static_cast<int32_t>(0x80020004)).scode(),
            static_cast<int32_t>(0x80020004));
  EXPECT_EQ(Variant(u"").bstr(), u"");
  EXPECT_EQ(Variant(u"h\u00e9llo").bstr(), u"h\u00e9llo");
}

// kTrue is -1, all bits set, and not 1. Turning any nonzero input into kTrue would pass the first
// two checks and fail the third.
TEST(VariantValue, BooleanIsKeptWhole) {
  // Some switches act only on exactly True, so a stored 5 must read back as 5.
  EXPECT_EQ(Variant::FromBool(kTrue).boolean(), -1);
  EXPECT_EQ(Variant::FromBool(kFalse).boolean(), 0);
  EXPECT_EQ(Variant::FromBool(5).boolean(), 5);
}

// The type takes part in the comparison and nothing is converted: an I4 of 5 differs from an I2 of
// 5, and an R8 of 2.5 from a Date of 2.5. For arrays the lower bound counts too, so three zero
// bytes from 0 are not equal to three zero bytes from 1.
TEST(VariantValue, EqualityNeedsTheSameTypeAndValue) {
  EXPECT_EQ(Variant::FromI4(5), Variant::FromI4(5));
  EXPECT_NE(Variant::FromI4(5), Variant::FromI4(6));
  EXPECT_NE(Variant::FromI4(5), Variant::FromI2(5));
  EXPECT_NE(Variant::FromR8(2.5), Variant::FromDate(2.5));
  EXPECT_NE(Variant::FromCy(7), Variant::FromI4(7));
  EXPECT_NE(Variant(), Variant::Null());
  EXPECT_NE(Variant(u"a"), Variant(u"b"));
  EXPECT_EQ(Variant::Array(VT_UI1, 0, 3), Variant::Array(VT_UI1, 0, 3));
  EXPECT_NE(Variant::Array(VT_UI1, 0, 3), Variant::Array(VT_UI1, 1, 3));
  EXPECT_NE(Variant::Array(VT_UI1, 0, 2), Variant::Array(VT_I2, 0, 1));  // same bytes
}

TEST(VariantCopy, IsDeepForStringsAndArrays) {
  Variant text(u"original");
  Variant text_copy = text;
  text_copy.bstr() += u"!";
  EXPECT_EQ(text.bstr(), u"original");

  Variant bytes = Variant::Array(VT_UI1, 0, 4);
  Variant bytes_copy = bytes;
  // Writes through the copy. Reading both arrays afterwards shows that the write landed in the
  // copy and that the original kept its zeros.
  bytes_copy.array().Elements<uint8_t>()[2] = 9;
  EXPECT_THAT(bytes.array().Elements<uint8_t>(), ElementsAre(0, 0, 0, 0));
  EXPECT_THAT(bytes_copy.array().Elements<uint8_t>(), ElementsAre(0, 0, 9, 0));

  Variant strings(SafeArray::FromStrings({u"ab", u"c"}));
  Variant strings_copy;
  // Assignment to an existing variant, where the cases above use copy construction; both paths
  // have to be deep.
  strings_copy = strings;
  strings_copy.array().strings()[0] = u"zz";
  EXPECT_THAT(strings.array().strings(), ElementsAre(u"ab", u"c"));

  // Nested: a variant array holding a byte array.
  std::vector<Variant> elements;
  elements.push_back(Variant::Array(VT_UI1, 0, 1));
  Variant nested(SafeArray::FromVariants(std::move(elements)));
  Variant nested_copy = nested;
  // Changes a byte two levels down. A copy that duplicated the outer elements but shared the inner
  // array would show the 7 in the original as well.
  nested_copy.array().variants()[0].array().bytes()[0] = std::byte{7};
  EXPECT_EQ(nested.array().variants()[0].array().bytes()[0], std::byte{0});
  EXPECT_NE(nested, nested_copy);
}

// The count is followed step by step: 1 for `probe` alone, 2 with `v`, 3 with `copy`, still 3
// after the move because the reference changes hands, and 1 again when the block ends.
TEST(VariantCopy, SharesTheObjectAndCountsIt) {
  Ref<Probe> probe = MakeRef<Probe>();
  ASSERT_EQ(probe->ref_count(), 1u);
  {
    Variant v = Variant::FromDispatch(probe);
    EXPECT_EQ(probe->ref_count(), 2u);
    Variant copy = v;
    EXPECT_EQ(probe->ref_count(), 3u);
    EXPECT_EQ(copy.dispatch().get(), probe.get());
    Variant moved = std::move(copy);
    EXPECT_EQ(probe->ref_count(), 3u);
    EXPECT_EQ(copy.vt(), VT_EMPTY);  // NOLINT(bugprone-use-after-move): moved-from is Empty
  }
  EXPECT_EQ(probe->ref_count(), 1u);
  EXPECT_FALSE(Variant::FromDispatch(nullptr).dispatch());
}

// The address of the bytes is the evidence: it must stay the same from the caller's vector through
// the array, two more variants and back out into a vector.
TEST(VariantMove, HandsALargeByteArrayOverWithoutCopying) {
  constexpr std::size_t kSize = 16u << 20;
  std::vector<std::byte> bytes(kSize, std::byte{0x5A});
  // Taken before the move below, after which `bytes` no longer owns this storage.
  const std::byte* data = bytes.data();

  Variant v(SafeArray::FromBytes(std::move(bytes)));
  EXPECT_EQ(v.array().bytes().data(), data);
  Variant moved = std::move(v);
  EXPECT_EQ(moved.array().bytes().data(), data);
  EXPECT_EQ(moved.array().size(), kSize);
  EXPECT_EQ(v.vt(), VT_EMPTY);  // NOLINT(bugprone-use-after-move)
  Variant assigned;
  assigned = std::move(moved);
  EXPECT_EQ(assigned.array().bytes().data(), data);

  // Taking the bytes out leaves the array without a dimension, like one never sized, not like a
  // sized array with zero elements.
  std::vector<std::byte> taken = assigned.array().TakeBytes();
  EXPECT_EQ(taken.data(), data);
  EXPECT_EQ(taken.size(), kSize);
  EXPECT_EQ(assigned.array().dimensions(), 0);
  EXPECT_EQ(assigned.array().size(), 0u);
}

// Byte arrays are what the library receives into and hands out as received data: their
// bytes start on a cache line, on a page from one page up, however the array came to be.
struct ByteStoreCase {
  // A way to arrive at a byte store holding at least `size` bytes. The makers that grow an array
  // start with 1, 3 or 5 bytes, below the smallest size tested, so each really has to grow.
  const char* name;
  std::function<SafeArray(std::size_t size)> make;
};

const ByteStoreCase kByteStoreCases[] = {
    {"Sized", [](std::size_t size) { return SafeArray(VT_UI1, 0, size); }},
    {"Redimmed",
     [](std::size_t size) {
       SafeArray array(VT_UI1, 0, 3);
       array.Redim(1, size);
       return array;
     }},
    {"GrownByResize",
     [](std::size_t size) {
       SafeArray array(VT_UI1, 0, 1);
       array.Resize(0, size);
       return array;
     }},
    {"GrownForOverwrite",
     [](std::size_t size) {
       SafeArray array(VT_UI1, 0, 1);
       array.ResizeForOverwrite(0, size);
       return array;
     }},
    {"Copied",
     [](std::size_t size) {
       const SafeArray original(VT_UI1, 0, size);
       return SafeArray(original);
     }},
    {"FromElements",
     [](std::size_t size) {
       // Rounds up to whole two-byte elements and adds one when `size` is even: 10 gives 6
       // elements, 12 bytes. This is why the test accepts more bytes than it asked for.
       std::vector<int16_t> elements(size / 2 + 1, 7);
       return SafeArray::FromElements<int16_t>(VT_I2, elements);
     }},
    // An array made of a caller's vector keeps the vector's bytes until a receive into
    // it asks for room: then they move into aligned storage.
    {"TakenOverThenReceivedInto",
     [](std::size_t size) {
       SafeArray array = SafeArray::FromBytes(std::vector<std::byte>(5, std::byte{1}));
       array.ResizeForOverwrite(0, size);
       return array;
     }},
};

class ByteStoreAlignment : public testing::TestWithParam<std::tuple<ByteStoreCase, std::size_t>> {};

TEST_P(ByteStoreAlignment, StartsOnACacheLineOrAPage) {
  const auto& [c, size] = GetParam();
  const SafeArray array = c.make(size);
  std::span<const std::byte> bytes = array.bytes();
  ASSERT_GE(bytes.size(), size);
  // Chosen from the bytes really held, not from the size requested. Sizes 10 and 100 need a
  // multiple of 64; 5000 and 300000 need a multiple of 4096.
  const std::size_t wanted = bytes.size() >= 4096 ? 4096 : 64;
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(bytes.data()) % wanted, 0u);
}

// Combine runs every maker with every size, and the name joins both, as in "Sized_10".
INSTANTIATE_TEST_SUITE_P(Arrays, ByteStoreAlignment,
                         testing::Combine(testing::ValuesIn(kByteStoreCases),
                                          testing::Values(10, 100, 5000, 300000)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::to_string(std::get<1>(info.param));
                         });

// The second argument of FromAlignedBytes is the lower bound. It does not shift bytes(), which
// counts from zero: with bound 2 and 100000 bytes the last one is still at 99999.
TEST(SafeArrayBytes, AlignedBytesAreTakenOverWithoutACopy) {
  AlignedBytes bytes;
  bytes.assign(100000, std::byte{0x33});
  const std::byte* data = bytes.data();
  Variant v(SafeArray::FromAlignedBytes(std::move(bytes), 2));
  EXPECT_EQ(v.array().bytes().data(), data);
  EXPECT_EQ(v.array().size(), 100000u);
  EXPECT_EQ(v.array().LowerBound(), 2);
  EXPECT_EQ(v.array().bytes()[99999], std::byte{0x33});
  Variant copy = v;
  EXPECT_NE(copy.array().bytes().data(), data) << "a copy is deep";
  EXPECT_TRUE(copy.array() == v.array());
}

// The byte store grows like a vector: what it held stays, added bytes are the value
// given (or left for the caller), and copies and moves keep the bytes.
TEST(AlignedBytesStore, GrowsShrinksCopiesAndMoves) {
  AlignedBytes bytes;
  EXPECT_TRUE(bytes.empty());
  bytes.resize(3, std::byte{1});
  // Growing from 3 to 5000 puts the seam between index 2, the last old byte, and index 3, the
  // first one filled with 2.
  bytes.resize(5000, std::byte{2});
  ASSERT_EQ(bytes.size(), 5000u);
  EXPECT_EQ(bytes.data()[2], std::byte{1});
  EXPECT_EQ(bytes.data()[3], std::byte{2});
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(bytes.data()) % 4096, 0u);
  const std::byte* before = bytes.data();
  // The fill value 9 applies to added bytes only, so nothing is written here; the byte at index 9
  // must still be 2 further down.
  bytes.resize(10, std::byte{9});
  EXPECT_EQ(bytes.data(), before) << "shrinking keeps the storage";
  bytes.resize_for_overwrite(20);
  EXPECT_EQ(bytes.data()[9], std::byte{2});

  AlignedBytes copy = bytes;
  EXPECT_NE(copy.data(), bytes.data());
  EXPECT_TRUE(std::equal(copy.begin(), copy.end(), bytes.begin(), bytes.end()));
  AlignedBytes moved = std::move(copy);
  EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(moved.size(), 20u);
  moved = bytes;  // into storage it already has
  EXPECT_EQ(moved.size(), 20u);
  // Unlike shrinking, reset gives the storage up: the capacity falls to 0 and the data pointer is
  // null.
  moved.reset();
  EXPECT_EQ(moved.capacity(), 0u);
  EXPECT_EQ(moved.data(), nullptr);
}

// Elements are kept by position, not by index: the array starts at bound 4, is resized to bound 0,
// and its first three bytes are still 1, 2, 3. The added bytes are left for the caller to fill, so
// the test does not look at their values.
TEST(SafeArrayBytes, ResizeForOverwriteKeepsTheElementsItHad) {
  SafeArray array = SafeArray::FromBytes({std::byte{1}, std::byte{2}, std::byte{3}}, 4);
  std::span<std::byte> grown = array.ResizeForOverwrite(0, 6000);
  ASSERT_EQ(grown.size(), 6000u);
  EXPECT_EQ(array.size(), 6000u);
  EXPECT_EQ(array.LowerBound(), 0);
  EXPECT_THAT(grown.first(3), ElementsAre(std::byte{1}, std::byte{2}, std::byte{3}));
  EXPECT_EQ(array.bytes().data(), grown.data());

  std::span<std::byte> cut = array.ResizeForOverwrite(0, 2);
  EXPECT_THAT(cut, ElementsAre(std::byte{1}, std::byte{2}));
  EXPECT_TRUE(SafeArray(VT_BSTR).ResizeForOverwrite(0, 3).empty()) << "not a byte store";
}

// Both arrays have no elements, so size() cannot tell them apart; the dimension count and the
// optional lower bound can. FromBytes with an empty list counts as sized.
TEST(SafeArrayShape, NeverSizedDiffersFromSizedEmpty) {
  SafeArray never_sized(VT_UI1);
  SafeArray sized_empty(VT_UI1, 0, 0);
  EXPECT_EQ(never_sized.dimensions(), 0);
  EXPECT_FALSE(never_sized.LowerBound().has_value());
  EXPECT_EQ(sized_empty.dimensions(), 1);
  EXPECT_EQ(sized_empty.LowerBound(), 0);
  EXPECT_EQ(sized_empty.size(), 0u);
  EXPECT_FALSE(never_sized == sized_empty);
  EXPECT_EQ(SafeArray::FromBytes({}).dimensions(), 1);
}

TEST(SafeArrayShape, RedimAndEraseChangeTheDimension) {
  SafeArray array(VT_I4, -5, 3);
  EXPECT_EQ(array.LowerBound(), -5);
  EXPECT_EQ(array.size(), 3u);
  array.Elements<int32_t>()[0] = 42;
  // Redim drops the old contents, so the 42 stored above must be gone, whereas ResizeForOverwrite
  // keeps what fits. INT32_MIN is the lowest bound the type can express.
  array.Redim(INT32_MIN, 2);  // fresh elements, new bound
  EXPECT_EQ(array.LowerBound(), INT32_MIN);
  EXPECT_THAT(array.Elements<int32_t>(), ElementsAre(0, 0));
  array.Erase();
  EXPECT_EQ(array.dimensions(), 0);
  EXPECT_TRUE(array.bytes().empty());
  EXPECT_TRUE(array.Elements<int32_t>().empty());
}

// The source must lose its bounds along with its elements; otherwise it would still claim two
// strings that now belong to the target.
TEST(SafeArrayShape, MovedFromArrayHasNoDimensions) {
  SafeArray source(VT_BSTR, 1, 2);
  SafeArray target = std::move(source);
  EXPECT_EQ(target.size(), 2u);
  EXPECT_EQ(target.LowerBound(), 1);
  EXPECT_EQ(source.dimensions(), 0);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(source.size(), 0u);
  EXPECT_TRUE(source.strings().empty());
}

// Names which of the three stores, bytes, strings or variants, holds elements of a type. Each row
// picks exactly one.
struct ElementStoreCase {
  VarType element_type;
  std::size_t element_size;  // 0: not kept as bytes
  bool strings;
  bool variants;
};

const ElementStoreCase kElementStoreCases[] = {
    {VT_I1, 1, false, false},     {VT_UI1, 1, false, false},      {VT_I2, 2, false, false},
    {VT_UI2, 2, false, false},    {VT_BOOL, 2, false, false},     {VT_I4, 4, false, false},
    {VT_UI4, 4, false, false},    {VT_INT, 4, false, false},      {VT_UINT, 4, false, false},
    {VT_R4, 4, false, false},     {VT_ERROR, 4, false, false},    {VT_I8, 8, false, false},
    {VT_UI8, 8, false, false},    {VT_R8, 8, false, false},       {VT_CY, 8, false, false},
    {VT_DATE, 8, false, false},   {VT_DECIMAL, 16, false, false}, {VT_BSTR, 0, true, false},
    {VT_VARIANT, 0, false, true}, {VT_DISPATCH, 0, false, true},  {VT_UNKNOWN, 0, false, true},
};

class SafeArrayStoreTest : public testing::TestWithParam<ElementStoreCase> {};

// The views of the stores not in use must be empty. Three VT_I4 elements give 12 bytes, no strings
// and no variants; three VT_DISPATCH elements give three Empty variants and no bytes. The last
// check shows that the declared element type survives even where types share a store.
TEST_P(SafeArrayStoreTest, KeepsElementsInTheStoreOfTheirType) {
  const ElementStoreCase& c = GetParam();
  SafeArray array(c.element_type, 0, 3);
  EXPECT_EQ(SafeArray::ElementSize(c.element_type), c.element_size);
  EXPECT_EQ(array.bytes().size(), 3 * c.element_size);
  EXPECT_EQ(array.strings().size(), c.strings ? 3u : 0u);
  EXPECT_EQ(array.variants().size(), c.variants ? 3u : 0u);
  for (const Variant& element : array.variants()) EXPECT_EQ(element.vt(), VT_EMPTY);
  EXPECT_EQ(Variant(array).vt(), VT_ARRAY | c.element_type);
}

// There is no name function here, so GoogleTest numbers the cases by row; inserting a row in the
// middle renames those after it.
INSTANTIATE_TEST_SUITE_P(Variant, SafeArrayStoreTest, testing::ValuesIn(kElementStoreCases));

TEST(SafeArrayElements, TypedViewAndBytesAreTheSameStorage) {
  const int16_t values[] = {258, -1, 0x7FFF};
  SafeArray array = SafeArray::FromElements<int16_t>(VT_I2, values, 1);
  EXPECT_EQ(array.LowerBound(), 1);
  EXPECT_THAT(array.Elements<int16_t>(), ElementsAre(258, -1, 0x7FFF));
  int16_t first = 0;
  // memcpy reads the element's bytes without accessing them through a pointer of another type. The
  // later read at offset 2 is index 1 times two bytes per element.
  std::memcpy(&first, array.bytes().data(), sizeof first);
  EXPECT_EQ(first, 258);
  array.Elements<int16_t>()[1] = 5;
  int16_t second = 0;
  std::memcpy(&second, array.bytes().data() + 2, sizeof second);
  EXPECT_EQ(second, 5);

  const double doubles[] = {0.5, -2.25};
  const SafeArray reals = SafeArray::FromElements<double>(VT_R8, doubles);
  EXPECT_THAT(reals.Elements<double>(), ElementsAre(0.5, -2.25));
}

// The variant's code must follow the array it holds now: it starts as 8209 for bytes and must read
// 8200 once a string array is assigned through array().
TEST(VariantArray, TypeCodeFollowsAReplacedArray) {
  Variant v = Variant::Array(VT_UI1, 0, 1);
  v.array() = SafeArray(VT_BSTR, 0, 1);
  EXPECT_EQ(static_cast<uint16_t>(v.vt()), 8200);
}

TEST(VariantByRef, WritesReachTheTargetAndCopiesShareIt) {
  Variant target = Variant::FromI4(1);
  // The const covers the reference, not its target: the write below goes through it and changes
  // even the type of `target`, from I4 to BSTR.
  const Variant ref = Variant::ByRef(&target);
  ASSERT_EQ(ref.byref(), &target);
  *ref.byref() = Variant(u"written back");
  EXPECT_EQ(target.vt(), VT_BSTR);
  EXPECT_EQ(target.bstr(), u"written back");

  const Variant ref_copy = ref;
  EXPECT_EQ(ref_copy.byref(), &target);
  EXPECT_EQ(ref_copy, ref);
  Variant other;
  EXPECT_NE(Variant::ByRef(&other), ref);
}

}  // namespace
}  // namespace KorvexLib
