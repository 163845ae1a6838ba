/*
 * Checks base64 encoding and decoding against fixed texts, by round trips and with texts that must
 * be refused. One table drives both directions, so each pair proves that the encoder writes the
 * standard form and that the decoder accepts it. The second table pins down how strict the decoder
 * is: one byte string has exactly one accepted text.
 */
#include "platform/base64.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace larkspur::platform {
namespace {

using namespace std::string_literals;

struct Encoding {
    const char* name;
    // Strings with a NUL inside need the s suffix in the table, since a plain literal would end at
    // the NUL.
    std::string bytes;
    std::string text;
};

// RFC 4648's own test vectors, then bytes no text encoding would hold.
const Encoding ENCODINGS[] = {
    {"Empty", "", ""},
    {"OneByte", "f", "Zg=="},
    {"TwoBytes", "fo", "Zm8="},
    {"ThreeBytes", "foo", "Zm9v"},
    {"FourBytes", "foob", "Zm9vYg=="},
    {"FiveBytes", "fooba", "Zm9vYmE="},
    {"SixBytes", "foobar", "Zm9vYmFy"},
    {"HighBitsAndNul", "\xff\xfe\x00"s, "//4A"},
    {"LastTwoDigits", "\xfb\xff", "+/8="},
    {"NulAlone", "\x00"s, "AA=="},
};

class Base64Encoding : public testing::TestWithParam<Encoding> {};

TEST_P(Base64Encoding, EncodesToTheStandardText) {
    EXPECT_EQ(encode_base64(GetParam().bytes), GetParam().text);
}

// The decoder returns an optional, so this comparison also fails when it refuses the text. The
// empty text must decode to an empty string, not to nothing.
TEST_P(Base64Encoding, DecodesBackToTheBytes) {
    EXPECT_EQ(decode_base64(GetParam().text), GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(Vectors, Base64Encoding, testing::ValuesIn(ENCODINGS),
                         [](const auto& test) { return test.param.name; });

TEST(Base64, EveryByteValueRoundTripsAtEveryPosition) {
    std::string bytes;
    for (int value = 0; value < 256; ++value)
        bytes += static_cast<char>(value);
    // Three shifts put each byte at each place of a group.
    for (std::size_t shift = 0; shift < 3; ++shift) {
        const std::string shifted = bytes.substr(shift) + bytes.substr(0, shift);
        // Steps of 85 give the lengths 0, 85, 170 and 255, which leave 0, 1, 2 and 0 bytes over
        // after whole groups of three, so each form of padding occurs.
        for (std::size_t length = 0; length <= shifted.size(); length += 85) {
            const std::string piece = shifted.substr(0, length);
            EXPECT_EQ(decode_base64(encode_base64(piece)), piece) << shift << " " << length;
        }
    }
}

struct Refused {
    // Becomes part of the test's name, so it must be unique in the table and made of letters,
    // digits or underscores.
    const char* name;
    std::string text;
};

// Spare bits are the ones left after the last whole byte, and they must be zero. In Zh== the
// digits are 25 and 33, or 011001 100001: the first eight bits are the letter f and the remaining
// 0001 is refused, while Zg== leaves 0000.
const Refused REFUSED[] = {
    {"PaddingMissing", "Zg"},
    {"PaddingShort", "Zg="},
    {"OneDigitLeft", "Zm9vY"},
    {"PaddingOnly", "===="},
    {"PaddingAfterOneDigit", "Z==="},
    {"PaddingInsideTheGroup", "Zg=a"},
    {"PaddingBeforeTheEnd", "Zg==Zg=="},
    {"PaddingAtTheStart", "=Zm9"},
    {"PaddingGroupAfterAWholeOne", "Zm9v===="},
    {"SpareBitsAfterOneByte", "Zh=="},
    {"SpareBitsAfterTwoBytes", "Zm9="},
    {"UrlSafeMinus", "Zm-v"},
    {"UrlSafeUnderscore", "Zm_v"},
    {"LineFeed", "Zm9v\n"},
    {"LeadingSpace", " Zm9v"},
    {"SpaceInside", "Zm 9v"},
    {"Nul", "Zm9\0"s},
    {"NonAscii", "Zm\xc3\xa9"},
};

class Base64Refused : public testing::TestWithParam<Refused> {};

TEST_P(Base64Refused, DecodesToNothing) {
    EXPECT_EQ(decode_base64(GetParam().text), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Texts, Base64Refused, testing::ValuesIn(REFUSED),
                         [](const auto& test) { return test.param.name; });

}  // namespace
}  // namespace larkspur::platform
