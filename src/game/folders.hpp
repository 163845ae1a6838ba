#pragma once

// Where the game lives in the launcher's data folder, the record of which
// release is installed there, and the step that puts a new release in place.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace larkspur::game {

// A folder rename can fail for a moment while another program holds a file
// inside it open (a virus scanner, an indexer); the install step waits that out.
inline constexpr int RENAME_ATTEMPTS = 11;
inline constexpr std::chrono::milliseconds RENAME_PAUSE{500};

// The places below the data folder. Building this touches nothing on disk.
struct GameFolders {
    std::filesystem::path game;      // "game": the installed release
    std::filesystem::path game_new;  // "game.new": a release being unpacked
    std::filesystem::path game_old;  // "game.old": the previous release during a swap
    std::filesystem::path record;    // "game.json": which release is in "game"
    // "game.manifest.json": the signed manifest of the release in "game", as
    // it was installed; none for a release installed without one
    std::filesystem::path inventory;
    std::filesystem::path downloads;  // "downloads": release archives

    static GameFolders under(const std::filesystem::path& data_folder);
};

// The user's data folder joined with the launcher's identifier, or the text
// saying why it cannot be named.
std::expected<std::filesystem::path, std::string> launcher_data_folder();

struct Installed {
    std::string version;
};

// The record exactly as written: {"version":"<version>"} with JSON escapes,
// no white space, no line break at the end.
std::string installed_record_text(const Installed& installed);

// Reads a record. Accepted: one JSON object with exactly one member "version"
// whose value is a string, other members of any kind ignored, white space
// between tokens; or an array whose only element is the version string.
// Anything else, including a byte order mark or trailing data, is nothing.
std::optional<Installed> parse_installed_record(std::string_view text);

// The version named by the record, unchanged; nothing when the record is
// missing, unreadable or invalid, which callers do not need to tell apart.
std::optional<std::string> read_installed_version(const GameFolders& folders);

// Writes the record beside `record` as "<name>.json.tmp", forces it to
// stable storage and renames it over `record` in one attempt, then flushes
// the folder: after a power cut the record is the old one or the new one.
// Fails with the system's text; a temporary file that was written stays.
std::expected<void, std::string> write_installed_record(const std::filesystem::path& record,
                                                        std::string_view version);

// Renames, trying up to RENAME_ATTEMPTS times with RENAME_PAUSE between
// attempts; fails with the last attempt's text. Once `stop` is triggered no
// further attempt is made.
std::expected<void, std::string> rename_with_retry(const std::filesystem::path& from,
                                                   const std::filesystem::path& to,
                                                   std::stop_token stop = {});

// Replaces the release in `game` with the one in `game_new` and records
// `version`: checks that the new release holds the game executable, puts a
// `game_old` back where `game` is missing (a swap cut short) and clears any
// other leftover `game_old`, moves `game` to `game_old` and `game_new` to
// `game`, flushes the data folder, writes the inventory and then the record
// (each durably: after a power cut the inventory that names another release
// than the record is not the installed release's), then removes
// `game_old` (a failure there is ignored).
// The first failure ends it with its text; earlier steps are not undone, and
// restore_interrupted_swap repairs what a failure between the renames leaves.
// `stop` ends it before the swap (SHUTTING_DOWN_TEXT) and cuts the removal of
// `game_old` short after it (remove_leftover_release finishes that later).
// The installed release's inventory as a commit writes it: the signed
// manifest's text, or nothing for a release installed without one (any
// inventory of an earlier release is then removed).
struct Inventory {
    std::filesystem::path path;
    std::optional<std::string> text;
};

std::expected<void, std::string> commit_release(std::filesystem::path game,
                                                std::filesystem::path game_new,
                                                std::filesystem::path game_old,
                                                std::filesystem::path record, std::string version,
                                                Inventory inventory, std::stop_token stop = {});

// After an install step that stopped between its two renames, "game" is
// missing and "game.old" holds the previous release: moves it back (with the
// retries of rename_with_retry, ended by `stop`). Does nothing otherwise, and
// ignores a failure: the install step puts it back before its own swap.
void restore_interrupted_swap(const GameFolders& folders, std::stop_token stop = {});

// Whether "game.old" is still there beside an installed "game": its removal
// after a swap was cut short by a close.
bool has_leftover_release(const GameFolders& folders);

// Removes that leftover "game.old"; blocking, stopped by `stop` between two
// entries (the rest stays for the next time). Returns at once while another
// removal of it runs (this one's or commit_release's, which waits for this
// one instead). Fails with the system's text.
std::expected<void, std::string> remove_leftover_release(const GameFolders& folders,
                                                         std::stop_token stop);

}  // namespace larkspur::game
