#include "game/patch/unchanged_files.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include <libdeflate.h>

#include "platform/file.hpp"
#include "platform/sha256.hpp"

namespace larkspur::game::patch {
namespace {

constexpr std::size_t READ_SIZE = 1024 * 1024;

// The file's identity, when it has `size` bytes whose CRC-32 is `crc` (and,
// for a file a signed manifest lists, whose SHA-256 is the one it lists:
// CRC-32 is no proof against a file made to match), read to the end, and
// nothing wrote it while it was read. Bytes read are added to `read`.
std::optional<platform::FileIdentity> holds(const std::filesystem::path& root,
                                            const extraction::FileEntry& entry,
                                            unsigned char* buffer, const std::stop_token& stop,
                                            std::uint64_t& read) {
    auto file = platform::InputFile::open_below(root, entry.path);
    if (!file || file->size() != entry.size) return std::nullopt;
    const auto before = file->identity();
    if (!before) return std::nullopt;
    std::uint32_t crc = 0;
    std::optional<platform::Sha256> sha256;
    if (entry.sha256) sha256.emplace();
    std::uint64_t total = 0;
    for (;;) {
        if (stop.stop_requested()) return std::nullopt;
        auto got = file->read({buffer, READ_SIZE});
        if (!got) return std::nullopt;
        if (*got == 0) break;
        crc = libdeflate_crc32(crc, buffer, *got);
        if (sha256) sha256->update({buffer, *got});
        total += *got;
        read += *got;
        // A file that grows as it is read is not the one that was sized.
        if (total > entry.size) return std::nullopt;
    }
    if (total != entry.size || crc != entry.crc) return std::nullopt;
    if (sha256 && sha256->finish() != *entry.sha256) return std::nullopt;
    const auto after = file->identity();
    if (!after || !after->same_as(*before)) return std::nullopt;
    return *before;
}

}  // namespace

UnchangedFiles find_unchanged_files(
    const std::filesystem::path& installed,
    const std::vector<std::optional<extraction::FileEntry>>& entries, std::stop_token stop) {
    std::vector<std::optional<platform::FileIdentity>> unchanged(entries.size());
    std::atomic<std::size_t> next{0};
    std::atomic<std::uint64_t> bytes_read{0};
    const auto hash = [&] {
        auto buffer = std::make_unique_for_overwrite<unsigned char[]>(READ_SIZE);
        std::uint64_t read = 0;
        for (std::size_t index = next++; index < entries.size(); index = next++) {
            if (stop.stop_requested()) break;
            const auto& entry = entries[index];
            // Each thread writes only the flags of the entries it took.
            if (entry) unchanged[index] = holds(installed, *entry, buffer.get(), stop, read);
        }
        bytes_read += read;
    };
    {
        std::vector<std::jthread> helpers;
        try {
            for (unsigned i = 1; i < HASH_THREADS; ++i)
                helpers.emplace_back(hash);
        } catch (const std::system_error&) {
            // No thread to spare: this one reads them all.
        }
        hash();
    }

    UnchangedFiles found{{installed, {}}, bytes_read.load()};
    for (std::size_t index = 0; index < entries.size(); ++index) {
        if (unchanged[index])
            found.files.files.emplace(
                index, extraction::ReusedFile{entries[index]->path, *unchanged[index]});
    }
    return found;
}

}  // namespace larkspur::game::patch
