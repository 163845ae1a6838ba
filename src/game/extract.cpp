#include "game/extract.hpp"

#include <utility>

#include <zip.h>

#include "game/extract/stream.hpp"
#include "game/extract/unpack.hpp"
#include "game/extract/zip_archive.hpp"
#include "game/staging.hpp"
#include "platform/shutdown.hpp"

namespace larkspur::game {

std::expected<void, UnpackFailure> extract_release(const std::filesystem::path& archive,
                                                   const std::filesystem::path& target,
                                                   Channel& progress, std::stop_token stop,
                                                   const ReleaseManifest* manifest) {
    using namespace extraction;
    // The target goes first: a damaged archive still leaves an empty one.
    if (auto replaced = Staging(target, stop).make_fresh(); !replaced)
        return system_fault(std::move(replaced.error()));
    auto opened = open_archive(archive);
    if (!opened) return std::unexpected(std::move(opened.error()));
    zip_t* const zip = opened->archive.get();
    const auto source = ArchiveSource::of(*opened->bytes, zip);
    if (auto unpacked = unpack_archive(zip, source, target, progress, stop, manifest); !unpacked)
        return unpacked;
    if (zip_close(zip) != 0) return std::unexpected(libzip_failure(zip));
    (void)opened->archive.release();  // closed
    return {};
}

std::expected<void, UnpackFailure> extract_release(const std::filesystem::path& archive,
                                                   const std::filesystem::path& target,
                                                   Channel& progress, std::stop_token stop,
                                                   const extraction::Streamed& streamed,
                                                   const ReleaseManifest* manifest) {
    using namespace extraction;
    // Opening a large archive reads its whole central directory: a close that
    // came while the download ended does not wait for it.
    if (stop.stop_requested()) return system_fault(std::string(platform::SHUTTING_DOWN_TEXT));
    auto opened = open_archive(archive);
    if (!opened) return std::unexpected(std::move(opened.error()));
    zip_t* const zip = opened->archive.get();
    const auto source = ArchiveSource::of(*opened->bytes, zip);
    auto first = confirm_streamed(zip, source, streamed, target, stop);
    if (!first || *first == 0) {
        // Nothing of what came from the stream stays: the archive is
        // unpacked as if it had not been.
        if (auto replaced = Staging(target, stop).make_fresh(); !replaced)
            return system_fault(std::move(replaced.error()));
        first = 0;
    }
    if (auto unpacked = unpack_archive(zip, source, target, progress, stop, manifest, {}, *first);
        !unpacked)
        return unpacked;
    if (zip_close(zip) != 0) return std::unexpected(libzip_failure(zip));
    (void)opened->archive.release();  // closed
    return {};
}

}  // namespace larkspur::game
