#include "game/extract/unpack.hpp"

#include <algorithm>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <variant>

#include "game/disk_space.hpp"
#include "game/extract/disk_use.hpp"
#include "game/extract/entry_names.hpp"
#include "game/extract/name_clashes.hpp"
#include "game/extract/output.hpp"
#include "game/extract/pool_failures.hpp"
#include "game/extract/signed_files.hpp"
#include "game/extract/write_pool.hpp"
#include "game/extract/zip_archive.hpp"
#include "platform/file.hpp"
#include "platform/output_tree.hpp"
#include "platform/shutdown.hpp"

namespace larkspur::game::extraction {
namespace {

namespace fs = std::filesystem;

// Progress goes out for the first entry, every this many after it, and the last.
constexpr std::uint64_t PROGRESS_INTERVAL = 25;

bool reports_progress(std::uint64_t index, std::uint64_t count) {
    return index % PROGRESS_INTERVAL == 0 || index == count - 1;
}

// Unpacks the entries of one open archive into `tree`, entry by entry, each
// through the fast path where it can and through libzip where it must, or
// from the installed file that `reused` names for it. With a pool, the fast
// path's data is written on the pool's threads.
class Unpacker {
public:
    // `signed_hashes` by entry index (empty for a release without a manifest).
    Unpacker(zip_t* archive, const ArchiveSource& source, platform::OutputTree& tree,
             std::stop_token stop, const ReusedFiles& reused, std::uint64_t first,
             std::vector<const platform::Sha256Digest*> signed_hashes)
        : first_(first),
          archive_(archive),
          source_(source),
          names_(archive, source.directory ? &source.directory->names_with_nul : nullptr),
          tree_(tree),
          writer_(std::move(stop)),
          reused_(reused),
          signed_hashes_(std::move(signed_hashes)) {}

    // Hands the fast path's data to `pool` from now on (none: written here).
    void write_on(WritePool* pool) {
        pool_ = pool;
        in_flight_.clear();
    }
    Failures& failures() { return failures_; }

    std::expected<void, UnpackFailure> unpack(std::uint64_t index, std::uint64_t count,
                                              Channel& progress) {
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive_, index, 0, &stat) != 0)
            return std::unexpected(libzip_failure(archive_));
        const auto found = reused_.files.find(index);
        const ReusedFile* reused = found != reused_.files.end() ? &found->second : nullptr;
        // A reused entry's data is never read: a patch may not have it. The
        // fast path finds its data itself; libzip opens every other entry
        // (and says what is wrong with its local header).
        const auto data = reused == nullptr ? fast_data(index, stat) : std::nullopt;
        EntryHandle entry;
        if (reused == nullptr && !data) {
            entry.reset(zip_fopen_index(archive_, index, 0));
            if (!entry) return std::unexpected(libzip_failure(archive_));
        }
        auto named = names_.name_and_path(index);
        if (!named) return source_fault(std::move(named.error()));
        const std::string_view name = *named;
        const std::string& path = names_.path();
        if (auto fits = tree_.check_length(path); !fits)
            return system_fault(std::move(fits.error()));

        // An entry unpacked again after a failure on the pool was reported.
        if ((index == first_ || reports_progress(index, count)) &&
            (!reported_ || index > *reported_)) {
            send(progress, ExtractProgress{index, count});
            reported_ = index;
        }

        if (reused != nullptr && reused_.left_out) return {};
        if (path.ends_with('/')) return enter(path);
        const std::size_t last_separator = path.rfind('/');
        const bool in_root = last_separator == std::string::npos;
        const std::string_view folder =
            in_root ? std::string_view{} : std::string_view(path).substr(0, last_separator);
        if (auto entered = enter(folder); !entered) return entered;
        const std::string_view file_name =
            in_root ? std::string_view(path) : std::string_view(path).substr(last_separator + 1);

