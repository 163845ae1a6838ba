#pragma once

// A signed release's archive held against its manifest before anything of
// it is written: every entry that is not a folder must be a file the
// manifest lists, with the size and execute bit it lists, and every file it
// lists must be there. Each file's bytes are then checked against the
// manifest's SHA-256 as they are written (FileWriter).

#include <cstdint>
#include <expected>
#include <vector>

#include <zip.h>

#include "game/extract/failure.hpp"
#include "game/extract/unpack.hpp"
#include "game/release/manifest.hpp"

namespace larkspur::game::extraction {

// The SHA-256 each entry's bytes must have, by index (none for a folder, or
// for an entry whose name the name rule refuses, which the extraction
// refuses as it comes to it). Fails for the archive with the first entry,
// by index, that the manifest does not list as the archive gives it, or
// the first file it lists that no entry holds.
std::expected<std::vector<const platform::Sha256Digest*>, UnpackFailure> signed_files(
    zip_t* archive, const ArchiveSource& source, const ReleaseManifest& manifest);

}  // namespace larkspur::game::extraction
