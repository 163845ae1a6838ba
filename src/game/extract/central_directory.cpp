/*
 * Finds the central directory of a ZIP archive and takes from it where each entry's local header
 * starts and which stored names hold a NUL byte. The search begins at the end record in the
 * archive's tail, follows the ZIP64 records where a field overflowed, and offers each location
 * that fits the archive to a callback. read_directory_details passes a callback that parses every
 * header, so a location counts only when the whole directory behind it can be read. Failure is an
 * empty optional throughout, without a partial result.
 */
#include "game/extract/central_directory.hpp"

#include <algorithm>

namespace larkspur::game::extraction {
namespace {

constexpr std::string_view END_RECORD_SIGNATURE{"PK\x05\x06", 4};
constexpr std::string_view ZIP64_LOCATOR_SIGNATURE{"PK\x06\x07", 4};
constexpr std::string_view ZIP64_END_RECORD_SIGNATURE{"PK\x06\x06", 4};
constexpr std::string_view CENTRAL_HEADER_SIGNATURE{"PK\x01\x02", 4};
constexpr std::uint64_t ZIP64_LOCATOR_SIZE = 20;
constexpr std::uint64_t ZIP64_END_RECORD_SIZE = 56;
constexpr std::size_t CENTRAL_HEADER_SIZE = 46;
// A field with all its bits set says that the real value is in a ZIP64 structure.
constexpr std::uint64_t ZIP64_MARK_16 = 0xFFFF;
constexpr std::uint64_t ZIP64_MARK_32 = 0xFFFFFFFF;
constexpr std::uint64_t ZIP64_EXTRA_ID = 0x0001;

// Builds the value from the highest byte down: the bytes 34 12 at width 2 give 0x12, then 0x1234.
// The cast keeps bytes from 0x80 up from being sign-extended. Nothing is checked here: callers
// must make sure that at + width lies inside `bytes`.
std::uint64_t little_endian(std::string_view bytes, std::size_t at, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = width; i-- > 0;) {
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    }
    return value;
}

// The location named by the end record at `end_offset`, following the ZIP64
// locator in front of it where the record's fields overflowed.
std::optional<DirectoryLocation> location_from(const ReadAt& read, std::string_view end_record,
                                               std::uint64_t end_offset) {
    const DirectoryLocation location{little_endian(end_record, 16, 4),
                                     little_endian(end_record, 12, 4),
                                     little_endian(end_record, 10, 2)};
    // One marked field is enough to take all three values from the ZIP64 record, which holds each
    // in 64 bits.
    if (location.entries != ZIP64_MARK_16 && location.size != ZIP64_MARK_32 &&
        location.offset != ZIP64_MARK_32) {
        return location;
    }
    if (end_offset < ZIP64_LOCATOR_SIZE) return std::nullopt;
    const auto locator = read(end_offset - ZIP64_LOCATOR_SIZE, ZIP64_LOCATOR_SIZE);
    if (!locator || !locator->starts_with(ZIP64_LOCATOR_SIGNATURE)) return std::nullopt;
    const auto record = read(little_endian(*locator, 8, 8), ZIP64_END_RECORD_SIZE);
    if (!record || !record->starts_with(ZIP64_END_RECORD_SIGNATURE)) return std::nullopt;
    return DirectoryLocation{little_endian(*record, 48, 8), little_endian(*record, 40, 8),
                             little_endian(*record, 32, 8)};
}

// The local header offset of a central header, from its ZIP64 extra field
// when the header's own field is marked as overflowed. The extra field holds
// only the overflowed values, in the order size, compressed size, offset.
std::optional<std::uint64_t> local_header_offset(std::string_view header, std::string_view extra) {
    const std::uint64_t offset = little_endian(header, 42, 4);
    if (offset != ZIP64_MARK_32) return offset;
    // With both sizes marked, skip is 16: the offset is then bytes 16 to 23 of the field's data,
    // which must be at least 24 bytes long.
    std::size_t skip = 0;
    if (little_endian(header, 24, 4) == ZIP64_MARK_32) skip += 8;
    if (little_endian(header, 20, 4) == ZIP64_MARK_32) skip += 8;
    while (extra.size() >= 4) {
        const std::uint64_t id = little_endian(extra, 0, 2);
        const std::size_t size = little_endian(extra, 2, 2);
        if (extra.size() - 4 < size) return std::nullopt;
        if (id == ZIP64_EXTRA_ID) {
            if (size < skip + 8) return std::nullopt;
            return little_endian(extra, 4 + skip, 8);
        }
        extra.remove_prefix(4 + size);
    }
    return std::nullopt;
}

}  // namespace

