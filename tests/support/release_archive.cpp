/*
 * Builds what the tests install from: plain ZIP files written directly with libzip, and whole
 * releases laid out as a game folder and handed to the release script. publish_release() and
 * resign_release() share make_release(), which runs the script in a child process and turns a
 * non-zero exit status into an error carrying its output. write_zip() stands apart from them and
 * reports libzip's own error text instead.
 */
#include "support/release_archive.hpp"

#include <chrono>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>

#include <zip.h>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace larkspur::fixtures {

// Entries this small are stored as they are, as zip tools do when deflating
// cannot make them smaller; it also spares a deflate stream (a quarter of a
// megabyte set up and cleared) for each of them.
constexpr std::size_t STORED_BELOW = 64;

std::expected<void, std::string> write_zip(const std::filesystem::path& archive,
                                           const std::vector<ArchiveEntry>& entries) {
    int error = 0;
    // ZIP_TRUNCATE drops the entries of an archive already at this path, so the result holds just
    // the ones given here.
    zip_t* zip = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (zip == nullptr) return std::unexpected("cannot create " + archive.string());
    for (const auto& entry : entries) {
        zip_int64_t index = -1;
        if (entry.name.ends_with('/')) {
            index = zip_dir_add(zip, entry.name.c_str(), ZIP_FL_ENC_RAW);
        } else {
            // The buffer must live until zip_close: libzip reads it then.
            zip_source_t* source =
                zip_source_buffer(zip, entry.content.data(), entry.content.size(), 0);
            // A successful add takes over the source, which is why only the failure branch frees
            // it. A file name given twice keeps the later content, while a folder given twice
            // makes zip_dir_add fail.
            index =
                zip_file_add(zip, entry.name.c_str(), source, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE);
            if (index < 0) {
                zip_source_free(source);
            } else if (entry.content.size() < STORED_BELOW &&
                       zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), ZIP_CM_STORE,
                                                0) != 0) {
                index = -1;
            }
        }
        // Unix keeps the mode in the upper 16 bits of the external attributes: 0100644 is 0x81A4,
        // stored as 0x81A40000.
        if (index < 0 ||
            zip_file_set_external_attributes(zip, static_cast<zip_uint64_t>(index), 0,
                                             ZIP_OPSYS_UNIX, entry.unix_mode << 16) != 0) {
            // The text belongs to the archive handle, so it is copied before zip_discard frees it.
            std::string text = zip_strerror(zip);
            zip_discard(zip);
            return std::unexpected(text);
        }
    }
    // A failed zip_close leaves the handle open, so it still has to be discarded.
    if (zip_close(zip) != 0) {
        std::string text = zip_strerror(zip);
        zip_discard(zip);
        return std::unexpected(text);
    }
    return {};
}

namespace {

// The script's complaints go to its standard error: a failure reports them.
std::expected<void, std::string> make_release(std::vector<std::string> arguments) {
    // The shell takes the script as $0 and the arguments as "$@", so paths with spaces need no
    // quoting. exec puts the script in the shell's place, and its exit status is the one checked
    // below.
    std::vector<std::string> argv{"/bin/sh", "-c", R"(exec "$0" "$@" 2>&1)", LARKSPUR_MAKE_RELEASE};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const auto script = run_to_end(std::move(argv));
    if (script.status != 0) return std::unexpected("make-release.sh failed:\n" + script.output);
    return {};
}

std::string random_bytes(std::size_t count) {
    std::string bytes(count, '\0');
    // Seeded with the count, so the same size gives the same bytes on each run.
    std::mt19937_64 random(count);
    for (auto& byte : bytes)
        byte = static_cast<char>(random());
    return bytes;
}

}  // namespace

std::expected<void, std::string> publish_release(
    const std::filesystem::path& releases, const std::string& version, const std::string& marker,
    std::size_t filler_bytes, const std::vector<ArchiveEntry>& extra_files,
    const std::filesystem::path& game_program,
    const std::optional<std::filesystem::path>& signing_key) {
    namespace fs = std::filesystem;
    TempDir scratch("larkspur-release");
    const fs::path game = scratch.path() / "game";
    std::vector<ArchiveEntry> files{{"data/version.txt", marker}};
    if (filler_bytes > 0) files.push_back({"data/filler.bin", random_bytes(filler_bytes)});
    files.insert(files.end(), extra_files.begin(), extra_files.end());
    std::error_code error;
    fs::create_directories(game, error);
    if (!fs::copy_file(game_program, game / "Brindlemoor.exe", error))
        return std::unexpected("cannot copy the stand-in game: " + error.message());
    // Written in list order, so an extra file named data/version.txt replaces the marker.
    for (const auto& file : files) {
        fs::create_directories((game / file.name).parent_path(), error);
        std::ofstream out(game / file.name, std::ios::binary);
        // The flush brings out a write error, such as a full disk, before the script packs the
        // folder.
        if (!(out << file.content) || !out.flush())
            return std::unexpected("cannot write " + file.name);
    }

    std::vector<std::string> arguments;
    if (signing_key) arguments = {"--sign", signing_key->string()};
    arguments.insert(arguments.end(), {game.string(), version, releases.string()});
    return make_release(std::move(arguments));
}

std::expected<void, std::string> resign_release(const std::filesystem::path& releases,
                                                const std::string& version,
                                                const std::filesystem::path& signing_key) {
    return make_release({"--sign", signing_key.string(), "--resign", version, releases.string()});
}

}  // namespace larkspur::fixtures
