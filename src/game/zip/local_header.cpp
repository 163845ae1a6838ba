/*
 * Reads a local file header through the caller's ReadAt, or just works out where its entry's data
 * begins. Both entry points go through fixed_part, which checks the signature and picks out the
 * fields. read_local_header then makes a second read for the name and extra field, whose lengths
 * only the fixed part tells, and lets the ZIP64 block replace overflowed sizes.
 */
#include "game/zip/local_header.hpp"

namespace larkspur::game::zip {
namespace {

struct FixedPart {
    LocalHeader header;
    std::size_t name_size = 0;
    std::size_t extra_size = 0;

    // Where the entry's data begins when the header is at `offset`.
    std::uint64_t data(std::uint64_t offset) const {
        return offset + LOCAL_HEADER_SIZE + name_size + extra_size;
    }
};

std::optional<FixedPart> fixed_part(std::string_view bytes) {
    // The length check guards every field read below, as le16 and le32 do not check bounds.
    if (bytes.size() < LOCAL_HEADER_SIZE || !bytes.starts_with(LOCAL_HEADER_SIGNATURE))
        return std::nullopt;
    FixedPart fixed;
    fixed.header.flags = le16(bytes, 6);
    fixed.header.method = le16(bytes, 8);
    fixed.header.crc = le32(bytes, 14);
    fixed.header.compressed_size = le32(bytes, 18);
    fixed.header.size = le32(bytes, 22);
    fixed.name_size = le16(bytes, 26);
    fixed.extra_size = le16(bytes, 28);
    return fixed;
}

// The sizes from the ZIP64 block where the header's own have overflowed.
// (A local header's ZIP64 block holds both sizes, the size first.)
void resolve_sizes(std::optional<std::string_view> zip64, LocalHeader& header) {
    if (header.size != ZIP64_MARK_32 && header.compressed_size != ZIP64_MARK_32) return;
    // Both sizes must be there even if only one has overflowed. Without them the marked field
    // keeps 0xFFFFFFFF, so callers must look at sizes_known before using either size.
    if (!zip64 || zip64->size() < 16) {
        header.sizes_known = false;
        return;
    }
    if (header.size == ZIP64_MARK_32) header.size = le64(*zip64, 0);
    if (header.compressed_size == ZIP64_MARK_32) header.compressed_size = le64(*zip64, 8);
}

}  // namespace

std::optional<LocalHeader> read_local_header(const ReadAt& read, std::uint64_t offset) {
    const auto bytes = read(offset, LOCAL_HEADER_SIZE);
    if (!bytes) return std::nullopt;
    auto fixed = fixed_part(*bytes);
    if (!fixed) return std::nullopt;
    const auto name_and_extra =
        read(offset + LOCAL_HEADER_SIZE, fixed->name_size + fixed->extra_size);
    if (!name_and_extra) return std::nullopt;

    LocalHeader& header = fixed->header;
    header.name = name_and_extra->substr(0, fixed->name_size);
    // extra and the zip64 block are views into name_and_extra, which has to stay alive until
    // resolve_sizes has run.
    const std::string_view extra = std::string_view(*name_and_extra).substr(fixed->name_size);
    const auto zip64 = extra_block(extra, ZIP64_EXTRA_ID);
    header.zip64 = zip64.has_value();
    header.unicode_path = extra_block(extra, UNICODE_PATH_EXTRA_ID).has_value();
    resolve_sizes(zip64, header);
    header.data = fixed->data(offset);
    // header is a reference into fixed, so without the move its name would be copied.
    return std::move(header);
}

std::optional<std::uint64_t> local_data_offset(std::string_view fixed, std::uint64_t offset) {
    const auto part = fixed_part(fixed);
    if (!part) return std::nullopt;
    // With the header at 1000, a name of 8 bytes and an extra field of 20, the data begins at 1000
    // + 30 + 8 + 20 = 1058.
    return part->data(offset);
}

}  // namespace larkspur::game::zip
