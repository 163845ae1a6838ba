#include "platform/base64.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace larkspur::platform {
namespace {

constexpr std::string_view ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char PADDING = '=';
constexpr std::int8_t NOT_A_DIGIT = -1;

// Each character's six bits, NOT_A_DIGIT for characters outside the alphabet.
constexpr std::array<std::int8_t, 256> DIGIT_VALUES = [] {
    std::array<std::int8_t, 256> values{};
    values.fill(NOT_A_DIGIT);
    for (std::size_t i = 0; i < ALPHABET.size(); ++i)
        values[static_cast<unsigned char>(ALPHABET[i])] = static_cast<std::int8_t>(i);
    return values;
}();

}  // namespace

std::string encode_base64(std::string_view bytes) {
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t count = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 3; ++k)
            group = (group << 8) | (k < count ? static_cast<unsigned char>(bytes[i + k]) : 0U);
        // `count` bytes fill `count + 1` digits; padding stands for the rest.
        for (std::size_t k = 0; k < 4; ++k)
            text += k <= count ? ALPHABET[(group >> (18 - 6 * k)) & 0x3F] : PADDING;
    }
    return text;
}

std::optional<std::string> decode_base64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    if (text.ends_with(PADDING)) padding = text.ends_with("==") ? 2 : 1;
    std::string bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const std::size_t digits = i + 4 == text.size() ? 4 - padding : 4;
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            std::int8_t value = 0;
            if (k < digits) {
                value = DIGIT_VALUES[static_cast<unsigned char>(text[i + k])];
                if (value == NOT_A_DIGIT) return std::nullopt;
            }
            group = (group << 6) | static_cast<std::uint32_t>(value);
        }
        // Two digits carry one byte and four spare bits, three two bytes and
        // two spare bits; spare bits that are set mean another text.
        const std::size_t count = digits - 1;
        if ((group & ((1U << (8 * (3 - count))) - 1)) != 0) return std::nullopt;
        for (std::size_t k = 0; k < count; ++k)
            bytes += static_cast<char>((group >> (16 - 8 * k)) & 0xFF);
    }
    return bytes;
}

}  // namespace larkspur::platform
