#pragma once

// The release archive as far as the pieces file holds it: reads at the
// archive's own offsets, from the stretches that were fetched, and libzip
// opened on it. A read that reaches a stretch that was not fetched fails,
// so nothing is ever taken from bytes that are not the archive's.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <zip.h>

#include "game/extract/inflate.hpp"
#include "game/extract/zip_archive.hpp"
#include "game/patch/plan.hpp"
#include "platform/file.hpp"

namespace larkspur::game::patch {

class ArchiveView : public extraction::StoredBytes {
public:
    // `segments` from patch::segments for the pieces file at `pieces`.
    static std::expected<ArchiveView, std::string> open(const std::filesystem::path& pieces,
                                                        std::uint64_t archive_size,
                                                        std::vector<Segment> segments);

    std::uint64_t size() const override { return size_; }

    // As many bytes at `offset` as the fetched stretches hold in a row, up
    // to the span's size: 0 in a stretch that was not fetched; nothing on a
    // read failure.
    std::optional<std::size_t> read_at(std::uint64_t offset,
                                       std::span<unsigned char> bytes) const override;

    // libzip on the view. The view must outlive the archive, and must not
    // move while it is open.
    std::expected<extraction::ArchiveHandle, std::string> open_zip();

private:
    ArchiveView(platform::InputFile pieces, std::uint64_t size, std::vector<Segment> segments)
        : pieces_(std::move(pieces)), size_(size), segments_(std::move(segments)) {}

    static zip_int64_t callback(void* state, void* data, zip_uint64_t length,
                                zip_source_cmd_t command);

    platform::InputFile pieces_;
    std::uint64_t size_;
    std::vector<Segment> segments_;
    // What libzip's source reads next.
    std::uint64_t position_ = 0;
    zip_error_t error_{};
};

}  // namespace larkspur::game::patch
