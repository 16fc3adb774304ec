// Automation's coercions between the value types the type library uses.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "automation/dispatch.h"

namespace KorvexLib {
namespace {

constexpr double kCyScale = 10000.0;

// Text to number as automation reads it: blanks around, then a decimal number in the
// invariant form ("12", "-3.5", "1e3"); anything else does not convert.
bool ParseNumber(const std::u16string& text, double* out) {
  // std::from_chars reads char, so the text is narrowed first. One character above 0x7F, a
  // non-breaking space for instance, makes the whole text fail.
  std::string ascii;
  for (char16_t c : text) {
    if (c > 0x7F) return false;
    ascii.push_back(static_cast<char>(c));
  }
  std::size_t first = ascii.find_first_not_of(' ');
  std::size_t last = ascii.find_last_not_of(' ');
  if (first == std::string::npos) return false;
  std::string_view number(ascii.data() + first, last - first + 1);
  // std::from_chars accepts a leading minus but no plus, so "+5" needs its sign removed to read as
  // 5.
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  double value = 0;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  // The end test rejects trailing text: "12abc" parses as 12 but stops at the "a". A number too
  // large for a double, such as "1e999", fails through the error code.
  if (error != std::errc() || end != number.data() + number.size()) return false;
  *out = value;
  return true;
}

// The value as a number, when it is one (or stands for one).
HRESULT ToDouble(const Variant& value, double* out) {
  switch (value.vt()) {
    case VT_EMPTY:
      *out = 0;
      return S_OK;
    case VT_I2:
      *out = value.i2();
      return S_OK;
    case VT_I4:
      *out = value.i4();
      return S_OK;
    case VT_UI1:
      *out = value.ui1();
      return S_OK;
    // Automation's True is -1, all bits set, so True becomes -1 and not 1.
    case VT_BOOL:
      *out = value.boolean() != 0 ? -1 : 0;
      return S_OK;
    case VT_R4:
      *out = value.r4();
      return S_OK;
    case VT_R8:
      *out = value.r8();
      return S_OK;
    case VT_DATE:
      *out = value.date();
      return S_OK;
    // Currency is a whole number of ten-thousandths: a stored 12345 is 1.2345.
    case VT_CY:
      *out = static_cast<double>(value.cy()) / kCyScale;
      return S_OK;
    case VT_BSTR:
      return ParseNumber(value.bstr(), out) ? S_OK : DISP_E_TYPEMISMATCH;
    default:
      return DISP_E_TYPEMISMATCH;
  }
}

// Integer and boolean values are copied directly and cannot fail. The rest become a double and are
// rounded, so 2.5 gives 2, 3.5 gives 4 and the text "2.5" gives 2.
HRESULT ToLong(const Variant& value, int32_t* out) {
  switch (value.vt()) {
    case VT_I2:
      *out = value.i2();
      return S_OK;
    case VT_I4:
      *out = value.i4();
      return S_OK;
    case VT_UI1:
      *out = value.ui1();
      return S_OK;
    case VT_BOOL:
      *out = value.boolean() != 0 ? -1 : 0;
      return S_OK;
    default:
      break;
  }
  double number = 0;
  if (HRESULT code = ToDouble(value, &number); code != S_OK) return code;
  // NaN needs its own test: each comparison with it is false, so the range check below would let
  // it through to the cast.
  if (std::isnan(number)) return DISP_E_OVERFLOW;
  // Halves go to the even neighbour, as automation rounds.
  double rounded = std::nearbyint(number);
  // The check works on the rounded value, since casting an out-of-range double is undefined.
  // 2147483647.4 rounds down and passes; 2147483647.5 rounds to 2147483648 and overflows.
  if (rounded < std::numeric_limits<int32_t>::min() ||
      rounded > std::numeric_limits<int32_t>::max()) {
    return DISP_E_OVERFLOW;
  }
  *out = static_cast<int32_t>(rounded);
  return S_OK;
}

bool ParseBooleanWord(const std::u16string& text, VariantBool* out) {
  if (NamesEqual("True", text)) {
    *out = kTrue;
    return true;
  }
  if (NamesEqual("False", text)) {
    *out = kFalse;
    return true;
  }
  return false;
}

HRESULT ToBool(const Variant& value, VariantBool* out) {
  if (value.vt() == VT_BOOL) {
    *out = value.boolean();
    return S_OK;
  }
  // The words are tried before the number, so "True" converts, "0" gives False, "2" gives True and
  // "yes" is a type mismatch.
  if (value.vt() == VT_BSTR && ParseBooleanWord(value.bstr(), out)) return S_OK;
  double number = 0;
  if (HRESULT code = ToDouble(value, &number); code != S_OK) return code;
  *out = number != 0 ? kTrue : kFalse;
  return S_OK;
}

std::u16string Widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

std::u16string DoubleText(double value) {
  char text[32];
  // The shortest form that reads back as the same number.
  for (int digits = 15; digits <= 17; ++digits) {
    // 0.1 already reads back at 15 digits and prints as "0.1"; the sum of 0.1 and 0.2 needs all
    // 17.
    std::snprintf(text, sizeof text, "%.*G", digits, value);
    if (std::strtod(text, nullptr) == value) break;
  }
  return Widen(text);
}

HRESULT ToText(const Variant& value, std::u16string* out) {
  switch (value.vt()) {
    case VT_EMPTY:
      out->clear();
      return S_OK;
    case VT_BSTR:
      *out = value.bstr();
      return S_OK;
    case VT_I2:
      *out = Widen(std::to_string(value.i2()));
      return S_OK;
    case VT_I4:
      *out = Widen(std::to_string(value.i4()));
      return S_OK;
    case VT_UI1:
      *out = Widen(std::to_string(value.ui1()));
      return S_OK;
    case VT_BOOL:
      *out = value.boolean() != 0 ? u"True" : u"False";
      return S_OK;
    case VT_R4:
      *out = DoubleText(value.r4());
      return S_OK;
    case VT_R8:
    case VT_DATE:
      *out = DoubleText(value.vt() == VT_R8 ? value.r8() : value.date());
      return S_OK;
    case VT_CY:
      *out = DoubleText(static_cast<double>(value.cy()) / kCyScale);
      return S_OK;
    default:
      return DISP_E_TYPEMISMATCH;
  }
}

}  // namespace

// Automation marks an omitted optional argument with this error value instead of leaving a gap,
// also behind a reference.
bool IsMissingArgument(const Variant& value) {
  const Variant& target = value.IsByRef() && value.byref() ? *value.byref() : value;
  return target.vt() == VT_ERROR && target.scode() == DISP_E_PARAMNOTFOUND;
}

HRESULT CoerceVariant(const Variant& value, VarType target, Variant* out) {
  const Variant& in = value.IsByRef() && value.byref() ? *value.byref() : value;
  switch (target) {
    case VT_VARIANT:
      *out = in;
      return S_OK;
    case VT_I4: {
      int32_t number = 0;
      HRESULT code = ToLong(in, &number);
      if (code == S_OK) *out = Variant::FromI4(number);
      return code;
    }
    case VT_BOOL: {
      VariantBool flag = kFalse;
      HRESULT code = ToBool(in, &flag);
      if (code == S_OK) *out = Variant::FromBool(flag);
      return code;
    }
    case VT_R8: {
      double number = 0;
      HRESULT code = ToDouble(in, &number);
      if (code == S_OK) *out = Variant::FromR8(number);
      return code;
    }
    case VT_BSTR: {
      std::u16string text;
      HRESULT code = ToText(in, &text);
      if (code == S_OK) *out = Variant(std::move(text));
      return code;
    }
    case VT_DISPATCH:
      // Nothing (an empty object reference) may be written as Empty or Null too.
      if (in.vt() == VT_DISPATCH) {
        *out = in;
        return S_OK;
      }
      if (in.vt() == VT_EMPTY || in.vt() == VT_NULL) {
        *out = Variant::FromDispatch(nullptr);
        return S_OK;
      }
      return DISP_E_TYPEMISMATCH;
    default:
      if (in.vt() == target) {
        *out = in;
        return S_OK;
      }
      return DISP_E_TYPEMISMATCH;
  }
}

}  // namespace KorvexLib
