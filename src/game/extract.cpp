#include "game/extract.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <zip.h>

#include "game/disk_space.hpp"
#include "game/extract/inflate.hpp"
#include "game/extract/output.hpp"
#include "game/extract/stored_names.hpp"
#include "game/extract/unpack.hpp"
#include "game/extract/zip_archive.hpp"
#include "platform/file.hpp"
#include "platform/output_tree.hpp"
#include "platform/shutdown.hpp"

namespace larkspur::game {
namespace {

namespace fs = std::filesystem;
using namespace extraction;

constexpr std::string_view UNSAFE_PATH_MESSAGE = "unsafe path in archive: ";

// Progress goes out for the first entry, every this many after it, and the last.
constexpr std::uint64_t PROGRESS_INTERVAL = 25;

// Unix modes sit in the upper half of the external attributes of entries made on Unix.
constexpr unsigned UNIX_MODE_SHIFT = 16;
constexpr std::uint32_t UNIX_FILE_TYPE_MASK = 0xF000;
constexpr std::uint32_t UNIX_SYMLINK_TYPE = 0xA000;
constexpr std::uint32_t UNIX_ANY_EXECUTE = 0111;

// Unix permissions and file type, for entries made on Unix only.
std::optional<std::uint32_t> unix_mode(zip_uint8_t opsys, zip_uint32_t attributes) {
    if (opsys != ZIP_OPSYS_UNIX || attributes == 0) return std::nullopt;
    return attributes >> UNIX_MODE_SHIFT;
}

// The path an entry names below the target, with "." and ".." resolved and
// empty components dropped; the name rule keeps ".." from climbing out.
std::string normal_path(std::string_view path) {
    std::vector<std::string_view> components;
    for (std::size_t start = 0; start <= path.size();) {
        const auto end = std::min(path.find('/', start), path.size());
        const auto component = path.substr(start, end - start);
        start = end + 1;
        if (component.empty() || component == ".") continue;
        if (component == "..") {
            if (!components.empty()) components.pop_back();
            continue;
        }
        components.push_back(component);
    }
    std::string normal;
    for (const auto component : components) {
        if (!normal.empty()) normal += '/';
        normal += component;
    }
    return normal;
}

// The names and modes of one open archive's entries, as the extraction
// reads them.
class EntryNames {
public:
    EntryNames(zip_t* archive, const NamesWithNulReader& names_with_nul)
        : archive_(archive), read_names_with_nul_(names_with_nul) {}

    // The entry's stored name, once the name rule passed it, with its path
    // below the target ('/'-separated, as the system names it) in path().
    std::expected<std::string_view, std::string> name_and_path(std::uint64_t index) {
        const char* raw_name = zip_get_name(archive_, index, ZIP_FL_ENC_RAW);
        if (raw_name == nullptr) return std::unexpected(zip_strerror(archive_));
        const std::string_view name = stored_name(index, raw_name);
        if (!is_safe_entry_name(name)) {
            return std::unexpected(std::string(UNSAFE_PATH_MESSAGE) + std::string(name));
        }
        path_.assign(platform::FILE_NAMES_ARE_TEXT ? name_as_text(index, name) : std::string(name));
        std::ranges::replace(path_, '\\', '/');
        return name;
    }

    const std::string& path() const { return path_; }

    // The Unix mode of an entry made on Unix, nothing inside for any other;
    // nothing at all when libzip cannot tell.
    std::optional<std::optional<std::uint32_t>> mode(std::uint64_t index) const {
        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(archive_, index, 0, &opsys, &attributes) != 0) {
            return std::nullopt;
        }
        return unix_mode(opsys, attributes);
    }

