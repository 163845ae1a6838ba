#pragma once

// Names that differ and that Windows takes for one file or folder all the
// same: its file systems compare names by their upper case (NTFS by its
// upcase table, one UTF-16 unit for another). A release holding
// "Data/a.pak" and "data/A.pak" cannot be unpacked there without one
// replacing the other, nor "Data/x" and "data/y" without one folder for
// both; it is refused on every system alike, as a fault of the archive.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <zip.h>

#include "game/extract/failure.hpp"
#include "game/extract/unpack.hpp"

namespace larkspur::game::extraction {

// `name` as Windows compares it: every code point of the Basic Multilingual
// Plane by its simple upper case (text::simple_upper_case); those beyond it
// are two UTF-16 units without case, and stay. Bytes that are not UTF-8 count
// as U+FFFD: names of one key are told apart by their bytes. Windows' own
// table (as Wine has it) leaves out the 27 letters whose capital lowercases
// to another letter (µ ı ſ ς ǅ ...); an older volume's table lacks letters
// newer than it: a key that has them all errs on the side of refusing.
std::string windows_name_key(std::string_view name);

// The paths of an archive's entries, one after another, and the files and
// folders they name. It keeps each distinct name once, with 16 bytes and two
// to four slots of 4 bytes: a hostile archive's deepest folders, one letter
// each, take about 15 bytes here for each byte of its directory (which
// libzip holds whole as well).
class NameClashes {
public:
    // Whether `path` ('/' or '\\' separate; "." and ".." resolved as the
    // extraction resolves them) names no file or folder that an earlier
    // path named otherwise with the same key. The same path again does not
    // clash: its later entry replaces the earlier.
    bool add(std::string_view path);

private:
    // A name as the first path gave it, in a folder.
    struct Named {
        std::uint32_t folder;  // the folder's id; the top's is 0
        std::uint32_t key_hash;
        std::uint64_t at : 48;    // where in names_
        std::uint64_t size : 16;  // a ZIP name has at most 65,535 bytes
    };
    enum class Found { added, same, clash };

    // The id of `name` in `folder` (an id is an index in named_ plus one).
    std::pair<std::uint32_t, Found> find_or_add(std::uint32_t folder, std::string_view name);
    std::string_view name_of(const Named& named) const {
        return {names_.data() + named.at, named.size};
    }
    std::size_t first_slot(std::uint32_t folder, std::uint32_t key_hash) const;
    void grow();

    std::string names_;  // each name kept, one after another
    std::vector<Named> named_;
    // Ids by folder and key hash, in open addressing (0: a free slot).
    std::vector<std::uint32_t> slots_;
    std::vector<std::uint32_t> walked_;  // the folders above the current one
};

// The names of the archive's entries as Windows reads them, in order, up to
// the first that the name rule refuses (its own failure comes in its turn):
// "unsafe path in archive: <stored name>" for the first entry whose path
// clashes with an earlier one's, a fault of the archive. A link, which is
// not unpacked, counts with its folders only.
std::expected<void, UnpackFailure> refuse_name_clashes(zip_t* archive, const ArchiveSource& source);

}  // namespace larkspur::game::extraction
