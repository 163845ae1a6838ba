/*
 * Hashes a buffer in one call and converts digests to and from hexadecimal text, each byte's high
 * digit first.
 */
#include "platform/sha256.hpp"

namespace larkspur::platform {

Sha256Digest sha256_of(std::span<const unsigned char> bytes) {
    Sha256 hash;
    hash.update(bytes);
    return hash.finish();
}

std::string hex_text(const Sha256Digest& digest) {
    constexpr std::string_view DIGITS = "0123456789abcdef";
    std::string text;
    text.reserve(digest.size() * 2);
    for (const unsigned char byte : digest) {
        // The byte 0xA7 gives 'a' (10), then '7'.
        text.push_back(DIGITS[byte >> 4]);
        text.push_back(DIGITS[byte & 0x0F]);
    }
    return text;
}

std::optional<Sha256Digest> parse_sha256_hex(std::string_view text) {
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Sha256Digest digest{};
    // Exactly 64 characters for 32 bytes; the loop relies on this when it indexes the text.
    if (text.size() != digest.size() * 2) return std::nullopt;
    for (std::size_t i = 0; i < digest.size(); ++i) {
        const int high = digit(text[2 * i]);
        const int low = digit(text[2 * i + 1]);
        // A single character that is no digit (-1) rejects the whole text.
        if (high < 0 || low < 0) return std::nullopt;
        // "a7" gives 10 << 4 | 7 = 167.
        digest[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return digest;
}

}  // namespace larkspur::platform
