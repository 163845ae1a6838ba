#pragma once

// Extraction from the stream: as the archive's bytes reach the partial file,
// its entries are unpacked in the order of their local headers, so that most
// of the work is done when the last byte arrives. The central directory,
// which comes last, is the authority: extract_release takes only what it
// confirms (see extract.hpp).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "game/extract/growing_file.hpp"
#include "game/release/manifest.hpp"

namespace larkspur::game::extraction {

// An entry unpacked from the stream, as its local header (and its data
// descriptor, where its sizes come after its data) gave it.
struct StreamedEntry {
    std::uint64_t local_header = 0;
    std::string name{};  // the stored bytes
    std::string path{};  // below the target, as it was written ('/'-separated)
    bool folder = false;
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t size = 0;
};

// The first entries of the archive, each written whole, in order: the
// stream's extraction stops at the first entry it cannot take as it comes
// (one whose sizes come after data that is stored, an unsafe name, a name
// that clashes with an earlier one's, a method it does not inflate, a
// failure) and leaves it and all after it to the extraction from the whole
// archive.
struct Streamed {
    // Whether the download opened its file and the target was replaced.
    bool started = false;
    std::vector<StreamedEntry> entries{};
    // The entry after them when the extraction stopped within it, after it
    // had made folders or a file for it (its name and where: only as its
    // local header gives them).
    std::optional<StreamedEntry> unfinished{};
};

// Blocking. Once the download has opened `partial` (nothing at all when it
// ends first), replaces `target` with an empty folder, then unpacks the
// entries of the archive that grows there as `growing` tells, until the
// local entries end, one it cannot take, the download ends (what is left
// is on disk by then, and unpacked faster from the whole archive), or
// `stop`. Files are written without their execute bits, which only the
// central directory gives; nothing is written past a size an entry declares,
// and each must fit in the room the disk has beside what the download still
// needs. With a signed release's `manifest`, an entry it does not list as
// the entry gives it, or whose bytes are not the ones it lists, ends the
// stream there (the whole archive's extraction then refuses the archive).
Streamed extract_stream(const std::filesystem::path& partial, GrowingFile& growing,
                        const std::filesystem::path& target, std::stop_token stop,
                        const ReleaseManifest* manifest = nullptr);

}  // namespace larkspur::game::extraction
