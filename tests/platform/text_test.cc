/*
 * Checks the text conversions between UTF-8, UTF-16 and single-byte text, and the space trimmer,
 * against tables of inputs and exact results. The encoding table feeds two tests, one for the
 * lossy encoder and one for the strict file-name encoder. Two plain tests then convert whole
 * ranges there and back, so each direction is also checked against the other. Malformed input is
 * expected to show as replacement characters or an empty optional.
 */
#include "platform/text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace KorvexLib {
namespace {

struct Utf8DecodeCase {
  const char* name;
  std::string utf8;
  std::u16string expected;
};

// The number of U+FFFD is what the malformed rows pin down. E0 must be followed by A0 to BF, so in
// E0 80 80 the lead fails alone and both 80 bytes are stray: three replacements. E2 82 is a valid
// beginning, so cut short it gives just one. Literals are split after a hex escape, which would
// otherwise take a following b or A as another digit.
const Utf8DecodeCase kUtf8DecodeCases[] = {
    {"Empty", "", u""},
    {"Ascii", "abc\x7f", u"abc\x7f"},
    {"EmbeddedNul", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    {"TwoBytes", "\xc3\xa9", u"\u00e9"},
    {"ThreeBytes", "\xe2\x82\xac", u"\u20ac"},
    {"FourBytesBecomePair", "\xf0\x9f\x98\x80", u"\U0001F600"},
    {"HighestCodePoint", "\xf4\x8f\xbf\xbf", u"\U0010FFFF"},
    {"LastBeforeSurrogates", "\xed\x9f\xbf", u"\ud7ff"},
    {"FirstAfterSurrogates", "\xee\x80\x80", u"\ue000"},
    {"StrayContinuation",
     "a\x80"
     "b",
     u"a\ufffd"
     "b"},
    {"TwoStrayContinuations", "\x80\xbf", u"\ufffd\ufffd"},
    {"OverlongTwoByte", "\xc0\x80", u"\ufffd\ufffd"},
    {"OverlongC1", "\xc1\xbf", u"\ufffd\ufffd"},
    {"OverlongThreeByte", "\xe0\x80\x80", u"\ufffd\ufffd\ufffd"},
    {"OverlongFourByte", "\xf0\x80\x80\x80", u"\ufffd\ufffd\ufffd\ufffd"},
    {"EncodedSurrogate", "\xed\xa0\x80", u"\ufffd\ufffd\ufffd"},
    {"AboveUnicode", "\xf4\x90\x80\x80", u"\ufffd\ufffd\ufffd\ufffd"},
    {"LeadF5", "\xf5\x80", u"\ufffd\ufffd"},
    {"LeadFF", "\xff", u"\ufffd"},
    // A truncated sequence is one replacement, and the byte that broke it is read anew.
    {"TruncatedThenAscii",
     "\xe2\x82"
     "A",
     u"\ufffd"
     "A"},
    {"TruncatedFourThenAscii",
     "\xf1\x80\x80"
     "A",
     u"\ufffd"
     "A"},
    {"TruncatedAtEnd", "x\xf0\x9f\x98", u"x\ufffd"},
    {"TruncatedThenValid", "\xe2\xc3\xa9", u"\ufffd\u00e9"},
};

class FromUtf8Test : public testing::TestWithParam<Utf8DecodeCase> {};

TEST_P(FromUtf8Test, DecodesOrReplacesEachBadPart) {
  EXPECT_EQ(FromUtf8(GetParam().utf8), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Text, FromUtf8Test, testing::ValuesIn(kUtf8DecodeCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct Utf16EncodeCase {
  const char* name;
  std::u16string text;
  std::string lossy_utf8;  // what ToUtf8 gives
  bool is_file_name;       // whether ToFileNameUtf8 accepts it (then with the same bytes)
};

// U+FFFF is a noncharacter but still a scalar value, so it encodes normally; surrogates without a
// partner become EF BF BD. In the low-before-high row the halves are in the wrong order and count
// as two errors. The NUL row encodes exactly and is still refused as a file name, since NUL ends a
// path.
const Utf16EncodeCase kUtf16EncodeCases[] = {
    {"Empty", u"", "", true},
    {"Ascii", u"file.txt", "file.txt", true},
    {"Latin1", u"caf\u00e9", "caf\xc3\xa9", true},
    {"Bmp", u"\u20ac\uffff", "\xe2\x82\xac\xef\xbf\xbf", true},
    {"Pair", u"\U0001F600", "\xf0\x9f\x98\x80", true},
    {"UnpairedHighAtEnd", u"a\xd83d", "a\xef\xbf\xbd", false},
    {"UnpairedHighBeforeText",
     u"\xd83d"
     "b",
     "\xef\xbf\xbd"
     "b",
     false},
    {"UnpairedLow", u"\xde00", "\xef\xbf\xbd", false},
    {"LowBeforeHigh", u"\xde00\xd83d", "\xef\xbf\xbd\xef\xbf\xbd", false},
    {"Nul", std::u16string(u"a\0b", 3), std::string("a\0b", 3), false},
};

class ToUtf8Test : public testing::TestWithParam<Utf16EncodeCase> {};

TEST_P(ToUtf8Test, EncodesWithReplacement) {
  EXPECT_EQ(ToUtf8(GetParam().text), GetParam().lossy_utf8);
}

TEST_P(ToUtf8Test, FileNameRefusesWhatItCannotSpell) {
  const Utf16EncodeCase& c = GetParam();
  std::optional<std::string> name = ToFileNameUtf8(c.text);
  if (c.is_file_name) {
    // Stops here on an empty optional, which the next line would dereference.
    ASSERT_TRUE(name.has_value());
    EXPECT_EQ(*name, c.lossy_utf8);
  } else {
    EXPECT_FALSE(name.has_value());
  }
}

INSTANTIATE_TEST_SUITE_P(Text, ToUtf8Test, testing::ValuesIn(kUtf16EncodeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Utf8RoundTrip, EveryScalarValueSurvives) {
  std::u16string all;
  for (uint32_t c = 0; c < 0xD800; ++c) all.push_back(static_cast<char16_t>(c));
  for (uint32_t c = 0xE000; c < 0x10000; ++c) all.push_back(static_cast<char16_t>(c));
  // Samples the supplementary planes instead of walking them all. The step is one less than the
  // 0x400 low surrogates, so both halves keep changing: offsets 0, 0x3FF and 0x7FE give D800 DC00,
  // D800 DFFF and D801 DFFE. 0x401 steps make 0xFFFFF, so the last sample is exactly U+10FFFF.
  for (uint32_t c = 0x10000; c <= 0x10FFFF; c += 0x3FF) {
    const uint32_t v = c - 0x10000;
    all.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
    all.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
  }
  const std::string utf8 = ToUtf8(all);
  EXPECT_EQ(FromUtf8(utf8), all);
  // U+FFFD is in the input once, so the first and last match coincide; a wrongly replaced
  // character would add a second match and part them.
  EXPECT_EQ(utf8.find("\xef\xbf\xbd"), utf8.rfind("\xef\xbf\xbd"))
      << "only U+FFFD itself may encode as EF BF BD";
}

TEST(Ansi, EveryByteSurvivesARoundTrip) {
  std::string bytes;
  for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>(b));
  const std::u16string text = FromAnsi(bytes);
  ASSERT_EQ(text.size(), 256u);
  // Catches sign extension: where char is signed, byte 0x80 could become U+FF80 instead of U+0080.
  for (int b = 0; b < 256; ++b) EXPECT_EQ(text[b], static_cast<char16_t>(b));
  EXPECT_EQ(ToAnsi(text), bytes);
}

struct AnsiCase {
  const char* name;
  std::u16string text;
  std::string bytes;
};

// A surrogate pair gives one question mark, so x, pair, y is four units in and three bytes out,
// while an unpaired surrogate gives one of its own.
const AnsiCase kToAnsiCases[] = {
    {"Latin1Kept", u"\u00ff\u00e9a",
     "\xff\xe9"
     "a"},
    {"AboveLatin1", u"a\u0100b\u20ac", "a?b?"},
    {"PairIsOneCharacter", u"x\U0001F600y", "x?y"},
    {"UnpairedSurrogate", u"\xd800z\xdc00", "?z?"},
    {"NulKept", std::u16string(u"\0", 1), std::string("\0", 1)},
};

class ToAnsiTest : public testing::TestWithParam<AnsiCase> {};

TEST_P(ToAnsiTest, MapsOneCharacterToOneByte) {
  EXPECT_EQ(ToAnsi(GetParam().text), GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(Text, ToAnsiTest, testing::ValuesIn(kToAnsiCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct TrimCase {
  std::u16string text;
  std::u16string trimmed;
};

const TrimCase kTrimCases[] = {
    {u"", u""},
    {u"   ", u""},
    {u"  host  ", u"host"},
    {u"a b", u"a b"},
    {u" a b ", u"a b"},
    {u"\thost\t", u"\thost\t"},                  // tabs are not spaces here
    {u"\u00a0host\u00a0", u"\u00a0host\u00a0"},  // nor no-break spaces
    {u"\u3000host", u"\u3000host"},              // nor ideographic spaces
    {u" \t ", u"\t"},
};

class TrimSpacesTest : public testing::TestWithParam<TrimCase> {};

TEST_P(TrimSpacesTest, TrimsOnlyU0020) {
  EXPECT_EQ(TrimSpaces(GetParam().text), GetParam().trimmed);
}

INSTANTIATE_TEST_SUITE_P(Text, TrimSpacesTest, testing::ValuesIn(kTrimCases));

}  // namespace
}  // namespace KorvexLib
