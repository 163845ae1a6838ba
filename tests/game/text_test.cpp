/*
 * Checks the UTF-8 decoder and encoder, the white space, trimming and printability functions, and
 * the quoting function, using GoogleTest. Each group pairs a table of named cases with a
 * parameterized test that makes one call per case and compares the result, so new inputs are
 * usually added as table rows. Sweeps over the whole code point range and structural checks on the
 * non-printable table back up the hand-picked rows. The final sweep feeds quoted text back through
 * the decoder, the encoder and the printability check, so a fault in one of those can also show up
 * as a quoting failure.
 */
#include "game/text.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "game/unicode_tables.hpp"

namespace larkspur::game::text {
namespace {

using namespace std::string_view_literals;

// Inclusive upper bound: sweeps use <=, and sizes that must count zero as well add one. char32_t
// has ample room above it, so the +1 and +2 used below do not wrap.
constexpr char32_t max_code_point = 0x10FFFF;

// Turns a case's name field into the last part of its test name. GoogleTest accepts only letters,
// digits and underscores there and needs names to be unique within a suite, so a new row must
// follow that. The auto parameter makes this a function template, which is why each instantiation
// spells out its TestParamInfo type.
std::string case_name(const auto& info) {
    return std::string(info.param.name);
}

// --- decode_utf8_lossy ------------------------------------------------------

struct DecodeCase {
    std::string_view name;
    // Input containing a zero byte needs the sv suffix. A plain "a\0b" converts through a char
    // pointer and would stop at the NUL, leaving just "a" to be tested.
    std::string_view bytes;
    std::u32string_view expected;
};

class TextDecodeUtf8 : public ::testing::TestWithParam<DecodeCase> {};

// An ill-formed run becomes one U+FFFD as long as its bytes could still begin a valid sequence. E2
// 82 at the end of input is such a prefix, so it gives one. In E0 80 AF the 80 may not follow E0,
// so E0 is replaced alone, and 80 and AF are then stray continuations, giving three in total. The
// byte that breaks a sequence is not swallowed: E2 82 followed by "a" gives U+FFFD and then "a".
TEST_P(TextDecodeUtf8, DecodesWithOneReplacementPerMaximalSubpart) {
    const DecodeCase& c = GetParam();
    EXPECT_EQ(decode_utf8_lossy(c.bytes), c.expected);
}

// Hex escapes are split ("\xE2\x82" "a") wherever the next character would
// otherwise be read as one more hex digit.
const DecodeCase decode_cases[] = {
    {"Empty", "", U""},
    {"Ascii", "Larkspur 1.4", U"Larkspur 1.4"},
    {"EmbeddedNul", "a\0b"sv, U"a\0b"sv},
    {"TwoByte", "\xC3\xA9t\xC3\xA9", U"\u00E9t\u00E9"},
    {"ThreeByte", "\xE2\x82\xAC", U"\u20AC"},
    {"FourByte", "\xF0\x9F\x98\x80", U"\U0001F600"},
    {"MixedLengths", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z", U"a\u00E9\u20AC\U0001F600z"},
    {"LengthBoundaries",
     "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
     U"\x7F\x80\u07FF\u0800\uFFFF\U00010000\U0010FFFF"},
    {"AroundSurrogates", "\xED\x9F\xBF\xEE\x80\x80", U"\uD7FF\uE000"},
    {"Noncharacters", "\xEF\xBF\xBE\xF4\x8F\xBF\xBE", U"\uFFFE\U0010FFFE"},
    {"OverlongTwoByteC0", "\xC0\x80", U"\uFFFD\uFFFD"},
    {"OverlongTwoByteC1", "\xC1\xBF", U"\uFFFD\uFFFD"},
    {"OverlongThreeByte", "\xE0\x80\xAF", U"\uFFFD\uFFFD\uFFFD"},
    {"OverlongThreeByteHighest", "\xE0\x9F\xBF", U"\uFFFD\uFFFD\uFFFD"},
    {"OverlongFourByte", "\xF0\x80\x80\xAF", U"\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"OverlongFourByteHighest", "\xF0\x8F\xBF\xBF", U"\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"IncompleteOverlongFourByte", "\xF0\x80\x80", U"\uFFFD\uFFFD\uFFFD"},
    {"HighSurrogate", "\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},
    {"LowSurrogate", "\xED\xBF\xBF", U"\uFFFD\uFFFD\uFFFD"},
    {"SurrogatePair", "\xED\xA0\xBD\xED\xB8\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"AboveMaxCodePoint", "\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"LeadF5WithContinuations", "\xF5\x80\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"BytesF5ToFF", "\xF5\xF6\xF7\xF8\xF9\xFA\xFB\xFC\xFD\xFE\xFF",
     U"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"StrayContinuation", "\x80", U"\uFFFD"},
    {"StrayContinuationsBetweenAscii",
     "a\x80\xBF"
     "b",
     U"a\uFFFD\uFFFDb"},
    {"ContinuationAfterCompleteSequence", "\xC3\xA9\xA9", U"\u00E9\uFFFD"},
    {"TruncatedTwoByteAtEnd", "ab\xC3", U"ab\uFFFD"},
    {"TruncatedThreeByteAtEnd", "\xE2\x82", U"\uFFFD"},
    {"TruncatedFourByteAtEnd", "\xF0\x9F\x98", U"\uFFFD"},
    {"LoneFourByteLeadAtEnd", "abc\xF0", U"abc\uFFFD"},
    {"TruncatedBeforeAscii",
     "\xE2\x82"
     "a",
     U"\uFFFDa"},
    {"TruncatedBeforeSpace", "\xF0\x9F\x98 x", U"\uFFFD x"},
    {"TruncatedBeforeTwoByte", "\xF0\x9F\x98\xC3\xA9", U"\uFFFD\u00E9"},
    {"TruncatedBeforeThreeByte", "\xE2\x82\xE2\x82\xAC", U"\uFFFD\u20AC"},
    {"TruncatedTwice", "\xE2\xE2", U"\uFFFD\uFFFD"},
    // The worked example of U+FFFD substitution in chapter 3 of the Unicode
    // Standard: a truncated F1, a truncated E1, a lone C2 and stray 80 / BF.
    {"MixedIllFormed", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
     U"a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd"},
};

INSTANTIATE_TEST_SUITE_P(Cases, TextDecodeUtf8, ::testing::ValuesIn(decode_cases),
                         case_name<::testing::TestParamInfo<DecodeCase>>);

// --- encode_utf8 ------------------------------------------------------------

struct EncodeCase {
    std::string_view name;
    // Owns its characters because some rows build the text at run time, such as a string holding
    // only 0xD800. A view of that temporary would dangle as soon as the row was initialised.
    std::u32string text;
    // The expected byte for U+0000 is written "\0"sv, which has length 1; without the suffix it
    // would be an empty view.
    std::string_view expected;
};

class TextEncodeUtf8 : public ::testing::TestWithParam<EncodeCase> {};

// One output string is expected per input, with each value that is not a scalar value becoming the
// three bytes EF BF BD while its neighbours stay as they are.
TEST_P(TextEncodeUtf8, Encodes) {
    const EncodeCase& c = GetParam();
    EXPECT_EQ(encode_utf8(c.text), c.expected);
}

// The First and Last rows sit on both sides of each length change: 7F/80, 7FF/800 and FFFF/10000.
// For a worked value, U+20AC splits into the bits 0010, 000010 and 101100, which with their
// prefixes become E2 82 AC.
const EncodeCase encode_cases[] = {
    {"Empty", U"", ""},
    {"Nul", std::u32string(1, U'\0'), "\0"sv},
    {"LastOneByte", U"\x7F", "\x7F"},
    {"FirstTwoByte", U"\x80", "\xC2\x80"},
    {"LastTwoByte", U"\u07FF", "\xDF\xBF"},
    {"FirstThreeByte", U"\u0800", "\xE0\xA0\x80"},
    {"LastThreeByte", U"\uFFFF", "\xEF\xBF\xBF"},
    {"FirstFourByte", U"\U00010000", "\xF0\x90\x80\x80"},
    {"LastFourByte", U"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
    {"Mixed", U"A\u00E9\u20AC\U0001F600", "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
    // Not scalar values: written as U+FFFD rather than as ill-formed UTF-8.
    {"HighSurrogate", std::u32string(1, 0xD800), "\xEF\xBF\xBD"},
    {"LowSurrogate", std::u32string{U'a', 0xDFFF, U'b'},
     "a\xEF\xBF\xBD"
     "b"},
    {"AboveMaxCodePoint", std::u32string(1, 0x110000), "\xEF\xBF\xBD"},
    {"LargestChar32", std::u32string(1, 0xFFFFFFFF), "\xEF\xBF\xBD"},
};

INSTANTIATE_TEST_SUITE_P(Cases, TextEncodeUtf8, ::testing::ValuesIn(encode_cases),
                         case_name<::testing::TestParamInfo<EncodeCase>>);

// Encodes one large string instead of a million small ones, so sequence boundaries between
// neighbours of different lengths are exercised too.
TEST(TextUtf8RoundTrip, EveryScalarValueSurvivesEncodeThenDecode) {
    std::u32string all;
    all.reserve(max_code_point + 1);
    for (char32_t c = 0; c <= max_code_point; ++c) {
        // Surrogates are left out because the encoder writes them as U+FFFD, so they could not
        // survive the round trip. That leaves 1114112 - 2048 = 1112064 characters.
        if (c < 0xD800 || c > 0xDFFF) all += c;
    }
    const std::string encoded = encode_utf8(all);
    // 128 one-byte, 1920 two-byte, 61440 three-byte (63488 less 2048
    // surrogates) and 1048576 four-byte sequences.
    EXPECT_EQ(encoded.size(), 128u * 1 + 1920u * 2 + 61440u * 3 + 1048576u * 4);
    // Compared without EXPECT_EQ so a failure does not print a million characters.
    const std::u32string decoded = decode_utf8_lossy(encoded);
    // Has to stop the test on failure: the three-iterator std::mismatch below reads as many
    // elements from decoded as all contains, and would run past the end of a shorter result.
    ASSERT_EQ(decoded.size(), all.size());
    const auto mismatch = std::mismatch(all.begin(), all.end(), decoded.begin());
    // The streamed operands are evaluated only when the check fails, and then mismatch.first is
    // not the end iterator, so dereferencing it is valid.
    EXPECT_TRUE(mismatch.first == all.end())
        << "first difference at U+" << std::hex << static_cast<std::uint32_t>(*mismatch.first);
}

TEST(TextUtf8RoundTrip, WellFormedBytesSurviveDecodeThenEncode) {
    // Covers the opposite direction with text of mixed sequence lengths. The last sample requires
    // a leading EF BB BF to be decoded as an ordinary U+FEFF and written back, not stripped.
    const std::string_view samples[] = {
        "",
        "plain ascii",
        "Caf\xC3\xA9 \xE2\x82\xAC 5 \xF0\x9F\x8E\xAE",
        "\xE4\xB8\xAD\xE6\x96\x87\xF0\xA0\x80\x80",
        "\xEF\xBB\xBF"
        "BOM first",
    };
    for (const std::string_view bytes : samples) {
        SCOPED_TRACE(bytes);
        EXPECT_EQ(encode_utf8(decode_utf8_lossy(bytes)), bytes);
    }
}

// --- is_white_space / trim_white_space --------------------------------------

TEST(TextWhiteSpace, HoldsForExactlyTheWhiteSpaceCharacters) {
    const char32_t white_space[] = {
        0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680,
        0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
        0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
    };
    for (const char32_t c : white_space) {
        // The cast makes the stream print a hexadecimal number; C++20 deletes the operator that
        // would write a char32_t to a narrow stream.
        EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
    }
    // Neighbours of the ranges above and characters often mistaken for white
    // space (information separators, ZERO WIDTH SPACE, BOM, word joiner).
    const char32_t not_white_space[] = {
        0x0000, 0x0008, 0x000E, 0x001C, 0x001F, 0x0021, U'a',   0x0084, 0x0086,
        0x009F, 0x00A1, 0x167F, 0x1681, 0x180E, 0x1FFF, 0x200B, 0x200C, 0x2027,
        0x202A, 0x202E, 0x2030, 0x205E, 0x2060, 0x2FFF, 0x3001, 0xFEFF, 0x110000,
    };
    for (const char32_t c : not_white_space) {
        EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
    }
    // The list above has 25 entries, each checked individually. If the sweep also finds exactly
    // 25, no other code point up to the maximum is accepted, which the list of neighbours alone
    // could not show.
    int count = 0;
    for (char32_t c = 0; c <= max_code_point; ++c)
        count += is_white_space(c) ? 1 : 0;
    EXPECT_EQ(count, 25);
}

struct TrimCase {
    std::string_view name;
    // Views are enough in this table since the rows are string literals, which live for the whole
    // program. The pointer comparisons in the test also rely on that storage staying in place.
    std::u32string_view text;
    std::u32string_view expected;
};

class TextTrimWhiteSpace : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TextTrimWhiteSpace, TrimsBothEnds) {
    const TrimCase& c = GetParam();
    const std::u32string_view trimmed = trim_white_space(c.text);
    EXPECT_EQ(trimmed, c.expected);
    // The result is a part of the input, not a copy.
    if (!trimmed.empty()) {
        // Skipped for an empty result, where the data pointer carries no useful position.
        // Otherwise both ends of the result must lie within the input's own storage.
        EXPECT_GE(trimmed.data(), c.text.data());
        EXPECT_LE(trimmed.data() + trimmed.size(), c.text.data() + c.text.size());
    }
}

// Trimming stops at the first character from each end that is not white space. In the byte order
// mark row, U+FEFF stops the scan at once, so the space behind it is kept although it is white
// space itself.
const TrimCase trim_cases[] = {
    {"Empty", U"", U""},
    {"NothingToTrim", U"Larkspur", U"Larkspur"},
    {"AsciiBothEnds", U" \t\r\n Larkspur \n\v\f", U"Larkspur"},
    {"InnerWhiteSpaceKept", U"  a \u3000 b  ", U"a \u3000 b"},
    {"MixedUnicode", U"\u3000\u0085\u00A0x\u2028\u205F\u1680", U"x"},
    {"OnlyLeading", U"\u2003\u2009y", U"y"},
    {"OnlyTrailing", U"y\u202F\u2029", U"y"},
    {"AllWhiteSpace", U" \t\u3000\u0085\u00A0\u2028\u2029\u200A", U""},
    {"SingleWhiteSpace", U"\u3000", U""},
    {"ZeroWidthSpaceIsNotWhiteSpace", U"\u200Bz\u200B", U"\u200Bz\u200B"},
    {"ByteOrderMarkIsNotWhiteSpace", U"\uFEFF z", U"\uFEFF z"},
};

INSTANTIATE_TEST_SUITE_P(Cases, TextTrimWhiteSpace, ::testing::ValuesIn(trim_cases),
                         case_name<::testing::TestParamInfo<TrimCase>>);

// --- is_printable -----------------------------------------------------------

struct PrintableCase {
    std::string_view name;
    // Rows may hold surrogates and values above U+10FFFF, so the function has to give an answer
    // for any char32_t, not just for scalar values.
    char32_t c;
    bool printable;
};

class TextIsPrintable : public ::testing::TestWithParam<PrintableCase> {};

TEST_P(TextIsPrintable, Classifies) {
    const PrintableCase& c = GetParam();
    EXPECT_EQ(is_printable(c.c), c.printable);
}

// U+0020 is the one white space character expected to be printable here; the no-break, Ogham and
// ideographic spaces are not. Pairs such as D7A3 (true) and D7A4 (false), or 2A6DF and 2A6E0,
// catch a range boundary that is off by one.
const PrintableCase printable_cases[] = {
    {"LatinLetter", U'A', true},
    {"Space", U' ', true},
    {"Tilde", U'~', true},
    {"AccentedLetter", 0x00E9, true},
    {"CombiningAcute", 0x0301, true},
    {"ReplacementCharacter", 0xFFFD, true},
    {"Emoji", 0x1F600, true},
    // Blocks that UnicodeData.txt lists only by their first and last entry.
    {"CjkFirst", 0x4E00, true},
    {"CjkLast", 0x9FFF, true},
    {"CjkExtensionAFirst", 0x3400, true},
    {"HangulFirst", 0xAC00, true},
    {"HangulLast", 0xD7A3, true},
    {"TangutMiddle", 0x18000, true},
    {"CjkExtensionBLast", 0x2A6DF, true},
    {"Nul", 0x0000, false},
    {"Escape", 0x001B, false},
    {"UnitSeparator", 0x001F, false},
    {"Delete", 0x007F, false},
    {"NextLine", 0x0085, false},
    {"LastC1Control", 0x009F, false},
    {"NoBreakSpace", 0x00A0, false},
    {"SoftHyphen", 0x00AD, false},
    {"OghamSpace", 0x1680, false},
    {"ZeroWidthSpace", 0x200B, false},
    {"RightToLeftMark", 0x200F, false},
    {"LineSeparator", 0x2028, false},
    {"ParagraphSeparator", 0x2029, false},
    {"RightToLeftOverride", 0x202E, false},
    {"IdeographicSpace", 0x3000, false},
    {"ByteOrderMark", 0xFEFF, false},
    {"LanguageTag", 0xE0001, false},
    {"FirstSurrogate", 0xD800, false},
    {"LastSurrogate", 0xDFFF, false},
    {"FirstPrivateUse", 0xE000, false},
    {"LastPrivateUse", 0xF8FF, false},
    {"SupplementaryPrivateUse", 0xF0000, false},
    {"LastPrivateUsePlane16", 0x10FFFD, false},
    {"UnassignedGreek", 0x0378, false},
    {"UnassignedAfterHangul", 0xD7A4, false},
    {"UnassignedAfterCjkExtensionB", 0x2A6E0, false},
    {"UnassignedPlane4", 0x40000, false},
    {"LastCodePoint", 0x10FFFF, false},
    {"AboveMaxCodePoint", 0x110000, false},
    {"LargestChar32", 0xFFFFFFFF, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, TextIsPrintable, ::testing::ValuesIn(printable_cases),
                         case_name<::testing::TestParamInfo<PrintableCase>>);

TEST(TextNonPrintableTable, RangesAreSortedDisjointAndWithinUnicode) {
    const auto& ranges = detail::non_printable_ranges;
    // Guards the back() call below, which is undefined on an empty container.
    ASSERT_FALSE(ranges.empty());
    // With the ordering checked in the loop, bounding the last range bounds the whole table.
    // Values above the maximum are therefore outside it, and is_printable has to reject them by
    // some other means than finding them in a range.
    EXPECT_LE(ranges.back().last, max_code_point);
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        SCOPED_TRACE(i);
        // Both ends are inclusive, so a range of a single code point has first equal to last.
        EXPECT_LE(ranges[i].first, ranges[i].last);
        // Adjacent ranges would have been merged by the generator; a gap of
        // at least one code point keeps the binary search unambiguous.
        if (i + 1 < ranges.size()) {
            // With last = 5, a following first of 6 fails because 6 < 6 is false, while 7 passes
            // and leaves code point 6 as the gap.
            EXPECT_LT(ranges[i].last + 1, ranges[i + 1].first);
        }
    }
}

TEST(TextNonPrintableTable, NoncharactersAtTheEndOfEveryPlaneAreUnassigned) {
    for (std::uint32_t plane = 0; plane <= 0x10; ++plane) {
        // Plane 1 gives 0x1FFFE and 0x1FFFF; plane 0x10 ends at 0x10FFFF, the highest code point.
        // The check goes through is_printable, so it covers the lookup as well as the table data.
        EXPECT_FALSE(is_printable(plane * 0x10000 + 0xFFFE)) << "plane " << plane;
        EXPECT_FALSE(is_printable(plane * 0x10000 + 0xFFFF)) << "plane " << plane;
    }
}

// --- quote ------------------------------------------------------------------

struct QuoteCase {
    std::string_view name;
    // Owned for the same reason as in EncodeCase: the rows with surrogates, out-of-range values or
    // an embedded NUL are built at run time.
    std::u32string text;
    std::string_view expected;
};

class TextQuote : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(TextQuote, Quotes) {
    const QuoteCase& c = GetParam();
    EXPECT_EQ(quote(c.text), c.expected);
}

const QuoteCase quote_cases[] = {
    {"Empty", U"", R"("")"},
    {"PlainAscii", U"Larkspur", R"("Larkspur")"},
    {"VersionWithSpace", U"1.4.0 beta", R"("1.4.0 beta")"},
    {"QuoteAndBackslash", U"say \"hi\" to C:\\games\\", R"("say \"hi\" to C:\\games\\")"},
    {"NamedControls", std::u32string(U"a\0b\tc\rd\ne", 9), R"("a\0b\tc\rd\ne")"},
    {"OtherC0Controls", U"\x01\x1B\x1F", R"("\u{1}\u{1b}\u{1f}")"},
    {"Delete", U"\x7F", R"("\u{7f}")"},
    {"NextLine", U"\x85", R"("\u{85}")"},
    {"ZeroWidthSpace", U"a\u200Bb", R"("a\u{200b}b")"},
    {"NoBreakSpace", U"1\u00A0000", R"("1\u{a0}000")"},
    {"IdeographicSpace", U"\u3000", R"("\u{3000}")"},
    {"LineAndParagraphSeparators", U"\u2028\u2029", R"("\u{2028}\u{2029}")"},
    {"ByteOrderMark", U"\uFEFFx", R"("\u{feff}x")"},
    {"PrivateUse", U"\uE000", R"("\u{e000}")"},
    {"SupplementaryPrivateUse", U"\U0010FFFD", R"("\u{10fffd}")"},
    {"Unassigned", U"\u0378", R"("\u{378}")"},
    {"UnassignedLastCodePoint", U"\U0010FFFF", R"("\u{10ffff}")"},
    {"Surrogate", std::u32string(1, 0xD800), R"("\u{d800}")"},
    {"AboveMaxCodePoint", std::u32string(1, 0x110000), R"("\u{110000}")"},
    {"AccentedLetterKept", U"caf\u00E9", "\"caf\xC3\xA9\""},
    {"ReplacementCharacterKept", U"\uFFFD", "\"\xEF\xBF\xBD\""},
    {"CombiningMarkKept", U"e\u0301", "\"e\xCC\x81\""},
    {"CjkAndEmojiKept", U"\u4E2D\U00020000\U0001F600",
     "\"\xE4\xB8\xAD\xF0\xA0\x80\x80\xF0\x9F\x98\x80\""},
    {"Mixed", U"\u00C9t\u00E9\t\"\u200B\"\\\n", "\"\xC3\x89t\xC3\xA9\\t\\\"\\u{200b}\\\"\\\\\\n\""},
};

INSTANTIATE_TEST_SUITE_P(Cases, TextQuote, ::testing::ValuesIn(quote_cases),
                         case_name<::testing::TestParamInfo<QuoteCase>>);

// Whatever goes in, what comes out is well-formed UTF-8 made only of
// printable characters, so it can be written to a log or a label as is.
TEST(TextQuoteAll, OutputIsPrintableUtf8ForEveryCodePoint) {
    std::u32string all;
    // Surrogates are included on purpose, and the bound goes one past the maximum so that an
    // out-of-range value is quoted too.
    for (char32_t c = 0; c <= max_code_point + 1; ++c)
        all += c;
    const std::string quoted = quote(all);
    const std::u32string decoded = decode_utf8_lossy(quoted);
    // Proves the output is well-formed: ill-formed bytes would decode to U+FFFD and come back as
    // EF BF BD, differing from the original. EXPECT_TRUE keeps a failure from printing both huge
    // strings.
    EXPECT_TRUE(encode_utf8(decoded) == quoted);
    // Two characters are the minimum, one for each enclosing quote; stopping here also keeps
    // front() and back() off an empty string.
    ASSERT_GE(decoded.size(), 2u);
    EXPECT_EQ(decoded.front(), U'"');
    EXPECT_EQ(decoded.back(), U'"');
    // Most of the output is escapes, so each distinct character is checked once.
    std::vector<bool> seen(max_code_point + 2);
    std::vector<char32_t> not_printable;
    for (const char32_t d : decoded) {
        // Decoded values up to the maximum have their own slot, and anything larger shares the
        // final one at index 0x110000. The vector has max_code_point + 2 elements so that this
        // index is valid.
        const std::size_t slot = std::min<std::size_t>(d, max_code_point + 1);
        if (seen[slot]) continue;
        seen[slot] = true;
        if (!is_printable(d)) not_printable.push_back(d);
    }
    // Calling front() in the message is fine although the vector is normally empty, because the
    // message is built only when the check fails and an element exists.
    EXPECT_TRUE(not_printable.empty()) << "first non-printable output: U+" << std::hex
                                       << static_cast<std::uint32_t>(not_printable.front());
}

}  // namespace
}  // namespace larkspur::game::text
