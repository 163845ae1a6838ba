#pragma once

// Unpacking a downloaded release archive (a ZIP file) into the game folder.

#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "game/channel.hpp"
#include "game/extract/failure.hpp"
#include "game/release/manifest.hpp"

namespace larkspur::game {

// Blocking. Replaces whatever is at `target` with a new, empty folder and
// unpacks every entry of the archive into it, in archive order. Folders are
// made as needed; entries that are Unix symbolic links are skipped; files get
// the extraction time and default permissions (executable ones stay
// executable). ExtractProgress{index, count} goes out for every 25th entry and
// the last, before that entry is written.
//
// Stops at the first failure, leaving the entries before it written: the text
// of the OS or of libzip, or "unsafe path in archive: <stored name>", and
// whether the archive or the system is at fault (see extract/failure.hpp). A damaged
// archive fails before any entry is written, and so does one whose entries do
// not fit on the disk (not_enough_space_text, see disk_space.hpp), and one
// with two names that only Windows takes for one (the later is named unsafe,
// see extract/name_clashes.hpp). Once `stop` is triggered it
// stops before the next entry (or the next piece of a large one) and fails.
//
// With a signed release's `manifest`, the archive holds exactly the files it
// lists, as it lists them, or nothing is written (see extract/signed_files.hpp),
// and each file whose bytes are not the ones it lists fails as it is written.
std::expected<void, UnpackFailure> extract_release(const std::filesystem::path& archive,
                                                   const std::filesystem::path& target,
                                                   Channel& progress, std::stop_token stop = {},
                                                   const ReleaseManifest* manifest = nullptr);

namespace extraction {
struct Streamed;
}

// The same after the entries in `streamed` were unpacked into `target` as
// the archive arrived (extraction::extract_stream): the central directory
// confirms them or the target is emptied and everything unpacked anew, so
// that the outcome is exactly the one above; only the entries not yet done
// are unpacked: progress goes out for the first entry, then on from the
// first of them. The target is not replaced first.
std::expected<void, UnpackFailure> extract_release(const std::filesystem::path& archive,
                                                   const std::filesystem::path& target,
                                                   Channel& progress, std::stop_token stop,
                                                   const extraction::Streamed& streamed,
                                                   const ReleaseManifest* manifest = nullptr);

// Whether an entry's stored name stays inside the folder it is unpacked into
// and names a file or folder that Windows can hold as it is, on every system
// alike: '/' and '\\' both separate, and the name has no NUL byte, no colon
// (drives, streams), no UNC or device prefix, no leading separator, no ".."
// that climbs above the top, no component that ends in a dot or a space, and
// no component that Windows takes for a device (CON, PRN, AUX, NUL, COM1-9
// and LPT1-9, with ¹ ² ³ too, in any case, with or without an extension).
// "." and empty components count for nothing. Nothing else is refused here;
// names that are one file only to Windows (differing in case) are refused
// by the extraction too (extract/name_clashes.hpp).
bool is_safe_entry_name(std::string_view name);

}  // namespace larkspur::game
