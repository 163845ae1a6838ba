#pragma once

// The names and modes of an open archive's entries, as the extraction reads
// them: the stored name (with its NUL bytes, which libzip hides) judged by
// the name rule, its path below the target, and its Unix mode.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <zip.h>

#include "game/zip/central_directory.hpp"

namespace larkspur::game::extraction {

inline constexpr std::string_view UNSAFE_PATH_MESSAGE = "unsafe path in archive: ";

class EntryNames {
public:
    // `names_with_nul` from the central directory, when it could be read.
    EntryNames(zip_t* archive, const zip::NamesWithNul* names_with_nul)
        : archive_(archive), names_with_nul_(names_with_nul) {}

    // The entry's stored name, once the name rule passed it, with its path
    // below the target ('/'-separated, as the system names it) in path().
    std::expected<std::string_view, std::string> name_and_path(std::uint64_t index);

    const std::string& path() const { return path_; }

    // The Unix mode of an entry made on Unix, nothing inside for any other;
    // nothing at all when libzip cannot tell.
    std::optional<std::optional<std::uint32_t>> mode(std::uint64_t index) const;

    static bool is_symbolic_link(std::optional<std::uint32_t> mode);
    static bool is_executable(std::optional<std::uint32_t> mode);

private:
    std::string_view stored_name(std::uint64_t index, const char* libzip_name) const;
    std::string name_as_text(std::uint64_t index, std::string_view stored) const;

    zip_t* archive_;
    const zip::NamesWithNul* names_with_nul_;
    std::string path_;  // the current entry's path below the target
};

// `path` ('/'-separated) with "." and ".." resolved and empty components
// dropped; the name rule keeps ".." from climbing out.
std::string normal_path(std::string_view path);

}  // namespace larkspur::game::extraction
