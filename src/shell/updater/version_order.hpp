#pragma once

// Semantic versions (semver.org 2.0.0) and their precedence: which published
// launcher build is newer than the running one.

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace larkspur::shell::updater {

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    // Dot-separated identifiers after '-'; empty for a release.
    std::vector<std::string> pre_release;
    // Whatever follows '+'; kept for display, ignored by the order.
    std::string build;
};

// "MAJOR.MINOR.PATCH[-PRE.RELEASE][+BUILD.META]" exactly: no leading zeros in
// numbers, no empty identifiers, no surrounding blanks, no "v" prefix. The
// error is "invalid semantic version \"{text}\"".
std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text);

// Precedence: numbers first, then a pre-release below the release, then the
// pre-release identifiers left to right (numeric ones by value and below
// alphanumeric ones, a longer list above its own prefix). Build metadata does
// not count, so 1.0.0+a and 1.0.0+b are equivalent.
std::weak_ordering compare_precedence(const SemanticVersion& left, const SemanticVersion& right);

}  // namespace larkspur::shell::updater
