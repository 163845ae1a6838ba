#include "game/extract/stream.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include <zip.h>

#include "game/disk_space.hpp"
#include "game/extract.hpp"
#include "game/extract/disk_use.hpp"
#include "game/extract/entry_names.hpp"
#include "game/extract/inflate.hpp"
#include "game/extract/name_clashes.hpp"
#include "game/extract/output.hpp"
#include "game/extract/unpack.hpp"
#include "game/extract/zip_archive.hpp"
#include "game/staging.hpp"
#include "game/text.hpp"
#include "game/zip/local_header.hpp"
#include "platform/file.hpp"
#include "platform/output_tree.hpp"

namespace larkspur::game::extraction {
namespace {

// Kept free beyond what the download still needs and the entries take.
constexpr std::uint64_t ROOM_TO_SPARE = 64 * 1024 * 1024;
// The inodes kept free with it: about as many as 64 MiB of ext4 has.
constexpr std::uint64_t INODES_TO_SPARE = 4096;

// One pass over the local entries as they arrive.
class StreamUnpacker {
public:
    StreamUnpacker(GrowingBytes& bytes, GrowingFile& growing, platform::OutputTree& tree,
                   const std::filesystem::path& target, std::stop_token stop,
                   const ReleaseManifest* manifest)
        : bytes_(bytes),
          read_(read_at_of(bytes)),
          growing_(growing),
          tree_(tree),
          target_(target),
          writer_(stop),
          stop_(std::move(stop)),
          manifest_(manifest) {}

    Streamed run() {
        Streamed streamed;
        std::uint64_t at = 0;
        // Once the download has ended, what is left is on disk: the whole
        // archive's extraction unpacks it on every processor.
        while (!stop_.stop_requested() && !growing_.ended()) {
            auto entry = next(at);
            if (!entry) break;
            streamed.entries.push_back(std::move(*entry));
        }
        streamed.unfinished = std::move(unfinished_);
        return streamed;
    }

private:
    // The entry whose local header is at `at`, unpacked; `at` moves past it.
    // Nothing when it is not one this pass takes.
    std::optional<StreamedEntry> next(std::uint64_t& at) {
        auto header = zip::read_local_header(read_, at);
        if (!header) return std::nullopt;
        StreamedEntry entry{.local_header = at,
                            .name = std::move(header->name),
                            .method = header->method,
                            .crc = header->crc,
                            .compressed_size = header->compressed_size,
                            .size = header->size};
        const std::uint64_t data = header->data;

        const bool descriptor = header->has_descriptor();
        if (header->encrypted() ||
            (entry.method != zip::METHOD_STORE && entry.method != zip::METHOD_DEFLATE) ||
            !is_safe_entry_name(entry.name))
            return std::nullopt;
        // Where names are text, only a name whose text is plain UTF-8 is
        // the one the central directory will name (libzip may read others
        // as code page 437, or from a Unicode path field).
        if (platform::FILE_NAMES_ARE_TEXT &&
            (text::encode_utf8(text::decode_utf8_lossy(entry.name)) != entry.name ||
             header->unicode_path))
            return std::nullopt;
        if (!descriptor && !header->sizes_known) return std::nullopt;
        if (!names_.add(entry.name)) return std::nullopt;

        entry.path = entry.name;
        std::ranges::replace(entry.path, '\\', '/');
        if (!tree_.check_length(entry.path)) return std::nullopt;
        // The folders it makes: those the entry before it was not in.
        const std::uint64_t folders = folders_beyond(previous_path_, entry.path);
        previous_path_ = entry.path;
        const DiskUse folders_use{folders * DISK_BLOCK, folders};
        if (entry.path.ends_with('/')) {
            if (!fits(folders_use)) return std::nullopt;
            // From here on the entry may leave folders behind.
            unfinished_ = entry;
            // A folder has no data; some tools give it a data descriptor all
            // the same.
            const auto after = descriptor ? described(entry, data, header->zip64) : data;
            if (!after || entry.compressed_size != 0 || !tree_.enter(entry.path))
                return std::nullopt;
            entry.folder = true;
            at = *after;
            unfinished_.reset();
            return entry;
        }
        // Stored data whose size comes after it has no end to be found.
        if (descriptor && entry.method == zip::METHOD_STORE) return std::nullopt;
        const ManifestFile* listed = nullptr;
        if (manifest_ != nullptr) {
            listed = manifest_->find(normal_path(entry.path));
            if (listed == nullptr || (!descriptor && entry.size != listed->size))
                return std::nullopt;
        }
        // An entry whose size comes after its data may take what room there
        // is, and no more: a larger one is left to the whole archive's
        // extraction, which knows its size before it writes.
        std::optional<std::uint64_t> limit;
        if (descriptor)
            limit = room_for_unknown_size(folders_use);
        else if (fits(folders_use + DiskUse{in_blocks(entry.size), 1}))
            limit = entry.size;
        if (!limit) return std::nullopt;
        // From here on the entry may leave folders or a file behind.
        unfinished_ = entry;
        const auto file = write(entry, data, *limit, descriptor, header->zip64, listed);
        if (!file) return std::nullopt;
        at = *file;
        unfinished_.reset();
        return entry;
    }

