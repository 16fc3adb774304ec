/// @file
/// Conversions between the library's UTF-16 strings and UTF-8, for clients whose own text
/// is UTF-8. Pure functions; callable from any thread.
#pragma once

#include <string>
#include <string_view>

namespace KorvexLib {

/// Decodes UTF-8. Each ill-formed part (a stray continuation byte, a truncated
/// sequence, an overlong form, an encoded surrogate, anything above U+10FFFF) becomes
/// one U+FFFD per maximal ill-formed subpart, so the rest of the text survives.
std::u16string FromUtf8(std::string_view utf8);

/// Encodes UTF-16 as UTF-8. An unpaired surrogate becomes U+FFFD.
std::string ToUtf8(std::u16string_view text);

}  // namespace KorvexLib
