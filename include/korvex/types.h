/// @file
/// Small value types shared by every public class: automation booleans and strings.
#pragma once

#include <cstdint>
#include <string>

namespace KorvexLib {

/// Booleans keep the automation convention at the API: True is -1 and False 0. Some
/// switches are acted on only when they hold exactly True, so the value is kept whole.
using VariantBool = int16_t;
inline constexpr VariantBool kTrue = -1;  ///< True at the API: all bits set.
inline constexpr VariantBool kFalse = 0;  ///< False at the API.

/// kTrue for true, kFalse for false.
inline constexpr VariantBool ToVariantBool(bool value) { return value ? kTrue : kFalse; }

}  // namespace KorvexLib
