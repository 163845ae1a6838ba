/*
 * Pairs entries with manifest files in two passes: one over the entries by index, which fills in
 * the hashes and marks each manifest file it meets, then one over the marks, which finds files
 * left without an entry. The returned pointers lead into `manifest.files`, so the manifest must
 * outlive them unchanged.
 */
#include "game/extract/signed_files.hpp"

#include <string>

#include "game/extract/entry_names.hpp"
#include "game/extract/zip_archive.hpp"

namespace larkspur::game::extraction {

std::expected<std::vector<const platform::Sha256Digest*>, UnpackFailure> signed_files(
    zip_t* archive, const ArchiveSource& source, const ReleaseManifest& manifest) {
    EntryNames names(archive, source.directory ? &source.directory->names_with_nul : nullptr);
    const auto count = static_cast<std::uint64_t>(zip_get_num_entries(archive, 0));
    std::vector<const platform::Sha256Digest*> hashes(count, nullptr);
    std::vector<bool> found(manifest.files.size(), false);
    for (std::uint64_t index = 0; index < count; ++index) {
        const auto named = names.name_and_path(index);
        // A refused name keeps its null hash and marks nothing, so a manifest file held only under
        // such a name is reported by the last loop.
        if (!named) continue;
        const std::string& path = names.path();
        if (path.ends_with('/')) continue;
        const std::string name(*named);
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive, index, 0, &stat) != 0)
            return std::unexpected(libzip_failure(archive));
        const auto mode = names.mode(index);
        if (!mode) return std::unexpected(libzip_failure(archive));
        const ManifestFile* listed = manifest.find(normal_path(path));
        if (listed == nullptr || EntryNames::is_symbolic_link(*mode))
            return source_fault("entry " + name + ": not in the release's signed manifest");
        if ((stat.valid & ZIP_STAT_SIZE) == 0 || stat.size != listed->size ||
            EntryNames::is_executable(*mode) != listed->executable) {
            return source_fault("entry " + name +
                                ": not the size or execute bit the release's signed manifest "
                                "lists");
        }
        // The subtraction needs `find` to return a pointer into `manifest.files`: the third file's
        // gives 2. Two entries of one path mark the same slot and share its hash.
        found[static_cast<std::size_t>(listed - manifest.files.data())] = true;
        hashes[index] = &listed->sha256;
    }
    for (std::size_t i = 0; i < found.size(); ++i) {
        if (!found[i]) {
            return source_fault("the archive has no entry for " + manifest.files[i].path +
                                ", which the release's signed manifest lists");
        }
    }
    return hashes;
}

}  // namespace larkspur::game::extraction