    // The file an entry becomes, when its data would be checked against a
    // declared size and CRC; nothing for any other entry.
    std::optional<FileEntry> describe(std::uint64_t index) {
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive_, index, 0, &stat) != 0 || !is_plain(stat)) return std::nullopt;
        if (!name_and_path(index) || path_.ends_with('/')) return std::nullopt;
        const std::string_view file_name = std::string_view(path_).substr(path_.rfind('/') + 1);
        if (file_name == "." || file_name == "..") return std::nullopt;
        const auto unix = mode(index);
        if (!unix || is_symbolic_link(*unix)) return std::nullopt;
        return FileEntry{normal_path(path_), stat.size, static_cast<std::uint32_t>(stat.crc),
                         is_executable(*unix)};
    }

    static bool is_symbolic_link(std::optional<std::uint32_t> mode) {
        return mode && (*mode & UNIX_FILE_TYPE_MASK) == UNIX_SYMLINK_TYPE;
    }
    static bool is_executable(std::optional<std::uint32_t> mode) {
        return mode && (*mode & UNIX_ANY_EXECUTE) != 0;
    }

private:
    std::string_view stored_name(std::uint64_t index, const char* libzip_name) {
        const std::string_view name(libzip_name);
        if (name.find(' ') == std::string_view::npos) return name;
        if (!names_with_nul_) names_with_nul_ = read_names_with_nul_().value_or(NamesWithNul{});
        const auto found = names_with_nul_->find(index);
        if (found == names_with_nul_->end()) return name;
        // Only a name that libzip reports as the same bytes with spaces for
        // NULs is the one read here.
        std::string as_libzip_reports = found->second;
        std::ranges::replace(as_libzip_reports, '\0', ' ');
        return as_libzip_reports == name ? std::string_view(found->second) : name;
    }

    // Where file names are text, a stored name that is not UTF-8 is read as
    // libzip reads such names (code page 437); the name rule has judged the
    // stored bytes already.
    std::string name_as_text(std::uint64_t index, std::string_view stored) const {
        const char* guessed = zip_get_name(archive_, index, ZIP_FL_ENC_GUESS);
        return guessed != nullptr ? std::string(guessed) : std::string(stored);
    }

    zip_t* archive_;
    const NamesWithNulReader& read_names_with_nul_;
    std::string path_;                            // the current entry's path below the target
    std::optional<NamesWithNul> names_with_nul_;  // read on first need
};

// Unpacks the entries of one open archive into `tree`, entry by entry, each
// through the fast path where it can and through libzip where it must, or
// from the installed file that `reused` names for it.
class Unpacker {
public:
    Unpacker(zip_t* archive, const NamesWithNulReader& names_with_nul, platform::OutputTree& tree,
             std::stop_token stop, const ReusedFiles& reused)
        : archive_(archive),
          names_(archive, names_with_nul),
          tree_(tree),
          writer_(std::move(stop)),
          reused_(reused) {}

    std::expected<void, std::string> unpack(std::uint64_t index, std::uint64_t count,
                                            Channel& progress) {
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive_, index, 0, &stat) != 0) {
            return std::unexpected(zip_strerror(archive_));
        }
        const bool plain = is_plain(stat);
        const auto found = reused_.files.find(index);
        const std::string* reused = found != reused_.files.end() ? &found->second : nullptr;
        // A reused entry's data is never read: a patch may not have it.
        EntryHandle entry;
        if (reused == nullptr) {
            entry.reset(zip_fopen_index(archive_, index, plain ? ZIP_FL_COMPRESSED : 0));
            if (!entry) return std::unexpected(zip_strerror(archive_));
        }
        auto named = names_.name_and_path(index);
        if (!named) return std::unexpected(std::move(named.error()));
        const std::string_view name = *named;
        const std::string& path = names_.path();
        if (auto fits = tree_.check_length(path); !fits) return fits;

        if (index % PROGRESS_INTERVAL == 0 || index == count - 1) {
            send(progress, ExtractProgress{index, count});
        }

        if (path.ends_with('/')) return tree_.enter(path);
        const std::size_t last_separator = path.rfind('/');
        const bool in_root = last_separator == std::string::npos;
        const std::string_view folder =
            in_root ? std::string_view{} : std::string_view(path).substr(0, last_separator);
        if (auto entered = tree_.enter(folder); !entered) return entered;
        const std::string_view file_name =
            in_root ? std::string_view(path) : std::string_view(path).substr(last_separator + 1);

        const auto mode = names_.mode(index);
        if (!mode) return std::unexpected(zip_strerror(archive_));
        if (EntryNames::is_symbolic_link(*mode)) return {};
        // Stored times and permissions are not applied, with one exception
        // where the system has it: a file that was executable on Unix stays
        // executable, so that the game program can be started.
        const bool executable = EntryNames::is_executable(*mode);
        if (reused != nullptr) return reuse_file(name, stat, file_name, executable, *reused);
        return write_file(index, name, stat, std::move(entry), plain, file_name, executable);
    }