        const auto mode = names_.mode(index);
        if (!mode) return std::unexpected(libzip_failure(archive_));
        if (EntryNames::is_symbolic_link(*mode)) return {};
        // Stored times and permissions are not applied, with one exception
        // where the system has it: a file that was executable on Unix stays
        // executable, so that the game program can be started.
        const bool executable = EntryNames::is_executable(*mode);
        // Two entries of one file are never written at once: the later waits
        // for the earlier, and wins.
        if (pool_ != nullptr) {
            auto key = platform::same_file_key(normal_path(path));
            if (in_flight_.contains(key)) {
                pool_->wait();
                in_flight_.clear();
            }
            in_flight_.insert(std::move(key));
        }
        if (reused != nullptr) return reuse_file(index, name, stat, file_name, executable, *reused);
        auto file = tree_.create(file_name, executable);
        if (!file) return system_fault(std::move(file.error()));
        if (data && pool_ != nullptr) {
            post(index, std::string(name), stat, *data, std::move(*file));
            return {};
        }
        return write_file(index, name, stat, *file, std::move(entry), data);
    }

private:
    std::expected<void, UnpackFailure> enter(std::string_view folder) {
        if (auto entered = tree_.enter(folder); !entered)
            return system_fault(std::move(entered.error()));
        return {};
    }

    // Where the fast path reads the entry's stored data, when it can.
    std::optional<std::uint64_t> fast_data(std::uint64_t index, const zip_stat_t& stat) const {
        if (!source_.directory || !is_plain(stat)) return std::nullopt;
        return data_offset(source_.bytes, source_.directory->local_headers[index], stat.comp_size);
    }

    const platform::Sha256Digest* signed_hash(std::uint64_t index) const {
        return signed_hashes_.empty() ? nullptr : signed_hashes_[index];
    }

    static std::optional<std::uint64_t> declared_size(const zip_stat_t& stat) {
        return (stat.valid & ZIP_STAT_SIZE) != 0 ? std::optional<std::uint64_t>(stat.size)
                                                 : std::nullopt;
    }

    // The fast path on a thread of the pool; the entry's outcome goes to
    // failures() when it is not a success.
    void post(std::uint64_t index, std::string name, const zip_stat_t& stat, std::uint64_t data,
              platform::TreeFile file) {
        pool_->post([this, index, name = std::move(name), stat, data,
                     file = std::move(file)](WritePool::Worker& worker) mutable {
            worker.writer.begin(file, declared_size(stat), signed_hash(index));
            switch (worker.fast_path.write(source_.bytes, data, stat, worker.writer)) {
                case FastPath::Outcome::matches:
                    if (auto finished = worker.writer.finish(file, name); !finished)
                        failures_.add(index, std::move(finished.error()));
                    return;
                case FastPath::Outcome::failed_write:
                    failures_.add(index, worker.writer.failure(name));
                    return;
                case FastPath::Outcome::differs:
                    failures_.add(index, Differs{});
                    return;
            }
        });
    }

    // The installed file takes the entry's place: cloned when it is still
    // as it was found, before and after the clone (which then holds the
    // bytes found), else copied, on the pool when there is one.
    std::expected<void, UnpackFailure> reuse_file(std::uint64_t index, std::string_view name,
                                                  const zip_stat_t& stat,
                                                  std::string_view file_name, bool executable,
                                                  const ReusedFile& installed) {
        auto source = platform::InputFile::open_below(reused_.root, installed.path);
        if (!source) return system_fault(std::move(source.error()));
        const auto as_found = [&] {
            const auto now = source->identity();
            return installed.identity.settled && now && now->same_as(installed.identity);
        };
        if (as_found() && tree_.clone(file_name, *source, executable) && as_found()) return {};
        auto file = tree_.create(file_name, executable);
        if (!file) return system_fault(std::move(file.error()));
        const auto* sha256 = signed_hash(index);
        if (pool_ == nullptr) return copy_checked(name, stat, sha256, *source, *file, writer_);
        pool_->post([this, index, name = std::string(name), stat, sha256,
                     source = std::move(*source),
                     file = std::move(*file)](WritePool::Worker& worker) mutable {
            if (auto copied = copy_checked(name, stat, sha256, source, file, worker.writer);
                !copied)
                failures_.add(index, std::move(copied.error()));
        });
        return {};
    }