    // Writes the entry's file; where the next local header is, or nothing
    // when the file did not come out whole.
    std::optional<std::uint64_t> write(StreamedEntry& entry, std::uint64_t data,
                                       std::uint64_t limit, bool descriptor, bool zip64,
                                       const ManifestFile* listed) {
        const std::string& path = entry.path;
        const std::size_t last_separator = path.rfind('/');
        const bool in_root = last_separator == std::string::npos;
        const std::string_view file_name =
            in_root ? std::string_view(path) : std::string_view(path).substr(last_separator + 1);
        if (!tree_.enter(in_root ? std::string_view{}
                                 : std::string_view(path).substr(0, last_separator)))
            return std::nullopt;
        auto file = tree_.create(file_name, false);
        if (!file) return std::nullopt;
        writer_.begin(*file, limit, listed != nullptr ? &listed->sha256 : nullptr);
        const auto next = write_data(entry, data, descriptor, zip64, *file);
        // What a file that did not come out whole took is given back at
        // once: the whole archive's extraction counts the room without it.
        if (!next) static_cast<void>(file->start_over());
        return next;
    }

    // The entry's data into `file`, begun; where the next local header is.
    std::optional<std::uint64_t> write_data(StreamedEntry& entry, std::uint64_t data,
                                            bool descriptor, bool zip64, platform::TreeFile& file) {
        std::uint64_t next = 0;
        if (!descriptor) {
            zip_stat_t stat;
            zip_stat_init(&stat);
            stat.valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD |
                         ZIP_STAT_ENCRYPTION_METHOD;
            stat.size = entry.size;
            stat.comp_size = entry.compressed_size;
            stat.crc = entry.crc;
            stat.comp_method = entry.method == zip::METHOD_STORE ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
            stat.encryption_method = ZIP_EM_NONE;
            if (fast_path_.write(bytes_, data, stat, writer_) != FastPath::Outcome::matches)
                return std::nullopt;
            next = data + entry.compressed_size;
        } else {
            const auto used = fast_path_.inflate_to_end(bytes_, data, writer_);
            if (!used) return std::nullopt;
            const auto after = described(entry, data + *used, zip64);
            if (!after || entry.compressed_size != *used || entry.size != writer_.written().size ||
                entry.crc != writer_.written().crc)
                return std::nullopt;
            next = *after;
        }
        if (!writer_.finish(file, entry.name)) return std::nullopt;
        return next;
    }