private:
    // The installed file at `installed` takes the entry's place: linked, or
    // copied where it cannot be, when the copy is still what the entry holds.
    std::expected<void, std::string> reuse_file(std::string_view name, const zip_stat_t& stat,
                                                std::string_view file_name, bool executable,
                                                const std::string& installed) {
        if (tree_.link(file_name, reused_.root, installed, executable)) return {};
        auto source = platform::InputFile::open_below(reused_.root, installed);
        if (!source) return std::unexpected(std::move(source.error()));
        auto file = tree_.create(file_name, executable);
        if (!file) return std::unexpected(std::move(file.error()));
        writer_.begin(*file, stat.size);
        for (;;) {
            auto got = source->read({writer_.piece(), FileWriter::PIECE_SIZE});
            if (!got) return std::unexpected(std::move(got.error()));
            if (*got == 0) break;
            if (!writer_.write(*got)) return std::unexpected(writer_.failure(name));
        }
        if (writer_.written().size != stat.size || writer_.written().crc != stat.crc) {
            return std::unexpected("entry " + std::string(name) +
                                   ": the installed file changed while it was reused");
        }
        return file->close();
    }

    // `entry` was opened for its stored bytes when `plain`, else for its
    // contents as libzip decodes them. Nothing is written past the size the
    // entry declares, and a file whose size or CRC is not the declared one
    // is never a success.
    std::expected<void, std::string> write_file(std::uint64_t index, std::string_view name,
                                                const zip_stat_t& stat, EntryHandle entry,
                                                bool plain, std::string_view file_name,
                                                bool executable) {
        auto file = tree_.create(file_name, executable);
        if (!file) return std::unexpected(std::move(file.error()));
        const auto declared = (stat.valid & ZIP_STAT_SIZE) != 0
                                  ? std::optional<std::uint64_t>(stat.size)
                                  : std::nullopt;
        writer_.begin(*file, declared);
        if (plain) {
            switch (fast_path_.write(entry.get(), stat, writer_)) {
                case FastPath::Outcome::matches:
                    return file->close();
                case FastPath::Outcome::failed_write:
                    return std::unexpected(writer_.failure(name));
                case FastPath::Outcome::differs:
                    break;
            }
            // Data that is not what the entry promises is read again by
            // libzip, which either accepts it or says what is wrong.
            if (auto emptied = file->start_over(); !emptied) return emptied;
            entry.reset(zip_fopen_index(archive_, index, 0));
            if (!entry) return std::unexpected(zip_strerror(archive_));
            writer_.begin(*file, declared);
        }
        auto decoded = write_decoded(entry.get(), writer_);
        if (!decoded) return std::unexpected(std::move(decoded.error()));
        if (*decoded == Decoded::failed_write) return std::unexpected(writer_.failure(name));
        if (declared && writer_.written().size != *declared) {
            return std::unexpected("entry " + std::string(name) +
                                   ": data shorter than its declared size");
        }
        return file->close();
    }

    zip_t* archive_;
    EntryNames names_;
    platform::OutputTree& tree_;
    FileWriter writer_;
    FastPath fast_path_;
    const ReusedFiles& reused_;
};