    // Copies `source` into `file`, when the copy is still what the entry holds.
    static std::expected<void, UnpackFailure> copy_checked(
        std::string_view name, const zip_stat_t& stat, const platform::Sha256Digest* sha256,
        platform::InputFile& source, platform::TreeFile& file, FileWriter& writer) {
        writer.begin(file, stat.size, sha256);
        for (;;) {
            auto got = source.read({writer.piece(), FileWriter::PIECE_SIZE});
            if (!got) return system_fault(std::move(got.error()));
            if (*got == 0) break;
            if (!writer.write(*got)) return std::unexpected(writer.failure(name));
        }
        if (writer.written().size != stat.size || writer.written().crc != stat.crc) {
            return source_fault("entry " + std::string(name) +
                                ": the installed file changed while it was reused");
        }
        return writer.finish(file, name);
    }

    // Through the fast path when `data` is known, else (or when the data is
    // not what the entry promises) as libzip decodes it, from `entry` when
    // it is open. Nothing is written past the size the entry declares, and a
    // file whose size or CRC is not the declared one is never a success.
    std::expected<void, UnpackFailure> write_file(std::uint64_t index, std::string_view name,
                                                  const zip_stat_t& stat, platform::TreeFile& file,
                                                  EntryHandle entry,
                                                  std::optional<std::uint64_t> data) {
        const auto declared = declared_size(stat);
        const auto* sha256 = signed_hash(index);
        writer_.begin(file, declared, sha256);
        if (data) {
            switch (fast_path_.write(source_.bytes, *data, stat, writer_)) {
                case FastPath::Outcome::matches:
                    return writer_.finish(file, name);
                case FastPath::Outcome::failed_write:
                    return std::unexpected(writer_.failure(name));
                case FastPath::Outcome::differs:
                    break;
            }
            // Data that is not what the entry promises is read again by
            // libzip, which either accepts it or says what is wrong.
            if (auto emptied = file.start_over(); !emptied)
                return system_fault(std::move(emptied.error()));
            writer_.begin(file, declared, sha256);
        }
        if (!entry) {
            entry.reset(zip_fopen_index(archive_, index, 0));
            if (!entry) return std::unexpected(libzip_failure(archive_));
        }
        auto decoded = write_decoded(entry.get(), writer_);
        if (!decoded) return std::unexpected(std::move(decoded.error()));
        if (*decoded == Decoded::failed_write) return std::unexpected(writer_.failure(name));
        if (declared && writer_.written().size != *declared) {
            return source_fault("entry " + std::string(name) +
                                ": data shorter than its declared size");
        }
        return writer_.finish(file, name);
    }

    std::uint64_t first_;  // the first entry unpacked here
    zip_t* archive_;
    const ArchiveSource& source_;
    EntryNames names_;
    platform::OutputTree& tree_;
    FileWriter writer_;
    FastPath fast_path_;
    const ReusedFiles& reused_;
    const std::vector<const platform::Sha256Digest*> signed_hashes_;
    WritePool* pool_ = nullptr;
    // The files handed to the pool since it was last idle.
    std::unordered_set<std::string> in_flight_;
    Failures failures_;
    std::optional<std::uint64_t> reported_;  // the last index progress went out for
};

// Whether `tree` makes clones of the reused files, as it does of the first.
bool clones_reused(platform::OutputTree& tree, const ReusedFiles& reused) {
    if (reused.files.empty() || reused.left_out) return false;
    const auto sample =
        platform::InputFile::open_below(reused.root, reused.files.begin()->second.path);
    return sample && tree.clones(*sample);
}

}  // namespace

ArchiveSource ArchiveSource::of(const StoredBytes& bytes, zip_t* archive) {
    const auto count = static_cast<std::uint64_t>(zip_get_num_entries(archive, 0));
    return {bytes, zip::read_directory_details(read_at_of(bytes), bytes.size(), count)};
}