std::optional<DirectoryLocation> locate_directory(
    const ReadAt& read, std::uint64_t archive_size,
    const std::function<bool(const DirectoryLocation&)>& accept) {
    const std::uint64_t tail_size =
        std::min<std::uint64_t>(archive_size, END_RECORD_SIZE + MAX_ARCHIVE_COMMENT_SIZE);
    const std::uint64_t tail_offset = archive_size - tail_size;
    const auto tail = read(tail_offset, tail_size);
    if (!tail) return std::nullopt;

    // An archive comment can contain the signature too, so matches are tried from the last to the
    // first until one is accepted. A match at 0 ends the search, since at - 1 would wrap round.
    for (std::size_t at = tail->rfind(END_RECORD_SIGNATURE); at != std::string::npos;
         at = at == 0 ? std::string::npos : tail->rfind(END_RECORD_SIGNATURE, at - 1)) {
        if (tail->size() - at < END_RECORD_SIZE) continue;
        const auto location = location_from(
            read, std::string_view(*tail).substr(at, END_RECORD_SIZE), tail_offset + at);
        // Compared by subtraction because offset + size, both 64-bit in ZIP64, could overflow and
        // seem to fit. The offset test comes first so that the subtraction cannot wrap.
        if (!location || location->offset > archive_size ||
            location->size > archive_size - location->offset || !accept(*location)) {
            continue;
        }
        return location;
    }
    return std::nullopt;
}

std::optional<std::vector<CentralEntry>> read_central_entries(std::string_view directory,
                                                              std::uint64_t entries) {
    std::vector<CentralEntry> found;
    // Every header takes at least its fixed part: a count the directory
    // cannot hold is refused before anything is reserved for it.
    if (entries > directory.size() / CENTRAL_HEADER_SIZE) return std::nullopt;
    found.reserve(entries);
    std::size_t at = 0;
    // Headers are walked by count, each starting where the record before it ends; bytes after the
    // last one are not looked at.
    for (std::uint64_t index = 0; index < entries; ++index) {
        const std::string_view rest = directory.substr(at);
        if (rest.size() < CENTRAL_HEADER_SIZE || !rest.starts_with(CENTRAL_HEADER_SIGNATURE)) {
            return std::nullopt;
        }
        const std::size_t name_size = little_endian(rest, 28, 2);
        const std::size_t extra_size = little_endian(rest, 30, 2);
        // The last length is that of the entry's comment: a 9-byte name with no extra field and no
        // comment makes a record of 55 bytes.
        const std::size_t record_size =
            CENTRAL_HEADER_SIZE + name_size + extra_size + little_endian(rest, 32, 2);
        if (rest.size() < record_size) return std::nullopt;
        const auto offset =
            local_header_offset(rest, rest.substr(CENTRAL_HEADER_SIZE + name_size, extra_size));
        if (!offset) return std::nullopt;
        found.push_back({rest.substr(CENTRAL_HEADER_SIZE, name_size), *offset});
        at += record_size;
    }
    return found;
}

std::optional<DirectoryDetails> read_directory_details(const ReadAt& read,
                                                       std::uint64_t archive_size,
                                                       std::uint64_t entries) {
    // Set only after the count and all headers have passed, so a rejected candidate leaves it
    // empty. The search's own result can be dropped because the callback stores the location here.
    std::optional<DirectoryDetails> found;
    static_cast<void>(locate_directory(read, archive_size, [&](const DirectoryLocation& location) {
        // Returning false does not end the search: it goes on to an earlier signature.
        if (location.entries != entries) return false;
        const auto directory = read(location.offset, location.size);
        if (!directory) return false;
        const auto headers = read_central_entries(*directory, entries);
        if (!headers) return false;
        found.emplace();
        found->location = location;
        found->local_headers.reserve(headers->size());
        for (std::uint64_t index = 0; index < entries; ++index) {
            const auto& header = (*headers)[index];
            found->local_headers.push_back(header.local_header_offset);
            // EntryNames looks these names up by index, because libzip reports their NULs as
            // spaces.
            if (header.name.find('\0') != std::string_view::npos)
                found->names_with_nul.emplace(index, header.name);
        }
        return true;
    }));
    return found;
}

}  // namespace larkspur::game::extraction