// What unpacking every entry takes on disk at most: each file's declared size
// in whole blocks, and a block for each folder entry. Nothing is ever written
// past a declared size, so this also bounds what a hostile archive can write.
std::expected<std::uint64_t, std::string> unpacked_size(zip_t* archive, std::uint64_t count,
                                                        const ReusedFiles& reused) {
    std::uint64_t total = 0;
    for (std::uint64_t index = 0; index < count; ++index) {
        // Counted as the link it is made as; should it have to be copied
        // and not fit, the copy fails as it writes.
        if (reused.files.contains(index)) continue;
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive, index, ZIP_FL_ENC_RAW, &stat) != 0)
            return std::unexpected(zip_strerror(archive));
        const std::string_view name = (stat.valid & ZIP_STAT_NAME) != 0 ? stat.name : "";
        const bool folder = name.ends_with('/') || name.ends_with('\\');
        const std::uint64_t size = folder || (stat.valid & ZIP_STAT_SIZE) == 0 ? 0 : stat.size;
        const std::uint64_t blocks = size / DISK_BLOCK + (size % DISK_BLOCK != 0 || folder);
        const std::uint64_t bytes =
            blocks > UINT64_MAX / DISK_BLOCK ? UINT64_MAX : blocks * DISK_BLOCK;
        total = bytes > UINT64_MAX - total ? UINT64_MAX : total + bytes;
    }
    return total;
}

}  // namespace

namespace extraction {

std::expected<void, std::string> replace_with_empty_folder(const std::filesystem::path& target,
                                                           std::stop_token stop) {
    if (auto removed = platform::remove_tree(target, std::move(stop)); !removed) return removed;
    std::error_code error;
    fs::create_directories(target, error);
    if (error) return std::unexpected(error.message());
    return {};
}

std::vector<std::optional<FileEntry>> file_entries(zip_t* archive,
                                                   const NamesWithNulReader& names_with_nul) {
    EntryNames names(archive, names_with_nul);
    const auto count = static_cast<std::uint64_t>(zip_get_num_entries(archive, 0));
    std::vector<std::optional<FileEntry>> entries;
    entries.reserve(count);
    for (std::uint64_t index = 0; index < count; ++index)
        entries.push_back(names.describe(index));
    return entries;
}

std::expected<void, std::string> unpack_archive(zip_t* archive,
                                                const NamesWithNulReader& names_with_nul,
                                                const std::filesystem::path& target,
                                                Channel& progress, std::stop_token stop,
                                                const ReusedFiles& reused) {
    auto tree = platform::OutputTree::open(target);
    if (!tree) return std::unexpected(std::move(tree.error()));

    const auto count = static_cast<std::uint64_t>(zip_get_num_entries(archive, 0));
    auto needed = unpacked_size(archive, count, reused);
    if (!needed) return std::unexpected(std::move(needed.error()));
    if (auto fits = check_space(target, *needed); !fits) return fits;
    Unpacker unpacker(archive, names_with_nul, *tree, stop, reused);
    for (std::uint64_t index = 0; index < count; ++index) {
        if (stop.stop_requested())
            return std::unexpected(std::string(platform::SHUTTING_DOWN_TEXT));
        if (auto unpacked = unpacker.unpack(index, count, progress); !unpacked) return unpacked;
    }
    return {};
}

}  // namespace extraction

std::expected<void, std::string> extract_release(const std::filesystem::path& archive,
                                                 const std::filesystem::path& target,
                                                 Channel& progress, std::stop_token stop) {
    // The target goes first: a damaged archive still leaves an empty one.
    if (auto replaced = replace_with_empty_folder(target, stop); !replaced) return replaced;
    auto opened = open_archive(archive);
    if (!opened) return std::unexpected(std::move(opened.error()));
    zip_t* const zip = opened->archive.get();
    const auto count = static_cast<std::uint64_t>(zip_get_num_entries(zip, 0));
    const NamesWithNulReader names_with_nul = [&archive, count] {
        return read_names_with_nul(archive, count);
    };
    if (auto unpacked = unpack_archive(zip, names_with_nul, target, progress, stop); !unpacked)
        return unpacked;
    if (zip_close(zip) != 0) return std::unexpected(zip_strerror(zip));
    (void)opened->archive.release();  // closed
    return {};
}

}  // namespace larkspur::game
