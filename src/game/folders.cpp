#include "game/folders.hpp"

#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "build_config.hpp"
#include "game/launch.hpp"
#include "platform/data_folder.hpp"
#include "platform/durable.hpp"
#include "platform/file.hpp"
#include "platform/on_stop.hpp"
#include "platform/rename.hpp"
#include "platform/shutdown.hpp"

namespace larkspur::game {
namespace {

using Json = nlohmann::json;

constexpr std::string_view VERSION_KEY = "version";
constexpr std::string_view UTF8_BYTE_ORDER_MARK = "\xEF\xBB\xBF";
constexpr std::string_view TEMPORARY_RECORD_EXTENSION = ".json.tmp";

// Follows nlohmann's SAX events and keeps the version of a record, refusing
// (by returning false, which stops the parse) as soon as the text cannot be
// one. Only the outermost container matters; what lies deeper inside other
// members is passed over.
class RecordReader {
public:
    std::optional<Installed> result() && {
        const bool complete = shape_ == Shape::object ? seen_version_ : array_elements_ == 1;
        if (!complete) return std::nullopt;
        return Installed{std::move(version_)};
    }

    bool null() { return non_string_value(); }
    bool boolean(bool) { return non_string_value(); }
    bool number_integer(Json::number_integer_t) { return non_string_value(); }
    bool number_unsigned(Json::number_unsigned_t) { return non_string_value(); }
    bool number_float(Json::number_float_t, const Json::string_t&) { return non_string_value(); }
    bool binary(Json::binary_t&) { return non_string_value(); }

    bool string(Json::string_t& value) {
        if (depth_ == 0) return false;
        if (depth_ > 1) return true;
        if (shape_ == Shape::array) {
            if (++array_elements_ > 1) return false;
            version_ = std::move(value);
        } else if (expecting_version_) {
            version_ = std::move(value);
            expecting_version_ = false;
        }
        return true;
    }