std::vector<std::optional<FileEntry>> file_entries(zip_t* archive, const ArchiveSource& source) {
    EntryNames names(archive, source.directory ? &source.directory->names_with_nul : nullptr);
    const auto count = static_cast<std::uint64_t>(zip_get_num_entries(archive, 0));
    std::vector<std::optional<FileEntry>> entries;
    entries.reserve(count);
    for (std::uint64_t index = 0; index < count; ++index) {
        zip_stat_t stat;
        zip_stat_init(&stat);
        const auto named = zip_stat_index(archive, index, 0, &stat) == 0 && is_plain(stat)
                               ? names.name_and_path(index)
                               : std::unexpected(std::string());
        const std::string& path = names.path();
        const std::string_view file_name = std::string_view(path).substr(path.rfind('/') + 1);
        const auto mode = named ? names.mode(index) : std::nullopt;
        if (!mode || path.ends_with('/') || file_name == "." || file_name == ".." ||
            EntryNames::is_symbolic_link(*mode)) {
            entries.emplace_back();
            continue;
        }
        entries.push_back(FileEntry{normal_path(path), stat.size,
                                    static_cast<std::uint32_t>(stat.crc),
                                    EntryNames::is_executable(*mode)});
    }
    return entries;
}

std::expected<void, UnpackFailure> unpack_archive(zip_t* archive, const ArchiveSource& source,
                                                  const std::filesystem::path& target,
                                                  Channel& progress, std::stop_token stop,
                                                  const ReleaseManifest* manifest,
                                                  const ReusedFiles& reused, std::uint64_t first) {
    if (auto clear = refuse_name_clashes(archive, source); !clear) return clear;
    auto tree = platform::OutputTree::open(target);
    if (!tree) return system_fault(std::move(tree.error()));
    std::vector<const platform::Sha256Digest*> signed_hashes;
    if (manifest != nullptr) {
        auto listed = signed_files(archive, source, *manifest);
        if (!listed) return std::unexpected(std::move(listed.error()));
        signed_hashes = std::move(*listed);
    }

    const auto count = static_cast<std::uint64_t>(zip_get_num_entries(archive, 0));
    auto needed = unpacked_use(archive, first, count, reused, clones_reused(*tree, reused));
    if (!needed) return std::unexpected(std::move(needed.error()));
    if (auto fits = check_space(target, *needed); !fits)
        return system_fault(std::move(fits.error().text));
    // The entries unpacked as the archive arrived are done: the count begins
    // at the first entry, as always, then goes on at once from the first one
    // not done (the last, when all are), never back.
    if (first > 0) {
        send(progress, ExtractProgress{0, count});
        if (first == count && count > 1) send(progress, ExtractProgress{count - 1, count});
    }
    Unpacker unpacker(archive, source, *tree, stop, reused, first, std::move(signed_hashes));
    WritePool pool(WritePool::threads_for_this_machine(), stop);
    unpacker.write_on(&pool);

    // Once an entry written on the pool failed, its own outcome is the text
    // it failed with; or, when its data was not what it promises, every
    // entry from it on is unpacked again here, one after another. Either
    // way the outcome is exactly that of one entry after another.
    std::uint64_t index = first;
    const auto settle = [&]() -> std::variant<std::monostate, UnpackFailure, std::uint64_t> {
        pool.wait();
        auto failed = unpacker.failures().take_first();
        if (!failed) return std::monostate{};
        if (auto* failure = std::get_if<UnpackFailure>(&failed->second)) return std::move(*failure);
        unpacker.write_on(nullptr);
        return failed->first;
    };
    for (;;) {
        if (index == count || unpacker.failures().any()) {
            auto settled = settle();
            if (auto* failure = std::get_if<UnpackFailure>(&settled))
                return std::unexpected(std::move(*failure));
            if (auto* again = std::get_if<std::uint64_t>(&settled)) {
                index = *again;
                continue;
            }
            if (index == count) return {};
        }
        if (stop.stop_requested()) {
            pool.wait();
            return system_fault(std::string(platform::SHUTTING_DOWN_TEXT));
        }
        if (auto unpacked = unpacker.unpack(index, count, progress); !unpacked) {
            // An entry before it, on the pool, may have failed first.
            auto settled = settle();
            if (auto* failure = std::get_if<UnpackFailure>(&settled))
                return std::unexpected(std::move(*failure));
            if (auto* again = std::get_if<std::uint64_t>(&settled)) {
                index = *again;
                continue;
            }
            return unpacked;
        }
        ++index;
    }
}

}  // namespace larkspur::game::extraction
