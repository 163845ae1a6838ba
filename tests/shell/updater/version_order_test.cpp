/*
 * Checks which texts parse as semantic versions and how the parsed versions compare. A table of
 * texts runs through one parameterised test of the parser, which also pins the wording of the
 * error. The ordering tests parse both sides through a small helper and expect a
 * std::weak_ordering, so they depend on the parser accepting their texts.
 */
#include "shell/updater/version_order.hpp"

#include <gtest/gtest.h>

namespace larkspur::shell::updater {
namespace {

struct ParseCase {
    const char* name;
    const char* text;
    bool valid;
};

class SemanticVersionParse : public testing::TestWithParam<ParseCase> {};

TEST_P(SemanticVersionParse, AcceptsExactlySemanticVersions) {
    const auto parsed = parse_semantic_version(GetParam().text);
    EXPECT_EQ(parsed.has_value(), GetParam().valid);
    // Branches on the result rather than on `valid`, so a text that is wrongly rejected gets its
    // message checked too, and error() is not called on a result that holds a value.
    if (!parsed) {
        EXPECT_EQ(parsed.error(),
                  "invalid semantic version \"" + std::string(GetParam().text) + "\"");
    }
}

// The two largest numbers stand on either side of the unsigned 64-bit limit, 2^64 - 1. Leading
// zeros are refused only in numeric fields: "01" fails as a pre-release, while "0a" passes because
// the letter makes it alphanumeric, and build metadata may be "001".
INSTANTIATE_TEST_SUITE_P(
    Texts, SemanticVersionParse,
    testing::Values(
        ParseCase{"Release", "0.1.2", true}, ParseCase{"PreRelease", "1.0.0-alpha.1", true},
        ParseCase{"PreReleaseWithHyphens", "1.0.0-x-y-z.--", true},
        ParseCase{"Build", "1.0.0+20130313144700", true},
        ParseCase{"PreReleaseAndBuild", "1.0.0-beta+exp.sha.5114f85", true},
        ParseCase{"BuildWithLeadingZero", "1.0.0+001", true},
        ParseCase{"LargestNumber", "18446744073709551615.0.0", true},
        ParseCase{"NumberTooLarge", "18446744073709551616.0.0", false},
        ParseCase{"TwoParts", "1.0", false}, ParseCase{"FourParts", "1.0.0.0", false},
        ParseCase{"Empty", "", false}, ParseCase{"LeadingV", "v1.0.0", false},
        ParseCase{"LeadingZero", "01.0.0", false}, ParseCase{"EmptyPart", "1..0", false},
        ParseCase{"Blank", " 1.0.0", false}, ParseCase{"Sign", "+1.0.0", false},
        ParseCase{"EmptyPreRelease", "1.0.0-", false},
        ParseCase{"EmptyPreReleaseIdentifier", "1.0.0-a..b", false},
        ParseCase{"NumericPreReleaseLeadingZero", "1.0.0-01", false},
        ParseCase{"AlphanumericPreReleaseLeadingZero", "1.0.0-0a", true},
        ParseCase{"EmptyBuild", "1.0.0+", false}, ParseCase{"SecondPlus", "1.0.0+a+b", false},
        ParseCase{"Underscore", "1.0.0-a_b", false},
        ParseCase{"NonAscii", "1.0.0-\xc3\xa9", false}),
    [](const auto& test) { return test.param.name; });

// value() throws when a text does not parse, so a mistyped version fails the test instead of being
// compared.
std::weak_ordering order(const char* left, const char* right) {
    return compare_precedence(parse_semantic_version(left).value(),
                              parse_semantic_version(right).value());
}

// semver.org's own example chain, and the cases where numbers must be
// compared as numbers, not as text.
TEST(SemanticVersionOrder, FollowsPrecedenceRules) {
    // Must stay strictly ascending without equal entries, because the loops below take the index
    // as the expected rank.
    const char* ascending[] = {
        "0.1.2-rc.1", "0.1.2",        "0.1.3-alpha",   "0.1.10",
        "0.2.0",      "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta",
        "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
        "1.0.0",      "1.9.0",        "1.10.0",        "1.11.0",
        "2.0.0",
    };
    for (std::size_t i = 0; i < std::size(ascending); ++i) {
        for (std::size_t j = 0; j < std::size(ascending); ++j) {
            // Comparing the indices gives the expected order for both directions of a pair and for
            // a version against itself. With i = 2 and j = 3, "0.1.3-alpha" must be less than
            // "0.1.10", which a text comparison would get wrong.
            EXPECT_EQ(order(ascending[i], ascending[j]), i <=> j)
                << ascending[i] << " against " << ascending[j];
        }
    }
}

TEST(SemanticVersionOrder, IgnoresBuildMetadata) {
    EXPECT_EQ(order("0.1.2+build.7", "0.1.2"), std::weak_ordering::equivalent);
    EXPECT_EQ(order("1.0.0-rc.1+a", "1.0.0-rc.1+b"), std::weak_ordering::equivalent);
    EXPECT_EQ(order("1.0.0-rc.1+zzz", "1.0.0"), std::weak_ordering::less);
}

TEST(SemanticVersionOrder, ComparesNumericIdentifiersOfAnyLength) {
    // Both identifiers are too large for a 64-bit integer, and as text the nines would sort last.
    EXPECT_EQ(order("1.0.0-99999999999999999999999", "1.0.0-100000000000000000000000"),
              std::weak_ordering::less);
    // A numeric identifier ranks below an alphanumeric one, however large it is.
    EXPECT_EQ(order("1.0.0-99999999999999999999999", "1.0.0-a"), std::weak_ordering::less);
    EXPECT_EQ(order("1.0.0-2", "1.0.0-10"), std::weak_ordering::less);
    EXPECT_EQ(order("1.0.0-B", "1.0.0-a"), std::weak_ordering::less);  // ASCII order
}

}  // namespace
}  // namespace larkspur::shell::updater