    bool start_object(std::size_t) { return open(Shape::object); }
    bool start_array(std::size_t) { return open(Shape::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(Json::string_t& name) {
        if (depth_ != 1 || name != VERSION_KEY) return true;
        // The DOM parser would keep one of two equal keys silently; a record
        // naming its version twice is not one we wrote.
        if (seen_version_) return false;
        seen_version_ = true;
        expecting_version_ = true;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }

private:
    enum class Shape { none, object, array };

    // A scalar is never a record by itself, never an element of the array
    // form, and never the version.
    bool non_string_value() const {
        if (depth_ == 0) return false;
        if (depth_ > 1) return true;
        return shape_ == Shape::object && !expecting_version_;
    }

    bool open(Shape shape) {
        if (depth_ == 0) {
            shape_ = shape;
        } else if (depth_ == 1 && (shape_ == Shape::array || expecting_version_)) {
            return false;
        }
        ++depth_;
        return true;
    }

    bool close() {
        --depth_;
        return true;
    }

    Shape shape_ = Shape::none;
    std::size_t depth_ = 0;
    bool seen_version_ = false;
    bool expecting_version_ = false;
    std::size_t array_elements_ = 0;
    std::string version_;
};

// False also when the entry exists but cannot be examined; the install step
// then leaves it alone and lets a later step report the real trouble.
bool metadata_readable(const std::filesystem::path& path) {
    std::error_code error;
    const auto status = std::filesystem::symlink_status(path, error);
    return !error && std::filesystem::exists(status);
}

std::expected<void, std::string> remove_with_content(const std::filesystem::path& path,
                                                     std::stop_token stop) {
    return platform::remove_tree(path, std::move(stop));
}

// One removal of a previous release at a time: the tidying that a Play
// leaves running in the background and the clearing of a leftover before a
// swap never work on the same tree together.
std::mutex& old_release_removal() {
    static std::mutex removal;
    return removal;
}

std::string candidate_list() {
    std::string list = "[";
    for (const auto candidate : EXECUTABLE_CANDIDATES) {
        if (list.size() > 1) list += ", ";
        list += '"';
        list += candidate;
        list += '"';
    }
    list += ']';
    return list;
}

}  // namespace

GameFolders GameFolders::under(const std::filesystem::path& data_folder) {
    return GameFolders{
        .game = data_folder / "game",
        .game_new = data_folder / "game.new",
        .game_old = data_folder / "game.old",
        .record = data_folder / "game.json",
        .inventory = data_folder / "game.manifest.json",
        .downloads = data_folder / "downloads",
    };
}

std::expected<std::filesystem::path, std::string> launcher_data_folder() {
    return platform::user_data_folder(config::IDENTIFIER);
}

std::string installed_record_text(const Installed& installed) {
    Json record = Json::object();
    record[std::string(VERSION_KEY)] = installed.version;
    // Versions from the release host are ASCII. Should one not be UTF-8, the
    // record stays valid JSON (with U+FFFD) instead of failing to be written.
    return record.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<Installed> parse_installed_record(std::string_view text) {
    // nlohmann skips a leading byte order mark, which is not JSON white space,
    // and stops at a NUL byte as if the text ended there, which would let
    // anything after it through; neither can be part of a record.
    if (text.starts_with(UTF8_BYTE_ORDER_MARK) || text.contains('\0')) return std::nullopt;
    RecordReader reader;
    const bool parsed = Json::sax_parse(text.begin(), text.end(), &reader,
                                        Json::input_format_t::json, /*strict=*/true);
    if (!parsed) return std::nullopt;
    return std::move(reader).result();
}

std::optional<std::string> read_installed_version(const GameFolders& folders) {
    const auto text = platform::read_whole_file(folders.record);
    if (!text) return std::nullopt;
    auto installed = parse_installed_record(*text);
    if (!installed) return std::nullopt;
    return std::move(installed->version);
}

std::expected<void, std::string> write_installed_record(const std::filesystem::path& record,
                                                        std::string_view version) {
    auto temporary = record;
    temporary.replace_extension(TEMPORARY_RECORD_EXTENSION);
    return platform::replace_file_durably(record, temporary,
                                          installed_record_text({std::string(version)}));
}

std::expected<void, std::string> rename_with_retry(const std::filesystem::path& from,
                                                   const std::filesystem::path& to,
                                                   std::stop_token stop) {
    std::mutex pausing;
    std::condition_variable paused;
    const platform::OnStop wake(stop, [&] {
        const std::lock_guard notifying(pausing);
        paused.notify_all();
    });
    for (int attempt = 1;; ++attempt) {
        auto renamed = platform::rename_replacing(from, to);
        if (renamed || attempt == RENAME_ATTEMPTS) return renamed;
        std::unique_lock lock(pausing);
        if (paused.wait_for(lock, RENAME_PAUSE, [&stop] { return stop.stop_requested(); }))
            return renamed;
    }
}

std::expected<void, std::string> commit_release(std::filesystem::path game,
                                                std::filesystem::path game_new,
                                                std::filesystem::path game_old,
                                                std::filesystem::path record, std::string version,
                                                Inventory inventory, std::stop_token stop) {
    if (!find_game_executable(game_new)) {
        return std::unexpected("the release has none of " + candidate_list());
    }
    // Waits for a tidying of the same tree that is still running.
    const std::lock_guard removing(old_release_removal());
    // A swap cut short left the previous release in `game_old` alone: it is
    // put back first, and never removed while it is the only one there.
    if (!metadata_readable(game) && metadata_readable(game_old)) {
        if (auto restored = rename_with_retry(game_old, game, stop); !restored) return restored;
    }
    // A close stops here, before the swap; once the swap has begun it
    // completes, as it is quick and keeps the folders consistent.
    if (metadata_readable(game_old)) {
        if (auto removed = remove_with_content(game_old, stop); !removed) return removed;
    }
    if (stop.stop_requested()) return std::unexpected(std::string(platform::SHUTTING_DOWN_TEXT));
    if (metadata_readable(game)) {
        if (auto moved = rename_with_retry(game, game_old, stop); !moved) return moved;
    }
    if (auto moved = rename_with_retry(game_new, game, stop); !moved) return moved;
    // The swap reaches the disk before anything relies on it: the record
    // that names the new release, and the removal of the archive it came from.
    if (auto flushed = platform::flush_folder(game.parent_path()); !flushed) return flushed;
    if (inventory.text) {
        if (auto kept = platform::replace_file_durably(
                inventory.path, inventory.path.string() + ".tmp", *inventory.text);
            !kept)
            return kept;
    } else {
        std::error_code ignored;
        std::filesystem::remove(inventory.path, ignored);
    }
    if (auto recorded = write_installed_record(record, version); !recorded) return recorded;
    // The new release is in place and recorded. The previous one can be a
    // large tree: a close stops its removal, and the next start finishes it.
    (void)remove_with_content(game_old, stop);
    return {};
}

void restore_interrupted_swap(const GameFolders& folders, std::stop_token stop) {
    if (metadata_readable(folders.game) || !metadata_readable(folders.game_old)) return;
    // A file of the previous release held open a moment (a scanner) is
    // waited out as the swap waits it out.
    if (rename_with_retry(folders.game_old, folders.game, std::move(stop)))
        (void)platform::flush_folder(folders.game.parent_path());
}

bool has_leftover_release(const GameFolders& folders) {
    return metadata_readable(folders.game) && metadata_readable(folders.game_old);
}

std::expected<void, std::string> remove_leftover_release(const GameFolders& folders,
                                                         std::stop_token stop) {
    const std::unique_lock removing(old_release_removal(), std::try_to_lock);
    // Another removal of it is under way and finishes it.
    if (!removing.owns_lock()) return {};
    if (!has_leftover_release(folders)) return {};
    return remove_with_content(folders.game_old, std::move(stop));
}

}  // namespace larkspur::game
