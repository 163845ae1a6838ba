/*
 * Decodes in one pass from left to right and never reads decoded bytes again: "%2541" becomes
 * "%41", not "A".
 */
#include "platform/percent_decoding.hpp"

namespace larkspur::platform {
namespace {

constexpr int NOT_A_DIGIT = -1;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return NOT_A_DIGIT;
}

}  // namespace

std::string percent_decode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Two more characters must follow, so a final "%4" is copied unchanged.
        if (text[i] == '%' && text.size() - i > 2) {
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high != NOT_A_DIGIT && low != NOT_A_DIGIT) {
                // "%41" gives 4 * 16 + 1 = 65, the byte "A".
                bytes += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        bytes += text[i];
    }
    return bytes;
}

}  // namespace larkspur::platform
