#include "platform/percent_decoding.hpp"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace larkspur::platform {
namespace {

using namespace std::string_literals;

struct Decoding {
    const char* name;
    std::string text;
    std::string bytes;
};

const Decoding DECODINGS[] = {
    {"Empty", "", ""},
    {"NoEscape", "index.html", "index.html"},
    {"UpperCaseDigits", "%4A%2F", "J/"},
    {"LowerCaseDigits", "%4a%2f", "J/"},
    {"MixedCase", "%4a%4A", "JJ"},
    {"EscapeAtTheEnd", "a%20", "a "},
    {"EscapeAtTheStart", "%20a", " a"},
    {"Nul", "a%00b", "a\0b"s},
    {"NotUtf8", "%FF%fe", "\xff\xfe"},
    {"Utf8Sequence", "caf%C3%A9", "caf\xc3\xa9"},
    {"PlusKept", "a+b", "a+b"},
    {"DecodedOnce", "%2541", "%41"},
    {"StrayPercentAlone", "%", "%"},
    {"StrayPercentAtTheEnd", "100%", "100%"},
    {"OneDigitAtTheEnd", "a%4", "a%4"},
    {"SecondNotADigit", "%4g", "%4g"},
    {"FirstNotADigit", "%g4", "%g4"},
    {"NotHexLetters", "%zz", "%zz"},
    {"StrayPercentBeforeAnEscape", "%%41", "%A"},
    {"EscapeOfAPercentBeforeDigits", "%2541%41", "%41A"},
    {"NonAsciiAfterPercent", "%\xc3\xa9", "%\xc3\xa9"},
};

class PercentDecoding : public testing::TestWithParam<Decoding> {};

TEST_P(PercentDecoding, DecodesAsABrowserDoes) {
    EXPECT_EQ(percent_decode(GetParam().text), GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(Texts, PercentDecoding, testing::ValuesIn(DECODINGS),
                         [](const auto& test) { return test.param.name; });

TEST(PercentDecoding, EveryByteComesBackFromItsEscape) {
    for (int value = 0; value < 256; ++value) {
        char escape[4];
        std::snprintf(escape, sizeof escape, "%%%02X", value);
        EXPECT_EQ(percent_decode(escape), std::string(1, static_cast<char>(value))) << escape;
    }
}

}  // namespace
}  // namespace larkspur::platform
