#pragma once

// What unpacking takes on the disk, counted before anything is written:
// files in whole blocks, and every folder the entries' paths name or imply,
// a block and an inode each. Nothing is ever written past a declared size,
// so this also bounds what a hostile archive can take.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <zip.h>

#include "game/disk_space.hpp"
#include "game/extract/unpack.hpp"

namespace larkspur::game::extraction {

// `size` bytes of a file in the whole blocks they take (saturating).
std::uint64_t in_blocks(std::uint64_t size);

// Both together (saturating: a hostile archive's sizes add up to no less).
DiskUse operator+(const DiskUse& a, const DiskUse& b);

// The folders that `path` names or implies ('/' or '\\' separates; a
// folder's own path ends with one) and `before` does not: those after where
// the two part. Summed over paths in an order where every folder's paths
// come together (sorted, or a walk of their tree), this counts each folder
// once; in any other order, more often, never less.
std::uint64_t folders_beyond(std::string_view before, std::string_view path);

// What the entries from `first` on take (those before it are unpacked
// already): each file's declared size in whole blocks and an inode, and each
// folder they name or imply that none before `first` does, a block and an
// inode. An entry that `reused` names counts as the copy it is made as,
// unless the tree makes `clones` of reused files and the file was found
// settled (a clone takes next to nothing): then only its folders count.
std::expected<DiskUse, UnpackFailure> unpacked_use(zip_t* archive, std::uint64_t first,
                                                   std::uint64_t count, const ReusedFiles& reused,
                                                   bool clones);

}  // namespace larkspur::game::extraction
