// scripts/make-release.sh, the one way releases are made: what it writes,
// what it refuses, and that it leaves nothing else behind.
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zip.h>

#include "support/child_process.hpp"
#include "support/immutable_folder.hpp"
#include "support/release_archive.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using larkspur::fixtures::read_file;
using larkspur::fixtures::TempDir;

// The game folder, version and releases folder travel as $0, $1 and $2 after the command text, so
// the shell doesn't parse them: an empty version, or one with a space or newline, reaches the
// script as one argument. Only the script's own path is part of the command text, so it must need
// no quoting.
larkspur::fixtures::Finished make_release(const fs::path& game, const std::string& version,
                                          const fs::path& releases) {
    // The script's complaints go to standard error; the test reads them too.
    return larkspur::fixtures::run_to_end(
        {"/bin/sh", "-c", std::string(LARKSPUR_MAKE_RELEASE) + " \"$0\" \"$1\" \"$2\" 2>&1",
         game.string(), version, releases.string()});
}

// Every path below `folder`, relative, folders with a trailing slash.
std::set<std::string> tree(const fs::path& folder) {
    std::set<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        auto path = fs::relative(entry.path(), folder).string();
        paths.insert(entry.is_directory() ? path + "/" : path);
    }
    return paths;
}

// Entry names of a ZIP archive with their Unix modes.
std::map<std::string, unsigned> zip_modes(const fs::path& archive) {
    std::map<std::string, unsigned> modes;
    int error = 0;
    zip_t* zip = zip_open(archive.c_str(), ZIP_RDONLY, &error);
    // An archive that can't be opened gives an empty map, so the callers' size and contains checks
    // fail rather than the helper.
    if (zip == nullptr) return modes;
    for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        zip_file_get_external_attributes(zip, static_cast<zip_uint64_t>(i), 0, &system,
                                         &attributes);
        // For an entry made on Unix the upper 16 bits of the external attributes are its st_mode.
        // A regular file with mode 0755 is stored as 0100755 << 16, so the shift gives 0100755 and
        // the caller masks it with 0777. Entries from other systems count as mode 0.
        modes[zip_get_name(zip, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW)] =
            system == ZIP_OPSYS_UNIX ? attributes >> 16 : 0;
    }
    // The archive was only read, so it is closed without writing anything back.
    zip_discard(zip);
    return modes;
}

class MakeRelease : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(game_ / "data");
        fs::copy_file(LARKSPUR_FAKE_GAME, game_ / "Brindlemoor.exe");
        std::ofstream(game_ / "data" / "level.txt") << "a level\n";
    }

    // This must stay the first member: the two paths below are initialised from it, in the order
    // of declaration.
    TempDir scratch_{"larkspur-make-release"};
    fs::path game_ = scratch_.path() / "game";
    // SetUp leaves this folder uncreated, so a first release also shows that the script makes it.
    fs::path releases_ = scratch_.path() / "www";
};

TEST_F(MakeRelease, WritesTheArchiveUnderItsVersionThenTheVersionFile) {
    const auto first = make_release(game_, "1.4.0", releases_);
    ASSERT_EQ(first.status, 0) << first.output;
    EXPECT_EQ(read_file(releases_ / "VERSION"), "1.4.0\n");
    // The whole tree is compared, so a leftover temporary file or folder would fail here.
    EXPECT_EQ(tree(releases_), (std::set<std::string>{"1.4.0/", "1.4.0/windows.zip", "VERSION"}));
    const auto modes = zip_modes(releases_ / "1.4.0" / "windows.zip");
    // The three entries are the game, the level file and the folder entry "data/".
    ASSERT_EQ(modes.size(), 3u) << testing::PrintToString(modes);
    EXPECT_EQ(modes.at("Brindlemoor.exe") & 0777, 0755u) << "the game keeps its execute bit";
    EXPECT_EQ(modes.at("data/level.txt") & 0111, 0u);
    EXPECT_TRUE(modes.contains("data/"));

    // A later release becomes the current one; the earlier stays published.
    std::ofstream(game_ / "data" / "level.txt") << "a new level\n";
    const auto second = make_release(game_, "1.4.1_rc-2", releases_);
    ASSERT_EQ(second.status, 0) << second.output;
    EXPECT_EQ(read_file(releases_ / "VERSION"), "1.4.1_rc-2\n");
    EXPECT_EQ(tree(releases_), (std::set<std::string>{"1.4.0/", "1.4.0/windows.zip", "1.4.1_rc-2/",
                                                      "1.4.1_rc-2/windows.zip", "VERSION"}));
}

