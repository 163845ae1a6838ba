#pragma once

// Our own reader of the ZIP format's structures: the constants and the
// little-endian fields here, the local file header (zip/local_header) and the
// central directory (zip/central_directory). Its two fronts share them: the
// stream's extraction walks the local headers as the archive arrives, and the
// fast path seeks to an entry's local header from the central directory.
//
// libzip still opens every archive, whole or in a patch's pieces, and is the
// authority on its entries: their count, and by index the name (raw or as
// text), sizes, CRC, method, encryption and external attributes (the Unix
// mode) that extraction goes by. It reads every entry the fast path does
// not take, decoding it or saying what is wrong: other methods, encryption,
// an entry whose local header cannot be read here, data that is not what
// the entry declares, and every entry of an archive whose central directory
// cannot be read here. What is read here is only what libzip does not tell: the
// names with their NUL bytes, where each local header is, and the local
// headers themselves.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace larkspur::game::zip {

// The bytes of the archive from `offset` on, exactly `size` of them; nothing
// when they cannot all be read.
using ReadAt = std::function<std::optional<std::string>(std::uint64_t offset, std::uint64_t size)>;

inline constexpr std::string_view LOCAL_HEADER_SIGNATURE{"PK\x03\x04", 4};
inline constexpr std::string_view DESCRIPTOR_SIGNATURE{"PK\x07\x08", 4};
inline constexpr std::string_view CENTRAL_HEADER_SIGNATURE{"PK\x01\x02", 4};
inline constexpr std::string_view ZIP64_END_RECORD_SIGNATURE{"PK\x06\x06", 4};
inline constexpr std::string_view ZIP64_LOCATOR_SIGNATURE{"PK\x06\x07", 4};
inline constexpr std::string_view END_RECORD_SIGNATURE{"PK\x05\x06", 4};

// The fixed parts of the records, before their names, extra fields and comments.
inline constexpr std::size_t LOCAL_HEADER_SIZE = 30;
inline constexpr std::size_t CENTRAL_HEADER_SIZE = 46;
inline constexpr std::uint64_t ZIP64_END_RECORD_SIZE = 56;
inline constexpr std::uint64_t ZIP64_LOCATOR_SIZE = 20;
inline constexpr std::uint64_t END_RECORD_SIZE = 22;
inline constexpr std::uint64_t MAX_ARCHIVE_COMMENT_SIZE = 0xFFFF;

// General purpose flag bits.
inline constexpr std::uint16_t ENCRYPTED_FLAG = 1U << 0;
// The sizes and CRC come in a data descriptor after the data.
inline constexpr std::uint16_t DESCRIPTOR_FLAG = 1U << 3;

inline constexpr std::uint16_t METHOD_STORE = 0;
inline constexpr std::uint16_t METHOD_DEFLATE = 8;

// A field holding its largest value has overflowed: the real one is in the
// ZIP64 extra field (or the ZIP64 end record).
inline constexpr std::uint64_t ZIP64_MARK_16 = 0xFFFF;
inline constexpr std::uint64_t ZIP64_MARK_32 = 0xFFFFFFFF;

// Extra field block ids.
inline constexpr std::uint16_t ZIP64_EXTRA_ID = 0x0001;
inline constexpr std::uint16_t UNICODE_PATH_EXTRA_ID = 0x7075;

// The unsigned little-endian field of `width` bytes at `at`, which the
// caller has checked lies within `bytes`.
inline std::uint64_t little_endian(std::string_view bytes, std::size_t at, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = width; i-- > 0;)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

inline std::uint16_t le16(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint16_t>(little_endian(bytes, at, 2));
}
inline std::uint32_t le32(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint32_t>(little_endian(bytes, at, 4));
}
inline std::uint64_t le64(std::string_view bytes, std::size_t at) {
    return little_endian(bytes, at, 8);
}

// The data of the extra field's block of `id`, when there is one before
// the field stops making sense (a block running past its end).
inline std::optional<std::string_view> extra_block(std::string_view extra, std::uint16_t id) {
    while (extra.size() >= 4) {
        const std::uint16_t block_id = le16(extra, 0);
        const std::size_t size = le16(extra, 2);
        if (extra.size() - 4 < size) return std::nullopt;
        if (block_id == id) return extra.substr(4, size);
        extra.remove_prefix(4 + size);
    }
    return std::nullopt;
}

}  // namespace larkspur::game::zip
