#include "game/extract/stored_names.hpp"

#include <algorithm>
#include <fstream>
#include <string_view>
#include <system_error>

namespace larkspur::game::extraction {
namespace {

constexpr std::string_view END_RECORD_SIGNATURE{"PK\x05\x06", 4};
constexpr std::string_view ZIP64_LOCATOR_SIGNATURE{"PK\x06\x07", 4};
constexpr std::string_view ZIP64_END_RECORD_SIGNATURE{"PK\x06\x06", 4};
constexpr std::string_view CENTRAL_HEADER_SIGNATURE{"PK\x01\x02", 4};
constexpr std::size_t END_RECORD_SIZE = 22;
constexpr std::size_t MAX_ARCHIVE_COMMENT_SIZE = 0xFFFF;
constexpr std::size_t ZIP64_LOCATOR_SIZE = 20;
constexpr std::size_t ZIP64_END_RECORD_SIZE = 56;
constexpr std::size_t CENTRAL_HEADER_SIZE = 46;
constexpr std::uint64_t ZIP64_MARK_16 = 0xFFFF;
constexpr std::uint64_t ZIP64_MARK_32 = 0xFFFFFFFF;

std::uint64_t little_endian(std::string_view bytes, std::size_t at, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = width; i-- > 0;) {
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    }
    return value;
}

std::optional<std::string> read_at(std::ifstream& file, std::uint64_t offset, std::uint64_t size) {
    std::string bytes(size, '\0');
    file.clear();
    file.seekg(static_cast<std::streamoff>(offset));
    file.read(bytes.data(), static_cast<std::streamsize>(size));
    if (!file || static_cast<std::uint64_t>(file.gcount()) != size) return std::nullopt;
    return bytes;
}

struct DirectoryLocation {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint64_t entries = 0;
};

// The central directory named by the end record at `end_offset`, following
// the ZIP64 locator in front of it where the record's fields overflowed.
std::optional<DirectoryLocation> locate_directory(std::ifstream& file, std::string_view end_record,
                                                  std::uint64_t end_offset) {
    const DirectoryLocation location{little_endian(end_record, 16, 4),
                                     little_endian(end_record, 12, 4),
                                     little_endian(end_record, 10, 2)};
    if (location.entries != ZIP64_MARK_16 && location.size != ZIP64_MARK_32 &&
        location.offset != ZIP64_MARK_32) {
        return location;
    }
    if (end_offset < ZIP64_LOCATOR_SIZE) return std::nullopt;
    const auto locator = read_at(file, end_offset - ZIP64_LOCATOR_SIZE, ZIP64_LOCATOR_SIZE);
    if (!locator || !locator->starts_with(ZIP64_LOCATOR_SIGNATURE)) return std::nullopt;
    const auto record = read_at(file, little_endian(*locator, 8, 8), ZIP64_END_RECORD_SIZE);
    if (!record || !record->starts_with(ZIP64_END_RECORD_SIGNATURE)) return std::nullopt;
    return DirectoryLocation{little_endian(*record, 48, 8), little_endian(*record, 40, 8),
                             little_endian(*record, 32, 8)};
}

// Empty when `directory` is not a sequence of exactly `entries` central headers.
std::optional<NamesWithNul> names_with_nul_in(std::string_view directory, std::uint64_t entries) {
    NamesWithNul found;
    std::size_t at = 0;
    for (std::uint64_t index = 0; index < entries; ++index) {
        const std::string_view rest = directory.substr(at);
        if (rest.size() < CENTRAL_HEADER_SIZE || !rest.starts_with(CENTRAL_HEADER_SIGNATURE)) {
            return std::nullopt;
        }
        const std::size_t name_size = little_endian(rest, 28, 2);
        const std::size_t record_size = CENTRAL_HEADER_SIZE + name_size +
                                        little_endian(rest, 30, 2) + little_endian(rest, 32, 2);
        if (rest.size() < record_size) return std::nullopt;
        const std::string_view name = rest.substr(CENTRAL_HEADER_SIZE, name_size);
        if (name.find('\0') != std::string_view::npos) found.emplace(index, name);
        at += record_size;
    }
    return found;
}

}  // namespace

std::optional<NamesWithNul> read_names_with_nul(const std::filesystem::path& archive,
                                                std::uint64_t entries) {
    std::ifstream file(archive, std::ios::binary);
    std::error_code error;
    const auto file_size = std::filesystem::file_size(archive, error);
    if (!file || error) return std::nullopt;
    const std::uint64_t tail_size =
        std::min<std::uint64_t>(file_size, END_RECORD_SIZE + MAX_ARCHIVE_COMMENT_SIZE);
    const std::uint64_t tail_offset = file_size - tail_size;
    const auto tail = read_at(file, tail_offset, tail_size);
    if (!tail) return std::nullopt;

    // From the back: the archive comment that follows the end record may
    // itself contain the signature.
    for (std::size_t at = tail->rfind(END_RECORD_SIGNATURE); at != std::string::npos;
         at = at == 0 ? std::string::npos : tail->rfind(END_RECORD_SIGNATURE, at - 1)) {
        if (tail->size() - at < END_RECORD_SIZE) continue;
        const auto location = locate_directory(
            file, std::string_view(*tail).substr(at, END_RECORD_SIZE), tail_offset + at);
        if (!location || location->entries != entries || location->offset > file_size ||
            location->size > file_size - location->offset) {
            continue;
        }
        const auto directory = read_at(file, location->offset, location->size);
        if (!directory) return std::nullopt;
        if (auto names = names_with_nul_in(*directory, entries)) return names;
    }
    return std::nullopt;
}

}  // namespace larkspur::game::extraction
