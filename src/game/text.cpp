#include "game/text.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "game/unicode_tables.hpp"

namespace larkspur::game::text {
namespace {

constexpr char32_t replacement_character = 0xFFFD;
constexpr char32_t max_code_point = 0x10FFFF;

bool is_surrogate(char32_t c) {
    return c >= 0xD800 && c <= 0xDFFF;
}

// What a lead byte promises: how many continuation bytes follow, the payload
// bits of the lead byte itself, and the allowed range of the first
// continuation byte. The narrowed ranges after E0, ED, F0 and F4 are what
// rule out overlong forms, surrogates and values above U+10FFFF one byte
// early, so that e.g. ED A0 80 is three ill-formed subsequences, not one.
struct LeadByte {
    int continuation_bytes = 0;
    char32_t bits = 0;
    unsigned char second_min = 0x80;
    unsigned char second_max = 0xBF;
};

// Returns false for bytes that cannot start a sequence: continuation bytes
// (80..BF), the always-overlong C0 and C1, and F5..FF.
bool classify_lead_byte(unsigned char b, LeadByte& lead) {
    if (b >= 0xC2 && b <= 0xDF) {
        lead = {1, static_cast<char32_t>(b & 0x1F)};
    } else if (b >= 0xE0 && b <= 0xEF) {
        lead = {2, static_cast<char32_t>(b & 0x0F)};
        if (b == 0xE0) lead.second_min = 0xA0;
        if (b == 0xED) lead.second_max = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        lead = {3, static_cast<char32_t>(b & 0x07)};
        if (b == 0xF0) lead.second_min = 0x90;
        if (b == 0xF4) lead.second_max = 0x8F;
    } else {
        return false;
    }
    return true;
}

void append_utf8(std::string& out, char32_t c) {
    if (c > max_code_point || is_surrogate(c)) c = replacement_character;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

void append_hex_escape(std::string& out, char32_t c) {
    char digits[8];
    const auto result =
        std::to_chars(std::begin(digits), std::end(digits), static_cast<std::uint32_t>(c), 16);
    out += "\\u{";
    out.append(digits, result.ptr);
    out += '}';
}

}  // namespace

std::u32string decode_utf8_lossy(std::string_view bytes) {
    std::u32string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto b = static_cast<unsigned char>(bytes[i++]);
        if (b < 0x80) {
            out += static_cast<char32_t>(b);
            continue;
        }
        LeadByte lead;
        if (!classify_lead_byte(b, lead)) {
            out += replacement_character;
            continue;
        }
        // Take continuation bytes while they fit. The first one that does not
        // ends the ill-formed subsequence without being part of it: it is
        // looked at again as the start of what follows.
        char32_t c = lead.bits;
        unsigned char min = lead.second_min;
        unsigned char max = lead.second_max;
        int missing = lead.continuation_bytes;
        while (missing > 0 && i < bytes.size()) {
            const auto next = static_cast<unsigned char>(bytes[i]);
            if (next < min || next > max) break;
            c = (c << 6) | (next & 0x3F);
            min = 0x80;
            max = 0xBF;
            --missing;
            ++i;
        }
        out += missing == 0 ? c : replacement_character;
    }
    return out;
}

std::string encode_utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char32_t c : text)
        append_utf8(out, c);
    return out;
}

bool is_white_space(char32_t c) {
    switch (c) {
        case 0x0009:
        case 0x000A:
        case 0x000B:
        case 0x000C:
        case 0x000D:
        case 0x0020:
        case 0x0085:
        case 0x00A0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::u32string_view trim_white_space(std::u32string_view text) {
    while (!text.empty() && is_white_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_white_space(text.back()))
        text.remove_suffix(1);
    return text;
}

bool is_printable(char32_t c) {
    if (c > max_code_point) return false;
    const auto& ranges = detail::non_printable_ranges;
    // The last range that starts at or before c is the only one that can hold it.
    const auto after = std::upper_bound(
        ranges.begin(), ranges.end(), c,
        [](char32_t value, const detail::CodePointRange& range) { return value < range.first; });
    return after == ranges.begin() || c > std::prev(after)->last;
}

char32_t simple_upper_case(char32_t c) {
    const auto& runs = detail::upper_case_runs;
    // The last run that starts at or before c is the only one that can hold it.
    const auto after = std::upper_bound(
        runs.begin(), runs.end(), c,
        [](char32_t value, const detail::CaseRun& run) { return value < run.first; });
    if (after == runs.begin()) return c;
    const auto& run = *std::prev(after);
    if (c > run.last || (c - run.first) % run.stride != 0) return c;
    return static_cast<char32_t>(static_cast<std::int32_t>(c) + run.delta);
}

std::string quote(std::u32string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (const char32_t c : text) {
        switch (c) {
            case U'"':
                out += "\\\"";
                break;
            case U'\\':
                out += "\\\\";
                break;
            case U'\0':
                out += "\\0";
                break;
            case U'\t':
                out += "\\t";
                break;
            case U'\r':
                out += "\\r";
                break;
            case U'\n':
                out += "\\n";
                break;
            default:
                if (is_printable(c)) {
                    append_utf8(out, c);
                } else {
                    append_hex_escape(out, c);
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace larkspur::game::text
