/*
 * Presents a partly fetched release archive to libzip as if it were whole. An archive offset is
 * looked up among the sorted stretches and turned into a place in the pieces file; libzip's source
 * callback reads through that lookup and keeps its position and its last error in the view itself.
 * The view has to stand at its final address before `open_zip`, because the libzip source is given
 * a plain pointer to it.
 */
#include "game/patch/archive_view.hpp"

#include <algorithm>

namespace larkspur::game::patch {

std::expected<ArchiveView, std::string> ArchiveView::open(const std::filesystem::path& pieces,
                                                          std::uint64_t archive_size,
                                                          std::vector<Segment> segments) {
    auto file = platform::InputFile::open(pieces);
    if (!file) return std::unexpected(std::move(file.error()));
    return ArchiveView(std::move(*file), archive_size, std::move(segments));
}

std::optional<std::size_t> ArchiveView::read_at(std::uint64_t offset,
                                                std::span<unsigned char> bytes) const {
    std::size_t done = 0;
    // Stretches are sorted; the one that holds `offset` is the last that
    // begins at or before it.
    auto segment = std::ranges::upper_bound(segments_, offset, {},
                                            [](const Segment& s) { return s.bytes.start; });
    // When `offset` lies before the first stretch, `upper_bound` gives `begin()`, the loop never
    // runs and the answer is 0 bytes.
    while (done < bytes.size() && segment != segments_.begin()) {
        const Segment& holding = *std::prev(segment);
        const std::uint64_t at = offset + done;
        // The stretch found may end before `at`, or the next one may begin beyond it; in such a
        // gap the read stops with what it has.
        if (at < holding.bytes.start || at >= holding.bytes.end) break;
        const std::size_t wanted =
            std::min<std::uint64_t>(bytes.size() - done, holding.bytes.end - at);
        // A stretch of archive bytes 500 to 600 kept at place 40 serves offset 530 from place 40 +
        // 30 = 70, and at most 70 bytes of it.
        auto got =
            pieces_.read_at(holding.at + (at - holding.bytes.start), bytes.subspan(done, wanted));
        if (!got) return std::nullopt;
        // A pieces file shorter than its stretches promise ends the read here; without this the
        // loop would ask for the same place forever.
        if (*got == 0) break;
        done += *got;
        if (*got == wanted) ++segment;
    }
    return done;
}

// `state` is the view passed in `open_zip`. On -1 libzip asks for the reason with
// ZIP_SOURCE_ERROR, so a failing command leaves it in `error_` first.
zip_int64_t ArchiveView::callback(void* state, void* data, zip_uint64_t length,
                                  zip_source_cmd_t command) {
    auto& view = *static_cast<ArchiveView*>(state);
    switch (command) {
        case ZIP_SOURCE_OPEN:
            view.position_ = 0;
            return 0;
        case ZIP_SOURCE_READ: {
            if (view.position_ >= view.size_) return 0;
            const std::size_t wanted = std::min<std::uint64_t>(length, view.size_ - view.position_);
            const auto got =
                view.read_at(view.position_, {static_cast<unsigned char*>(data), wanted});
            // Returning 0 would tell libzip that the archive ends here. Before `size_` it means a
            // stretch that was not fetched, so it becomes a read error.
            if (!got || *got == 0) {
                zip_error_set(&view.error_, ZIP_ER_READ, EIO);
                return -1;
            }
            view.position_ += *got;
            return static_cast<zip_int64_t>(*got);
        }
        case ZIP_SOURCE_CLOSE:
            return 0;
        case ZIP_SOURCE_STAT: {
            auto* stat = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &view.error_);
            if (stat == nullptr) return -1;
            zip_stat_init(stat);
            stat->size = view.size_;
            stat->valid |= ZIP_STAT_SIZE;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&view.error_, data, length);
        case ZIP_SOURCE_FREE:
            return 0;
        case ZIP_SOURCE_SEEK: {
            // Works out the target from the seek's origin and offset, and refuses one outside 0 to
            // `size_` with `error_` set.
            const zip_int64_t to = zip_source_seek_compute_offset(view.position_, view.size_, data,
                                                                  length, &view.error_);
            if (to < 0) return -1;
            view.position_ = static_cast<std::uint64_t>(to);
            return 0;
        }
        case ZIP_SOURCE_TELL:
            return static_cast<zip_int64_t>(view.position_);
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(
                ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                ZIP_SOURCE_SUPPORTS, -1);
        default:
            zip_error_set(&view.error_, ZIP_ER_OPNOTSUPP, 0);
            return -1;
    }
}

std::expected<extraction::ArchiveHandle, std::string> ArchiveView::open_zip() {
    zip_error_init(&error_);
    zip_error_t error;
    zip_error_init(&error);
    // `error` holds failures of creating and opening the source, apart from `error_`, which
    // belongs to the callback.
    zip_source_t* source = zip_source_function_create(&ArchiveView::callback, this, &error);
    if (source == nullptr) {
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        return std::unexpected(std::move(text));
    }
    extraction::ArchiveHandle archive(zip_open_from_source(source, ZIP_RDONLY, &error));
    if (!archive) {
        // Only a successful open hands the source over to the archive; after a failed one it is
        // still ours to free.
        zip_source_free(source);
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        return std::unexpected(std::move(text));
    }
    zip_error_fini(&error);
    return archive;
}

}  // namespace larkspur::game::patch
