#pragma once

// The installed release's inventory: the signed manifest it was installed
// from, kept beside its record ("game.manifest.json"), which says which
// files the release is made of.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "game/folders.hpp"
#include "game/release/manifest.hpp"

namespace larkspur::game {

// The inventory of the release the record names; nothing when there is
// none (a release installed without a manifest), it cannot be read, or it
// is another release's (a commit cut short between the two).
std::optional<ReleaseManifest> read_inventory(const GameFolders& folders);

// The paths of the inventory's files that `game` no longer holds as it
// lists them: missing, not a file, or of another size; one look at each
// file's metadata, no read (a file damaged within its size is found by the
// next update, which hashes what it reuses).
std::vector<std::string> damaged_files(const std::filesystem::path& game,
                                       const ReleaseManifest& inventory);

}  // namespace larkspur::game