TEST_F(MakeRelease, TheGameMayLiveInBin) {
    fs::create_directories(game_ / "bin");
    // The game is moved, not copied, so the script can find it only in bin.
    fs::rename(game_ / "Brindlemoor.exe", game_ / "bin" / "Brindlemoor.exe");
    const auto run = make_release(game_, "2.0", releases_);
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(zip_modes(releases_ / "2.0" / "windows.zip").contains("bin/Brindlemoor.exe"));
}

struct Refusal {
    const char* name;
    std::string version;
    int status;
    const char* says;
};

class MakeReleaseRefuses : public MakeRelease, public testing::WithParamInterface<Refusal> {};

TEST_P(MakeReleaseRefuses, AndWritesNothing) {
    const auto run = make_release(game_, GetParam().version, releases_);
    EXPECT_EQ(run.status, GetParam().status);
    EXPECT_NE(run.output.find(GetParam().says), std::string::npos) << run.output;
    // A refused run may leave the releases folder missing or empty; both count as nothing written.
    EXPECT_TRUE(!fs::exists(releases_) || fs::is_empty(releases_));
}

// Each version breaks the rule in one way. In the Newline case both lines would be good versions
// on their own, so a check that looks at one line at a time would let it through.
INSTANTIATE_TEST_SUITE_P(
    Versions, MakeReleaseRefuses,
    testing::Values(Refusal{"Empty", "", 2, "a version is one or more"},
                    Refusal{"Space", "1.0 beta", 2, "a version is one or more"},
                    Refusal{"Slash", "1/2", 2, "a version is one or more"},
                    Refusal{"ParentFolder", "..", 2, "a version is one or more"},
                    Refusal{"NotAscii", "1.\xC3\xA9", 2, "a version is one or more"},
                    Refusal{"Newline", "1.0\n2.0", 2, "a version is one or more"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(MakeRelease, RefusesAFolderWithoutTheGame) {
    fs::remove(game_ / "Brindlemoor.exe");
    const auto run = make_release(game_, "1.0.0", releases_);
    // A bad version ends with status 2, a bad game folder with status 1.
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find("has neither Brindlemoor.exe nor bin/Brindlemoor.exe"),
              std::string::npos)
        << run.output;
    EXPECT_FALSE(fs::exists(releases_ / "VERSION"));

    const auto missing = make_release(scratch_.path() / "nowhere", "1.0.0", releases_);
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.output.find("no such folder"), std::string::npos) << missing.output;
}

// A release folder that cannot take the archive: the current release stays
// current, and no partial files are left.
TEST_F(MakeRelease, AFailedPublishKeepsTheCurrentRelease) {
    ASSERT_EQ(make_release(game_, "1.0.0", releases_).status, 0);
    // The folder of the new version is made beforehand so that it can be locked against changes
    // while the script runs.
    fs::create_directories(releases_ / "1.1.0");
    {
        // The inner block ends this object's life before the tree is read and before the scratch
        // folder is removed.
        larkspur::fixtures::ImmutableFolder immutable(releases_ / "1.1.0");
        MAKE_IMMUTABLE_OR_SKIP(immutable);
        const auto run = make_release(game_, "1.1.0", releases_);
        EXPECT_EQ(run.status, 1) << run.output;
    }
    EXPECT_EQ(read_file(releases_ / "VERSION"), "1.0.0\n");
    // The empty 1.1.0 folder was made by the test itself, so it is expected to remain.
    EXPECT_EQ(tree(releases_),
              (std::set<std::string>{"1.0.0/", "1.0.0/windows.zip", "1.1.0/", "VERSION"}));
}

}  // namespace
