#include "game/install/content_range.hpp"

#include <algorithm>
#include <charconv>

namespace larkspur::game {
namespace {

constexpr std::string_view BYTES_UNIT = "bytes ";

std::optional<std::uint64_t> number(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first non-digit, so "12x" leaves `end` short; a number past 64 bits
    // sets `error`.
    if (error != std::errc{} || end != text.data() + text.size() || text.empty()) return {};
    return value;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::ranges::equal(text.substr(0, prefix.size()), prefix, [](char a, char b) {
               // Only `text` is lowered, so `prefix` must be given in lower case.
               return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
           });
}

}  // namespace

std::optional<ContentRange> parse_content_range(std::string_view value) {
    if (!starts_with_ignoring_case(value, BYTES_UNIT)) return {};
    value.remove_prefix(BYTES_UNIT.size());
    const auto slash = value.find('/');
    if (slash == std::string_view::npos) return {};
    const auto total = number(value.substr(slash + 1));
    if (!total) return {};
    const std::string_view part = value.substr(0, slash);
    if (part == "*") return ContentRange{std::nullopt, *total};
    const auto dash = part.find('-');
    if (dash == std::string_view::npos) return {};
    const auto first = number(part.substr(0, dash));
    const auto last = number(part.substr(dash + 1));
    if (!first || !last || *first > *last || *last >= *total) return {};
    // The header's last byte is inclusive: "0-99/2000" becomes [0, 100). As last is below the
    // total, adding one cannot overflow.
    return ContentRange{ByteRange{*first, *last + 1}, *total};
}

}  // namespace larkspur::game
