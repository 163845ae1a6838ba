#pragma once

// The local file header in front of each entry's data: what the stream's
// extraction takes an entry by, and where the fast path finds its data.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "game/zip/format.hpp"

namespace larkspur::game::zip {

struct LocalHeader {
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    // From the ZIP64 extra block where the header's own have overflowed.
    std::uint64_t compressed_size = 0;
    std::uint64_t size = 0;
    // False when a size has overflowed and no ZIP64 block gives it: only a
    // data descriptor can tell the sizes then.
    bool sizes_known = true;
    // A ZIP64 extra block is there: a data descriptor's sizes are 8 bytes wide.
    bool zip64 = false;
    // A Unicode path block is there: readers may name the entry by it.
    bool unicode_path = false;
    std::string name;        // the stored bytes
    std::uint64_t data = 0;  // where the entry's data begins

    bool encrypted() const { return (flags & ENCRYPTED_FLAG) != 0; }
    bool has_descriptor() const { return (flags & DESCRIPTOR_FLAG) != 0; }
};

// The local header at `offset`, its name and extra field included; nothing
// when its bytes cannot all be read or it is no local header.
std::optional<LocalHeader> read_local_header(const ReadAt& read, std::uint64_t offset);

// Where the data of the entry whose local header is at `offset` begins,
// from the header's fixed part (`fixed`, LOCAL_HEADER_SIZE bytes); nothing
// when it is no local header.
std::optional<std::uint64_t> local_data_offset(std::string_view fixed, std::uint64_t offset);

}  // namespace larkspur::game::zip
