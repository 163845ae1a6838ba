/*
 * Finds a ZIP archive's central directory from its end and turns its headers into names and local
 * header offsets. locate_directory walks the end record signatures backwards, has location_from
 * resolve each one, ZIP64 included, and leaves the last word to the caller's accept.
 * read_directory_details uses that callback to do the real work: it parses each candidate
 * directory with read_central_entries and takes the first that holds the expected count.
 */
#include "game/zip/central_directory.hpp"

#include <algorithm>

namespace larkspur::game::zip {
namespace {

// The location named by the end record at `end_offset`, following the ZIP64
// locator in front of it where the record's fields overflowed.
std::optional<DirectoryLocation> location_from(const ReadAt& read, std::string_view end_record,
                                               std::uint64_t end_offset) {
    const DirectoryLocation location{le32(end_record, 16), le32(end_record, 12),
                                     le16(end_record, 10)};
    // One marked field is enough to go to the ZIP64 record, and then all three values come from
    // there, not just the marked one.
    if (location.entries != ZIP64_MARK_16 && location.size != ZIP64_MARK_32 &&
        location.offset != ZIP64_MARK_32) {
        return location;
    }
    // The locator sits directly before the end record, so a smaller offset has no room for it and
    // the subtraction would wrap.
    if (end_offset < ZIP64_LOCATOR_SIZE) return std::nullopt;
    const auto locator = read(end_offset - ZIP64_LOCATOR_SIZE, ZIP64_LOCATOR_SIZE);
    if (!locator || !locator->starts_with(ZIP64_LOCATOR_SIGNATURE)) return std::nullopt;
    const auto record = read(le64(*locator, 8), ZIP64_END_RECORD_SIZE);
    if (!record || !record->starts_with(ZIP64_END_RECORD_SIGNATURE)) return std::nullopt;
    return DirectoryLocation{le64(*record, 48), le64(*record, 40), le64(*record, 32)};
}

// The local header offset of a central header, from its ZIP64 extra field
// when the header's own field is marked as overflowed. The extra field holds
// only the overflowed values, in the order size, compressed size, offset.
std::optional<std::uint64_t> local_header_offset(std::string_view header, std::string_view extra) {
    const std::uint64_t offset = le32(header, 42);
    if (offset != ZIP64_MARK_32) return offset;
    // Counts the bytes of the values stored before the offset. With the size marked and the
    // compressed size not, skip is 8, so the block must have at least 16 bytes and the offset is
    // read at 8.
    std::size_t skip = 0;
    if (le32(header, 24) == ZIP64_MARK_32) skip += 8;
    if (le32(header, 20) == ZIP64_MARK_32) skip += 8;
    const auto zip64 = extra_block(extra, ZIP64_EXTRA_ID);
    if (!zip64 || zip64->size() < skip + 8) return std::nullopt;
    return le64(*zip64, skip);
}

}  // namespace

std::optional<DirectoryLocation> locate_directory(
    const ReadAt& read, std::uint64_t archive_size,
    const std::function<bool(const DirectoryLocation&)>& accept) {
    // At most 22 + 65535 = 65557 bytes. An archive of 100000 bytes is read from 34443 on; one
    // shorter than the limit is read whole.
    const std::uint64_t tail_size =
        std::min<std::uint64_t>(archive_size, END_RECORD_SIZE + MAX_ARCHIVE_COMMENT_SIZE);
    const std::uint64_t tail_offset = archive_size - tail_size;
    const auto tail = read(tail_offset, tail_size);
    if (!tail) return std::nullopt;

    // At 0 the search has to end explicitly: at - 1 would wrap to npos, and rfind would start
    // again from the end of the tail.
    for (std::size_t at = tail->rfind(END_RECORD_SIGNATURE); at != std::string::npos;
         at = at == 0 ? std::string::npos : tail->rfind(END_RECORD_SIGNATURE, at - 1)) {
        // The signature can turn up in the last few bytes, where a full record no longer fits;
        // location_from reads its fields without checking bounds.
        if (tail->size() - at < END_RECORD_SIZE) continue;
        const auto location = location_from(
            read, std::string_view(*tail).substr(at, END_RECORD_SIZE), tail_offset + at);
        // The offset is checked first so that the subtraction cannot wrap. Adding offset and size
        // instead could overflow with 64-bit ZIP64 values. accept runs last and so sees only
        // ranges inside the archive.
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
    for (std::uint64_t index = 0; index < entries; ++index) {
        const std::string_view rest = directory.substr(at);
        if (rest.size() < CENTRAL_HEADER_SIZE || !rest.starts_with(CENTRAL_HEADER_SIGNATURE)) {
            return std::nullopt;
        }
        const std::size_t name_size = le16(rest, 28);
        const std::size_t extra_size = le16(rest, 30);
        const std::size_t record_size =
            CENTRAL_HEADER_SIZE + name_size + extra_size + le16(rest, 32);
        // Name, extra field and comment all lie within rest from here on, which the two substr
        // calls and the step to the next header rely on.
        if (rest.size() < record_size) return std::nullopt;
        const auto offset =
            local_header_offset(rest, rest.substr(CENTRAL_HEADER_SIZE + name_size, extra_size));
        if (!offset) return std::nullopt;
        // The name is a view into directory, so the entries must not outlive the bytes the caller
        // passed in.
        found.push_back({rest.substr(CENTRAL_HEADER_SIZE, name_size), *offset});
        at += record_size;
    }
    return found;
}

std::optional<DirectoryDetails> read_directory_details(const ReadAt& read,
                                                       std::uint64_t archive_size,
                                                       std::uint64_t entries) {
    std::optional<DirectoryDetails> found;
    // The returned location is dropped because the callback has already stored it in found, which
    // is filled only once nothing can reject the candidate any more.
    static_cast<void>(locate_directory(read, archive_size, [&](const DirectoryLocation& location) {
        // Comparing the count first spares reading and parsing a directory that cannot match.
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
            // The map copies the name into its own string, since the view points into directory,
            // which is gone when the callback returns.
            if (header.name.find('\0') != std::string_view::npos)
                found->names_with_nul.emplace(index, header.name);
        }
        return true;
    }));
    return found;
}

}  // namespace larkspur::game::zip
