#include "game/extract/disk_use.hpp"

#include <algorithm>
#include <vector>

#include "game/extract/zip_archive.hpp"

namespace larkspur::game::extraction {
namespace {

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
    return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

std::uint64_t saturating_blocks(std::uint64_t blocks) {
    return blocks > UINT64_MAX / DISK_BLOCK ? UINT64_MAX : blocks * DISK_BLOCK;
}

// How many folders the paths name or imply. Sorted, the paths of each
// folder come together: a folder is a run of bytes ending with a separator,
// the start of all its paths.
std::uint64_t distinct_folders(std::vector<std::string_view> paths) {
    if (!std::ranges::is_sorted(paths)) std::ranges::sort(paths);
    std::uint64_t folders = 0;
    std::string_view before;
    for (const auto path : paths) {
        folders += folders_beyond(before, path);
        before = path;
    }
    return folders;
}

}  // namespace

std::uint64_t in_blocks(std::uint64_t size) {
    return saturating_blocks(size / DISK_BLOCK + (size % DISK_BLOCK != 0 ? 1 : 0));
}

DiskUse operator+(const DiskUse& a, const DiskUse& b) {
    return {saturating_sum(a.bytes, b.bytes), saturating_sum(a.files, b.files)};
}

std::uint64_t folders_beyond(std::string_view before, std::string_view path) {
    const auto parted = std::ranges::mismatch(before, path).in2;
    return static_cast<std::uint64_t>(std::count_if(parted, path.end(), is_separator));
}

std::expected<DiskUse, UnpackFailure> unpacked_use(zip_t* archive, std::uint64_t first,
                                                   std::uint64_t count, const ReusedFiles& reused,
                                                   bool clones) {
    DiskUse use;
    std::vector<std::string_view> names;
    names.reserve(count);
    for (std::uint64_t index = 0; index < count; ++index) {
        // Valid while the archive is open, unlike a name zip_stat gives.
        const char* stored = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
        const std::string_view name = stored != nullptr ? stored : "";
        names.push_back(name);
        // Should a file found settled have changed since, its copy fails
        // as it writes when it does not fit.
        const auto found = reused.files.find(index);
        const bool cloned = clones && found != reused.files.end() && found->second.identity.settled;
        const bool left_out = reused.left_out && found != reused.files.end();
        if (index < first || cloned || left_out || (!name.empty() && is_separator(name.back())))
            continue;
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive, index, ZIP_FL_ENC_RAW, &stat) != 0)
            return std::unexpected(libzip_failure(archive));
        const std::uint64_t size = (stat.valid & ZIP_STAT_SIZE) != 0 ? stat.size : 0;
        use = use + DiskUse{in_blocks(size), 1};
    }
    // The folders of the entries before `first` are made already.
    std::vector<std::string_view> done(
        names.begin(), names.begin() + static_cast<std::ptrdiff_t>(std::min(first, count)));
    const std::uint64_t folders = distinct_folders(std::move(names)) - distinct_folders(done);
    return use + DiskUse{saturating_blocks(folders), folders};
}

}  // namespace larkspur::game::extraction