    // The sizes and CRC of a data descriptor at `at`; where it ends.
    std::optional<std::uint64_t> described(StreamedEntry& entry, std::uint64_t at, bool zip64) {
        const std::size_t width = zip64 ? 8 : 4;
        const auto bytes = read_(at, 4 + 4 + 2 * width);
        if (!bytes) return std::nullopt;
        // The descriptor's signature is optional.
        const std::size_t skip = bytes->starts_with(zip::DESCRIPTOR_SIGNATURE) ? 4 : 0;
        const auto fields = skip == 0 ? *bytes : read_(at + 4, 4 + 2 * width);
        if (!fields) return std::nullopt;
        entry.crc = zip::le32(*fields, 0);
        entry.compressed_size = zip::little_endian(*fields, 4, width);
        entry.size = zip::little_endian(*fields, 4 + width, width);
        return at + skip + 4 + 2 * width;
    }

    static bool within(const DiskUse& use, const DiskUse& room) {
        return use.bytes <= room.bytes && use.files <= room.files;
    }

    // Whether `use` leaves the download and a margin room on the disk; the
    // room is read again only when what was counted runs out.
    bool fits(const DiskUse& use) {
        if (!within(use, room_)) {
            const auto room = room_beside_download();
            if (!room || !within(use, *room)) return false;
            room_ = *room;
        }
        room_.bytes -= use.bytes;
        room_.files -= use.files;
        return true;
    }

    // The most a file whose size is not known yet may take in bytes, beside
    // its folders' `folders` and one inode.
    std::optional<std::uint64_t> room_for_unknown_size(const DiskUse& folders) {
        // What it takes is read with the room next time.
        room_ = {};
        const auto room = room_beside_download();
        if (!room || !within(folders + DiskUse{0, 1}, *room)) return std::nullopt;
        return room->bytes - folders.bytes;
    }

    // The free space of the target's disk less what the download still
    // needs and a margin, and its free inodes less a margin; nothing when
    // there is none.
    std::optional<DiskUse> room_beside_download() {
        // What the file holds is read before the free space: the download
        // writes on meanwhile, so what it still needs is never counted short.
        const auto total = growing_.expected();
        const std::uint64_t held = growing_.wait_beyond(0, stop_);
        const std::uint64_t still = total && *total > held ? *total - held : 0;
        const auto free = free_space(target_);
        const auto inodes = platform::free_inodes(target_);
        if (!free || !inodes || *free <= still + ROOM_TO_SPARE) return std::nullopt;
        const std::uint64_t files = inodes->value_or(UINT64_MAX);
        if (files <= INODES_TO_SPARE) return std::nullopt;
        return DiskUse{*free - still - ROOM_TO_SPARE, files - INODES_TO_SPARE};
    }

    GrowingBytes& bytes_;
    // Exactly so many bytes at an offset, waiting for them; nothing when
    // they do not all come.
    zip::ReadAt read_;
    GrowingFile& growing_;
    platform::OutputTree& tree_;
    const std::filesystem::path& target_;
    FileWriter writer_;
    FastPath fast_path_;
    std::stop_token stop_;
    DiskUse room_;               // what may still be taken before the room is read again
    std::string previous_path_;  // the path of the entry before
    NameClashes names_;          // those of the entries taken
    std::optional<StreamedEntry> unfinished_;
    const ReleaseManifest* manifest_;
};

}  // namespace

Streamed extract_stream(const std::filesystem::path& partial, GrowingFile& growing,
                        const std::filesystem::path& target, std::stop_token stop,
                        const ReleaseManifest* manifest) {
    // A patch that gets its ranges never opens the partial file, and builds
    // the target itself.
    if (!growing.wait_opened(stop)) return {};
    Streamed started{.started = true};
    if (!Staging(target, stop).make_fresh()) return started;
    auto file = platform::InputFile::open(partial);
    if (!file) return started;
    auto tree = platform::OutputTree::open(target);
    if (!tree) return started;
    GrowingBytes bytes(std::move(*file), growing, stop);
    auto streamed = StreamUnpacker(bytes, growing, *tree, target, stop, manifest).run();
    streamed.started = true;
    return streamed;
}

}  // namespace larkspur::game::extraction
