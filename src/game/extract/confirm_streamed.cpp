/*
 * Checks the entries unpacked while the archive was arriving against its central directory and
 * returns how many there are. Streamed entry i must match directory entry i in name, path, local
 * header offset, method, checksum and sizes, so unpacking can go on at the returned index. A
 * mismatch, a stop request or a failure gives nullopt, upon which extract_release empties the
 * target and starts at entry 0.
 */
#include <string>
#include <unordered_map>
#include <vector>

#include "game/extract/entry_names.hpp"
#include "game/extract/name_clashes.hpp"
#include "game/extract/unpack.hpp"
#include "platform/output_tree.hpp"

namespace larkspur::game::extraction {

std::optional<std::uint64_t> confirm_streamed(zip_t* archive, const ArchiveSource& source,
                                              const Streamed& streamed,
                                              const std::filesystem::path& target,
                                              const std::stop_token& stop) {
    const auto count = static_cast<std::uint64_t>(zip_get_num_entries(archive, 0));
    if (!source.directory || streamed.entries.size() > count) return std::nullopt;
    // An archive refused for its names keeps nothing of the stream either.
    if (!refuse_name_clashes(archive, source)) return std::nullopt;
    EntryNames names(archive, &source.directory->names_with_nul);
    // The last entry of each file, which decides its execute bits.
    std::unordered_map<std::string, std::uint64_t> last_of;
    std::vector<bool> executable(streamed.entries.size(), false);
    for (std::uint64_t index = 0; index < streamed.entries.size(); ++index) {
        if (stop.stop_requested()) return std::nullopt;
        const auto& entry = streamed.entries[index];
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive, index, 0, &stat) != 0 || !is_plain(stat)) return std::nullopt;
        // Has to run before names.path() is compared, which gives the path of the latest call.
        const auto named = names.name_and_path(index);
        const auto mode = names.mode(index);
        if (!named || *named != entry.name || names.path() != entry.path || !mode ||
            EntryNames::is_symbolic_link(*mode) ||
            source.directory->local_headers[index] != entry.local_header ||
            stat.comp_method != entry.method || stat.crc != entry.crc ||
            stat.comp_size != entry.compressed_size || stat.size != entry.size)
            return std::nullopt;
        if (entry.folder) continue;
        executable[index] = EntryNames::is_executable(*mode);
        // A later entry for the same file replaces the index: if entries 3 and 7 unpack to one
        // file, only the mode of 7 counts.
        last_of[platform::same_file_key(normal_path(entry.path))] = index;
    }
    // What the stream left of the entry it stopped in is what unpacking
    // that entry replaces, when it has the same name.
    if (const auto& unfinished = streamed.unfinished) {
        const auto index = streamed.entries.size();
        // The end is tested first, as no entry stands at index == count.
        if (index == count || source.directory->local_headers[index] != unfinished->local_header)
            return std::nullopt;
        const auto named = names.name_and_path(index);
        if (!named || *named != unfinished->name || names.path() != unfinished->path)
            return std::nullopt;
    }
    auto tree = platform::OutputTree::open(target);
    if (!tree) return std::nullopt;
    // Execute bits wait until here because a ZIP file keeps the Unix mode in the central
    // directory, not in the local header in front of an entry's data.
    for (const auto& [key, index] : last_of) {
        if (executable[index] && !tree->make_executable(normal_path(streamed.entries[index].path)))
            return std::nullopt;
    }
    return streamed.entries.size();
}

}  // namespace larkspur::game::extraction
