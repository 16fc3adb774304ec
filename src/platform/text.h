// The library's internal text conversions: the single-byte "ANSI code page" used for
// socket data, host names and property keys, file names in UTF-8, and space trimming.
#pragma once

#include <korvex/text.h>

#include <optional>
#include <string>
#include <string_view>

namespace KorvexLib {

// ISO-8859-1 stands in for the ANSI code page: U+0000-U+00FF map to the bytes
// 0x00-0xFF one to one, so received bytes survive a trip through a string. Any other
// character (a surrogate pair counts as one character, an unpaired surrogate too)
// becomes '?'.
std::string ToAnsi(std::u16string_view text);
// Byte b becomes U+00bb; never fails.
std::u16string FromAnsi(std::string_view bytes);

// A file name as Linux spells it, in UTF-8, so that the name a user typed is the
// name created. nullopt for a name that cannot be spelled faithfully: one holding
// U+0000 (the system would cut the name there) or an unpaired surrogate (it has no
// UTF-8 form, and a substitute would create a different file).
std::optional<std::string> ToFileNameUtf8(std::u16string_view name);

// Removes U+0020 from both ends; tabs, no-break spaces and other blanks stay.
std::u16string TrimSpaces(std::u16string_view text);

}  // namespace KorvexLib
