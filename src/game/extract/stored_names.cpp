/*
 * Finds the central directory in the archive's raw bytes and keeps the names in which a NUL
 * occurs. The overload for a path wraps the opened file in a `ReadAt` and hands it to the other,
 * which does the search.
 */
#include "game/extract/stored_names.hpp"

#include <fstream>
#include <string_view>
#include <system_error>

namespace larkspur::game::extraction {

std::optional<NamesWithNul> read_names_with_nul(const ReadAt& read, std::uint64_t archive_size,
                                                std::uint64_t entries) {
    std::optional<NamesWithNul> found;
    // The first end record, from the back, whose directory holds exactly
    // that many headers.
    static_cast<void>(locate_directory(read, archive_size, [&](const DirectoryLocation& location) {
        if (location.entries != entries) return false;
        const auto directory = read(location.offset, location.size);
        if (!directory) return false;
        const auto headers = read_central_entries(*directory, entries);
        if (!headers) return false;
        // Made before the loop, so that a directory without such names gives an empty map,
        // distinct from the nothing returned when no directory was accepted.
        found.emplace();
        for (std::uint64_t index = 0; index < entries; ++index) {
            const std::string_view name = (*headers)[index].name;
            if (name.find('\0') != std::string_view::npos) found->emplace(index, name);
        }
        return true;
    }));
    return found;
}

std::optional<NamesWithNul> read_names_with_nul(const std::filesystem::path& archive,
                                                std::uint64_t entries) {
    std::ifstream file(archive, std::ios::binary);
    std::error_code error;
    const auto file_size = std::filesystem::file_size(archive, error);
    if (!file || error) return std::nullopt;
    const ReadAt read = [&file](std::uint64_t offset,
                                std::uint64_t size) -> std::optional<std::string> {
        std::string bytes(size, '\0');
        // A read that ran past the end leaves the stream failed; without this, the seeks and reads
        // after it would fail too.
        file.clear();
        file.seekg(static_cast<std::streamoff>(offset));
        file.read(bytes.data(), static_cast<std::streamsize>(size));
        // With 4 bytes left, a read of 10 sets the fail bit and gives nothing, not a short string.
        if (!file || static_cast<std::uint64_t>(file.gcount()) != size) return std::nullopt;
        return bytes;
    };
    return read_names_with_nul(read, file_size, entries);
}

}  // namespace larkspur::game::extraction
