// The simple upper-case mapping and its generated table. Runs in the
// Windows suite as well.
#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "game/text.hpp"
#include "game/unicode_tables.hpp"

namespace larkspur::game::text {
namespace {

constexpr char32_t max_code_point = 0x10FFFF;

std::string case_name(const auto& info) {
    return std::string(info.param.name);
}

// --- simple_upper_case ------------------------------------------------------

struct UpperCaseCase {
    std::string_view name;
    char32_t c;
    char32_t expected;
};

class TextSimpleUpperCase : public ::testing::TestWithParam<UpperCaseCase> {};

TEST_P(TextSimpleUpperCase, MapsOneCodePointToOne) {
    EXPECT_EQ(static_cast<std::uint32_t>(simple_upper_case(GetParam().c)),
              static_cast<std::uint32_t>(GetParam().expected));
}

const UpperCaseCase upper_case_cases[] = {
    {"AsciiLower", U'a', U'A'},
    {"AsciiLowerLast", U'z', U'Z'},
    {"AsciiUpper", U'Q', U'Q'},
    {"Digit", U'7', U'7'},
    {"BeforeLowerCase", U'`', U'`'},
    {"LatinOne", 0xE9, 0xC9},
    {"DivisionSignAmongLetters", 0xF7, 0xF7},
    {"YWithDiaeresisLeavesLatinOne", 0xFF, 0x178},
    {"MicroSignIsGreekMu", 0xB5, 0x39C},
    {"SharpSHasNoOneCapital", 0xDF, 0xDF},
    {"AlternatingLower", 0x101, 0x100},
    {"AlternatingUpper", 0x100, 0x100},
    {"AlternatingLast", 0x12F, 0x12E},
    {"DotlessI", 0x131, U'I'},
    {"LongS", 0x17F, U'S'},
    {"TitleCaseDz", 0x1C5, 0x1C4},
    {"LowerDz", 0x1C6, 0x1C4},
    {"GreekFinalSigma", 0x3C2, 0x3A3},
    {"GreekWithYpogegrammeni", 0x1F80, 0x1F88},
    {"Cyrillic", 0x434, 0x414},
    {"Armenian", 0x561, 0x531},
    {"GeorgianMkhedruli", 0x10D0, 0x1C90},
    {"Glagolitic", 0x2C30, 0x2C00},
    {"CherokeeSmall", 0xAB70, 0x13A0},
    {"Fullwidth", 0xFF41, 0xFF21},
    {"CjkIdeograph", 0x4E00, 0x4E00},
    {"Surrogate", 0xD800, 0xD800},
    {"Deseret", 0x10428, 0x10400},
    {"Adlam", 0x1E922, 0x1E900},
    {"LastPlane", 0x10FFFD, 0x10FFFD},
    {"BeyondUnicode", 0x110000, 0x110000},
};

INSTANTIATE_TEST_SUITE_P(Cases, TextSimpleUpperCase, ::testing::ValuesIn(upper_case_cases),
                         case_name<::testing::TestParamInfo<UpperCaseCase>>);

TEST(TextUpperCaseTable, RunsAreSortedDisjointAndEveryCapitalIsItsOwn) {
    const auto& runs = detail::upper_case_runs;
    ASSERT_FALSE(runs.empty());
    EXPECT_LE(runs.back().last, max_code_point);
    for (std::size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_LE(runs[i].first, runs[i].last);
        EXPECT_TRUE(runs[i].stride == 1 || runs[i].stride == 2);
        EXPECT_NE(runs[i].delta, 0);
        if (i + 1 < runs.size()) {
            EXPECT_LT(runs[i].last, runs[i + 1].first);
        }
        for (char32_t c = runs[i].first; c <= runs[i].last; c += runs[i].stride) {
            const char32_t upper = simple_upper_case(c);
            EXPECT_NE(upper, c);
            EXPECT_EQ(simple_upper_case(upper), upper);
        }
    }
}

}  // namespace
}  // namespace larkspur::game::text
