#include "shell/updater/version_order.hpp"

#include <algorithm>
#include <charconv>
#include <tuple>

namespace larkspur::shell::updater {
namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_identifier_char(char c) {
    return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

bool is_numeric(std::string_view identifier) {
    return std::ranges::all_of(identifier, is_digit);
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto end = text.find(separator);
        parts.push_back(text.substr(0, end));
        if (end == std::string_view::npos) return parts;
        text.remove_prefix(end + 1);
    }
}

// A numeric identifier of the version core: digits, no leading zero, and a
// value that fits.
bool parse_number(std::string_view text, std::uint64_t& value) {
    if (text.empty() || !is_numeric(text)) return false;
    if (text.size() > 1 && text.front() == '0') return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

bool is_valid_identifier(std::string_view identifier) {
    return !identifier.empty() && std::ranges::all_of(identifier, is_identifier_char);
}

// Numeric pre-release identifiers may be longer than any integer type; without
// leading zeros, the longer one is the larger.
std::weak_ordering compare_identifiers(std::string_view left, std::string_view right) {
    const bool left_numeric = is_numeric(left);
    const bool right_numeric = is_numeric(right);
    if (left_numeric && right_numeric) {
        if (left.size() != right.size()) return left.size() <=> right.size();
        return left.compare(right) <=> 0;
    }
    if (left_numeric) return std::weak_ordering::less;
    if (right_numeric) return std::weak_ordering::greater;
    return left.compare(right) <=> 0;
}

}  // namespace

std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text) {
    const auto invalid = [text] {
        return std::unexpected("invalid semantic version \"" + std::string(text) + "\"");
    };
    SemanticVersion version;
    std::string_view rest = text;

    if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
        const auto build = rest.substr(plus + 1);
        for (const auto identifier : split(build, '.')) {
            if (!is_valid_identifier(identifier)) return invalid();
        }
        version.build = std::string(build);
        rest = rest.substr(0, plus);
    }
    if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
        for (const auto identifier : split(rest.substr(dash + 1), '.')) {
            if (!is_valid_identifier(identifier)) return invalid();
            if (is_numeric(identifier) && identifier.size() > 1 && identifier.front() == '0')
                return invalid();
            version.pre_release.emplace_back(identifier);
        }
        rest = rest.substr(0, dash);
    }
    const auto core = split(rest, '.');
    if (core.size() != 3) return invalid();
    if (!parse_number(core[0], version.major) || !parse_number(core[1], version.minor) ||
        !parse_number(core[2], version.patch))
        return invalid();
    return version;
}

std::weak_ordering compare_precedence(const SemanticVersion& left, const SemanticVersion& right) {
    if (const auto order = std::tie(left.major, left.minor, left.patch) <=>
                           std::tie(right.major, right.minor, right.patch);
        order != 0)
        return order;
    // A release ranks above every pre-release of the same numbers.
    const bool left_is_release = left.pre_release.empty();
    const bool right_is_release = right.pre_release.empty();
    if (left_is_release || right_is_release) return left_is_release <=> right_is_release;
    const auto common = std::min(left.pre_release.size(), right.pre_release.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (const auto order = compare_identifiers(left.pre_release[i], right.pre_release[i]);
            order != 0)
            return order;
    }
    return left.pre_release.size() <=> right.pre_release.size();
}

}  // namespace larkspur::shell::updater
