// Arbitrary bytes as what a patch reads from outside: a journal left in
// `downloads`, a Content-Range value, the end of an archive. None may crash;
// a journal that reads must round-trip and describe a pieces file that lies
// inside the archive; the directory found must lie inside the bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "game/patch/plan.hpp"
#include "game/zip/central_directory.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace larkspur::game;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (const auto journal = patch::parse_journal(text)) {
        if (patch::parse_journal(patch::to_json(*journal)) != journal) __builtin_trap();
        for (const auto& segment : patch::segments(*journal, journal->pieces_size())) {
            if (segment.bytes.end > journal->archive_size ||
                segment.at + segment.bytes.size() > journal->pieces_size())
                __builtin_trap();
        }
    }
    if (const auto range = patch::parse_content_range(text)) {
        if (range->part &&
            (range->part->start >= range->part->end || range->part->end > range->total))
            __builtin_trap();
    }

    const zip::ReadAt read = [text](std::uint64_t offset,
                                    std::uint64_t length) -> std::optional<std::string> {
        if (offset > text.size() || length > text.size() - offset) return std::nullopt;
        return std::string(text.substr(offset, length));
    };
    const auto location =
        zip::locate_directory(read, text.size(), [](const auto&) { return true; });
    if (location) {
        if (location->offset > text.size() || location->size > text.size() - location->offset)
            __builtin_trap();
        static_cast<void>(zip::read_central_entries(text.substr(location->offset, location->size),
                                                    location->entries));
    }
    return 0;
}
