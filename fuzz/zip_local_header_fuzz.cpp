// Arbitrary bytes as the local headers the stream's extraction walks as the
// archive arrives: none may crash, and each header read must end within the
// bytes, where the fast path's reading of its fixed part says its data begins.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "game/zip/local_header.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace larkspur::game;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const zip::ReadAt read = [text](std::uint64_t offset,
                                    std::uint64_t length) -> std::optional<std::string> {
        if (offset > text.size() || length > text.size() - offset) return std::nullopt;
        return std::string(text.substr(offset, length));
    };
    // One header after another, as the stream takes them when each has its
    // sizes in front of its data.
    std::uint64_t at = 0;
    while (const auto header = zip::read_local_header(read, at)) {
        if (header->data > text.size() || header->data < at + zip::LOCAL_HEADER_SIZE ||
            zip::local_data_offset(text.substr(at, zip::LOCAL_HEADER_SIZE), at) != header->data)
            __builtin_trap();
        if (!header->sizes_known || header->compressed_size > text.size() - header->data) break;
        at = header->data + header->compressed_size;
    }
    return 0;
}
