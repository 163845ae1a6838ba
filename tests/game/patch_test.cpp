// Updates that fetch only what changed, against nginx with real archives: the
// tree a patch leaves is the tree a whole install of the same release
// leaves, modes included, whatever changed, whatever wrote the archive and
// whatever serves it; a patch cut short goes on where it stopped.
#include "game/patch/patch.hpp"

#include <future>
#include <map>
#include <mutex>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zip.h>

#include "game/install/archive_sink.hpp"
#include "game/play.hpp"
#include "game/release_version.hpp"
#include "support/child_process.hpp"
#include "support/files.hpp"
#include "support/loop_btrfs.hpp"
#include "support/nginx_server.hpp"
#include "support/play_outcome.hpp"
#include "support/recording_channel.hpp"
#include "support/recording_window.hpp"
#include "support/run_task.hpp"
#include "support/small_tmpfs.hpp"
#include "support/temp_dir.hpp"

namespace larkspur::game {
namespace {

namespace fs = std::filesystem;
using fixtures::noise;
using namespace std::chrono_literals;
using fixtures::AccessLogEntry;
using fixtures::outcome;
using fixtures::read_file;
using testing::HasSubstr;

// A release's files by path, with their modes: what a game folder holds.
struct Item {
    // The whole contents, written to disk by publish() and compared with the installed file
    // afterwards.
    std::string content;
    // Octal permission bits, handed to chmod as they are. The default suits plain files, so a
    // release names a mode just for its executables.
    unsigned mode = 0644;
};
using Tree = std::map<std::string, Item>;

// A release host that sends the ranges a patch fetches (but the first, of
// the archive's end) at 150 kB/s, so that a test can stop it half-way (nginx
// sends a second's worth at once, then holds back).
const std::string SLOW_RANGES =
    R"(location / { if ($http_range ~ "^bytes=[0-9]") { set $limit_rate 150k; } })";

// The entries of an archive, folders included.
std::uint64_t entries_in(const fs::path& archive) {
    int error = 0;
    zip_t* zip = zip_open(archive.c_str(), ZIP_RDONLY, &error);
    // An archive that cannot be opened counts as zero entries rather than ending the test here.
    if (zip == nullptr) return 0;
    const auto count = static_cast<std::uint64_t>(zip_get_num_entries(zip, 0));
    // Closes the archive without writing anything back, which is all that a reader needs.
    zip_discard(zip);
    return count;
}

// The release every case starts from: the stand-in game and files of every
// kind, the large ones random so that their bytes dominate the archive.
Tree base_release() {
    // The random files add up to 2.4 MB, and random bytes do not compress. Changing data/a.bin
    // with its 200 kB therefore stays far below half of the archive, while changing large.bin and
    // keep.bin together, 2.1 MB, goes far above it. The tests call this again to get the expected
    // bytes, so the same arguments to noise() must give the same bytes.
    return {
        {"Brindlemoor.exe", {read_file(LARKSPUR_FAKE_GAME), 0755}},
        {"data/large.bin", {noise(1'500'000, 12)}},
        {"data/keep.bin", {noise(600'000, 1)}},
        {"data/a.bin", {noise(200'000, 2)}},
        {"data/b.txt", {std::string(30'000, 'b')}},
        {"data/c.bin", {noise(100'000, 3)}},
        {"docs/readme.txt", {"Brindlemoor\n"}},
        {"tools/run.sh", {"#!/bin/sh\nexec ./Brindlemoor.exe\n", 0755}},
        {"empty.txt", {""}},
    };
}

// How the archive is written: Info-ZIP through the release script, or
// Python's zipfile with its options.
enum class Writer { info_zip, stored, descriptors, zip64 };

// What a folder holds, as comparable text: each entry's kind, permission
// bits and contents.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        // lstat does not follow symbolic links, so a link shows up as "other" and not as the file
        // it points to.
        struct stat status {};
        ::lstat(entry.path().c_str(), &status);
        // Names are relative to the folder, which lets trees at two different places be compared.
        const std::string name = fs::relative(entry.path(), folder).string();
        // The mode is written in decimal: 0644 appears as 420 in a failure message.
        const std::string mode = std::to_string(status.st_mode & 07777);
        found[name] = S_ISDIR(status.st_mode)   ? "folder " + mode
                      : S_ISREG(status.st_mode) ? "file " + mode + " " + read_file(entry.path())
                                                : "other";
    }
    return found;
}

// Writes `content` over the file from its start, in place, as a game writes
// its own files.
void write_in_place(const fs::path& path, std::string_view content) {
    // Neither truncates nor replaces the file. The inode stays the same, so the write would show
    // through a hard link to it as well.
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(descriptor, 0);
    EXPECT_EQ(::pwrite(descriptor, content.data(), content.size(), 0),
              static_cast<ssize_t>(content.size()));
    ::close(descriptor);
}

// The bytes of the archive a request received.
std::uint64_t archive_bytes(const std::vector<AccessLogEntry>& log) {
    // Counts response bodies alone, without headers, and leaves out the requests for VERSION.
    std::uint64_t bytes = 0;
    for (const auto& entry : log)
        if (entry.uri.ends_with(".zip")) bytes += entry.body_bytes_sent;
    return bytes;
}

// Keeps the order of the log, so front() is the first archive request made and back() the last.
std::vector<AccessLogEntry> archive_requests(const std::vector<AccessLogEntry>& log) {
    std::vector<AccessLogEntry> requests;
    for (const auto& entry : log)
        if (entry.uri.ends_with(".zip")) requests.push_back(entry);
    return requests;
}

// The fixture for a release host and one player's data folder. A test calls publish() to put a
// release under www_, start_host() to serve it and play() to install it, then publishes a second
// version and plays again. new_requests() gives the archive requests in between. Once cache_ is
// set, archives are fetched through it and its log is the one read.
class Patch : public testing::Test {
protected:
    // The environment outlasts a single test in this process, so the record path is pointed at
    // this test's own folder and a sleep set earlier is removed.
    void SetUp() override {
        ::setenv("LARKSPUR_TEST_RECORD", (scratch_.path() / "game-record.txt").c_str(), 1);
        ::unsetenv("LARKSPUR_TEST_SLEEP_MS");
    }

    // Makes `tree` release `version` on the host, written by `writer`.
    void publish(const std::string& version, const Tree& tree, Writer writer = Writer::info_zip) {
        // Each version has its own source folder, so publishing 1.1.0 leaves the files of 1.0.0
        // alone.
        const fs::path folder = scratch_.path() / ("tree-" + version);
        // A test may publish the same version twice; files left from the first tree would end up
        // in the second archive.
        fs::remove_all(folder);
        for (const auto& [name, item] : tree) {
            fs::create_directories((folder / name).parent_path());
            fixtures::write_file(folder / name, item.content);
            // Set explicitly because the mode of a newly created file depends on the umask, and
            // the modes are part of what is compared.
            ASSERT_EQ(::chmod((folder / name).c_str(), item.mode), 0);
        }
        if (writer == Writer::info_zip) {
            // The script is given the web root and is left to put both the archive and VERSION
            // there, hence the early return.
            const auto made = fixtures::run_to_end(
                {LARKSPUR_MAKE_RELEASE, folder.string(), version, www_.path().string()});
            ASSERT_EQ(made.status, 0) << made.output;
            return;
        }
        const fs::path archive = www_.path() / version / "windows.zip";
        fs::create_directories(archive.parent_path());
        std::vector<std::string> command{"/usr/bin/python3", LARKSPUR_ZIP_VARIANTS, folder.string(),
                                         archive.string()};
        if (writer == Writer::stored) command.push_back("--stored");
        if (writer == Writer::descriptors) command.push_back("--descriptors");
        // The zip64 shape is combined with data descriptors, so it covers both at once.
        if (writer == Writer::zip64) command.insert(command.end(), {"--zip64", "--descriptors"});
        const auto made = fixtures::run_to_end(command);
        ASSERT_EQ(made.status, 0) << made.output;
        // Comes after the archive is complete, so VERSION does not name a release whose archive is
        // still being written.
        fixtures::write_file(www_.path() / "VERSION", version + "\n");
    }

    // The extra text goes into the server's configuration. The server reads from www_ itself, so a
    // release published later is served without a restart.
    void start_host(std::string locations = {}) {
        auto nginx = fixtures::NginxServer::start(www_.path(), std::move(locations));
        ASSERT_TRUE(nginx) << nginx.error();
        host_.emplace(std::move(*nginx));
    }
    // VERSION comes straight from the host even when a cache is in front of the archives, so a new
    // release is noticed at once.
    ReleaseHost release_host() const {
        const auto& server = cache_ ? *cache_ : *host_;
        return {host_->url("/VERSION"), server.url("")};
    }

    // One whole online Play into `data`.
    std::string play(const fs::path& data, std::shared_ptr<fixtures::RecordingChannel> channel =
                                               std::make_shared<fixtures::RecordingChannel>()) {
        // The runtime, the busy flag and the play request are new for each call, as in a launcher
        // just started. What carries over from one Play to the next is on disk in the data folder.
        platform::Runtime runtime;
        Busy busy;
        PlayRequest play_request;
        PlayContext context{runtime,
                            busy,
                            play_request,
                            std::make_shared<fixtures::RecordingWindow>(),
                            std::move(channel),
                            [data]() -> std::expected<fs::path, std::string> { return data; },
                            release_host()};
        return outcome(fixtures::run_task(runtime, game::play(context, false)).value());
    }

    // The patch alone, over the release in `data_`: `after_hashing` runs
    // once the installed files are hashed.
    std::expected<Patched, PatchFailure> patch_only(const std::string& version,
                                                    std::function<void()> after_hashing) {
        // Works without game::play, so it can see a PatchFailure that play() reports just as text.
        // On success the new tree is left in game.new and is not moved to game, which is why the
        // tests look there.
        const auto folders = GameFolders::under(data_);
        const auto files = ReleaseFiles::of(folders, release_host(), version);
        // patch_release is called directly here, so the folder for its files has to be made first.
        fs::create_directories(folders.downloads);
        fixtures::RecordingChannel channel;
        PatchReport report;
        report.after_hashing = std::move(after_hashing);
        // A factory, so an ArchiveSink is made when the patch asks for one. It refers to locals of
        // this function, which live until patch_release has returned.
        const WholeArchiveSinks whole_archive = [&]() -> std::unique_ptr<WholeArchive> {
            return std::make_unique<ArchiveSink>(files, channel);
        };
        return patch_release(build_http_client(), files, folders, channel, {}, whole_archive,
                             &report);
    }

    // Moves the data folder onto a btrfs of its own; its error where there
    // is none to be had.
    std::string use_btrfs() {
        btrfs_.emplace(scratch_.path() / "disk");
        // data_ moves only if the mount worked, and the tests call this before their first Play,
        // so a release is never split between two disks.
        if (btrfs_->error().empty()) data_ = btrfs_->path() / "com.brindlemoor.launcher";
        return btrfs_->error();
    }

    // What a whole install of the current release leaves.
    std::map<std::string, std::string> fresh_install() {
        // An empty data folder has no installed release to patch from, so this Play fetches the
        // whole archive. Its requests land in the same log, so a test has to call new_requests()
        // before it calls this.
        const fixtures::TempDir fresh;
        EXPECT_EQ(play(fresh.path()), "ok");
        return snapshot(fresh.path() / "game");
    }

    // The log of the host's archive requests since the last call.
    std::vector<AccessLogEntry> new_requests() {
        // seen_ is a position in one server's log. A test that uses a cache must therefore set
        // cache_ before its first call here.
        auto log = (cache_ ? *cache_ : *host_).access_log();
        std::vector<AccessLogEntry> fresh(log.begin() + static_cast<std::ptrdiff_t>(seen_),
                                          log.end());
        // Moves past the VERSION requests too. Calling this and dropping the result is how a test
        // discards the traffic of its setup.
        seen_ = log.size();
        return archive_requests(fresh);
    }

    // Computed on each call, because use_btrfs() may change data_ after construction.
    fs::path game() const { return data_ / "game"; }
    fs::path downloads() const { return data_ / "downloads"; }

    fixtures::TempDir scratch_{"larkspur-patch"};
    fixtures::TempDir www_{"larkspur-patch-www"};
    fixtures::TempDir data_folder_{"larkspur-patch-data"};
    // Uses data_folder_, so it must be declared after it: members are initialised in the order of
    // their declaration.
    fs::path data_ = data_folder_.path() / "com.brindlemoor.launcher";
    // Servers start when a test asks for them. Declared after www_, they are destroyed before the
    // folder they serve is removed.
    std::optional<fixtures::NginxServer> host_;
    std::optional<fixtures::NginxServer> cache_;
    std::size_t seen_ = 0;
    // Unmounted before the folders above are removed.
    std::optional<fixtures::LoopBtrfs> btrfs_;
};

struct Change {
    std::string name;
    // Edits a copy of base_release() into the release to update to.
    std::function<void(Tree&)> apply;
    bool btrfs = false;  // the data folder on a file system that makes clones
};

// Patch is already a testing::Test, so the parameter comes from WithParamInterface; TestWithParam
// would bring in that base a second time.
class PatchChanges : public Patch, public testing::WithParamInterface<Change> {};

TEST_P(PatchChanges, LeaveTheTreeOfAWholeInstallFetchingOnlyTheChange) {
    if (GetParam().btrfs) {
        // A machine where the disk cannot be mounted skips the case instead of failing it.
        if (const auto missing = use_btrfs(); !missing.empty()) GTEST_SKIP() << missing;
    }
    publish("1.0.0", base_release());
    start_host();
    ASSERT_EQ(play(data_), "ok");
    // As the running game holds its files, from before the update to after.
    const int held = ::open((game() / "data/keep.bin").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // Drops the requests of the first install, which took the whole archive.
    new_requests();

    Tree next = base_release();
    GetParam().apply(next);
    publish("1.1.0", next);
    ASSERT_EQ(play(data_), "ok");
    const auto requests = new_requests();
    const auto archive_size = fs::file_size(www_.path() / "1.1.0/windows.zip");

    // fresh_install() runs after the requests were collected above, so its own download is not
    // counted as part of the patch.
    EXPECT_EQ(snapshot(game()), fresh_install());
    EXPECT_EQ(read_file(data_ / "game.json"), R"({"version":"1.1.0"})");
    // The downloads folder is empty once the update is done, so neither fetched pieces nor a
    // journal stay behind.
    EXPECT_TRUE(fs::is_empty(downloads()));
    EXPECT_FALSE(fs::exists(data_ / "game.new"));
    EXPECT_FALSE(fs::exists(data_ / "game.old"));
    // Only parts of the archive, and far less than all of it: the unchanged
    // large files are taken from the installed release.
    ASSERT_FALSE(requests.empty());
    for (const auto& request : requests) {
        EXPECT_EQ(request.status, 206) << testing::PrintToString(request);
        EXPECT_TRUE(request.range) << testing::PrintToString(request);
    }
    EXPECT_LT(archive_bytes(requests), archive_size / 2);
    // The old release is gone but for the file held open, whose blocks a
    // clone still shares.
    if (GetParam().btrfs) {
        // keep.bin did not change, so it should be a clone. The descriptor still holds the old
        // inode and its blocks, which gives the clone something to share with even though the old
        // folder is gone.
        EXPECT_TRUE(fixtures::shares_blocks(game() / "data/keep.bin"));
    }
    // Yet no file of the new release is one the old game can still write.
    ASSERT_EQ(::pwrite(held, "written by the old game", 23, 0), 23);
    ::close(held);
    // The write of 23 bytes went to the old inode. Had the patch reused the file by a hard link,
    // those bytes would now stand at the start of the new release's file.
    EXPECT_EQ(read_file(game() / "data/keep.bin"), next["data/keep.bin"].content);
}

// The changes are small next to the archive, so the limit of half its size holds for each.
// Flipping a bit keeps the file's size, so it cannot be found by length; adding text changes both.
// The rename and the move keep the contents and change just the path.
INSTANTIATE_TEST_SUITE_P(
    Releases, PatchChanges,
    testing::Values(
        Change{"AddsAFile", [](Tree& tree) { tree["data/new.bin"] = {noise(50'000, 9)}; }},
        Change{"RemovesAFile", [](Tree& tree) { tree.erase("data/c.bin"); }},
        Change{"ChangesAByte", [](Tree& tree) { tree["data/a.bin"].content[1234] ^= 0x40; }},
        Change{"ChangesASize", [](Tree& tree) { tree["data/b.txt"].content += "more"; }},
        Change{"RenamesAFile",
               [](Tree& tree) {
                   // Copied before the old name is erased. Inserting into a map leaves references
                   // to other entries valid, so both sides can be used in one statement.
                   tree["data/c2.bin"] = tree["data/c.bin"];
                   tree.erase("data/c.bin");
               }},
        Change{"ChangesOnlyExecuteBits",
               [](Tree& tree) {
                   // One file loses its execute bits and another gains them, with the contents of
                   // both unchanged, so a patch that compared contents alone would leave the wrong
                   // modes.
                   tree["tools/run.sh"].mode = 0644;
                   tree["docs/readme.txt"].mode = 0755;
               }},
        Change{"MovesAFileIntoANewFolder",
               [](Tree& tree) {
                   tree["manual/en/readme.txt"] = tree["docs/readme.txt"];
                   tree.erase("docs/readme.txt");
               }},
        Change{"ChangesNothing", [](Tree&) {}},
        Change{"ChangesAByteOnBtrfs", [](Tree& tree) { tree["data/a.bin"].content[1234] ^= 0x40; },
               true}),
    [](const auto& tested) { return tested.param.name; });

TEST_F(Patch, ADamagedOrDeletedInstalledFileIsFetchedAgain) {
    publish("1.0.0", base_release());
    start_host();
    ASSERT_EQ(play(data_), "ok");
    std::string damaged = read_file(game() / "data/keep.bin");
    // A single bit, with the length kept, so the damage shows in a hash of the file but not in its
    // size.
    damaged[100'000] ^= 1;
    fixtures::write_file(game() / "data/keep.bin", damaged);
    fs::remove(game() / "data/a.bin");
    new_requests();

    // The same files under a new version. Nothing differs between the two releases, so whatever is
    // fetched is due to the damaged file and the deleted one.
    publish("1.0.1", base_release());
    ASSERT_EQ(play(data_), "ok");
    const auto fetched = archive_bytes(new_requests());
    EXPECT_EQ(snapshot(game()), fresh_install());
    EXPECT_EQ(read_file(game() / "data/keep.bin"), base_release()["data/keep.bin"].content);
    // keep.bin and a.bin hold 600,000 and 200,000 random bytes, which do not compress, so at least
    // 800,000 bytes must come from the host. The upper limit leaves room for the directory and
    // overhead.
    EXPECT_GE(fetched, 800'000u);
    EXPECT_LT(fetched, 1'200'000u) << "a patch, not the whole archive";
}

struct Host {
    std::string name;
    std::string locations;  // of the release host's nginx
    // False means that the host answers a range request with the whole archive, which the test
    // then expects to be used.
    bool patches;           // whether ranges are served
};

class PatchHosts : public Patch, public testing::WithParamInterface<Host> {};

TEST_P(PatchHosts, InstallTheReleaseWhateverTheyServe) {
    publish("1.0.0", base_release());
    // The first install goes through the same configuration, so a host must also be able to send
    // the archive whole.
    start_host(GetParam().locations);
    ASSERT_EQ(play(data_), "ok");
    new_requests();

    Tree next = base_release();
    // One changed byte in a file of 200 kB, so where ranges work the patch stays well below half
    // of the archive.
    next["data/a.bin"].content[5] ^= 1;
    publish("1.1.0", next);
    ASSERT_EQ(play(data_), "ok");
    const auto requests = new_requests();
    const auto archive_size = fs::file_size(www_.path() / "1.1.0/windows.zip");
    EXPECT_EQ(snapshot(game()), fresh_install());
    EXPECT_TRUE(fs::is_empty(downloads()));
    if (GetParam().patches) {
        EXPECT_LT(archive_bytes(requests), archive_size / 2) << testing::PrintToString(requests);
    } else {
        // The answer to the first range request is the whole archive, used
        // as the download: nothing is fetched twice.
        ASSERT_EQ(requests.size(), 1u) << testing::PrintToString(requests);
        EXPECT_EQ(requests[0].status, 200);
        // The body is the full archive, and with a single request in the log this is the one
        // download there was.
        EXPECT_EQ(requests[0].body_bytes_sent, archive_size);
    }
}

// With max_ranges 0 nginx ignores the Range header and answers 200 with everything. The last host
// rejects just the form that asks for the end of a file, bytes=-N, with status 416. Ranges that
// name a start still work there, so the patch has to find the archive's end another way and go on.
INSTANTIATE_TEST_SUITE_P(
    Servers, PatchHosts,
    testing::Values(Host{"PlainNginx", "", true},
                    Host{"NoRanges", "location / { max_ranges 0; }", false},
                    Host{"NoSuffixRanges",
                         R"(location / { if ($http_range ~ "^bytes=-") { return 416; } })", true}),
    [](const auto& tested) { return tested.param.name; });

TEST_F(Patch, ThroughASliceCacheTheBytesAreTheSameAndTheSecondPlayerIsServedFromIt) {
    publish("1.0.0", base_release());
    start_host();
    auto cache = fixtures::NginxServer::start_slice_cache(host_->port());
    ASSERT_TRUE(cache) << cache.error();
    // Set before either player installs, so both go through the cache from the start and seen_
    // counts in its log.
    cache_.emplace(std::move(*cache));
    const fixtures::TempDir second;
    // A second player with a data folder of their own, starting from the same release.
    const fs::path second_data = second.path() / "data";
    ASSERT_EQ(play(data_), "ok");
    ASSERT_EQ(play(second_data), "ok");

    Tree next = base_release();
    next["data/c.bin"].content[99] ^= 1;
    publish("1.1.0", next);
    new_requests();
    const auto origin_before = archive_requests(host_->access_log()).size();
    ASSERT_EQ(play(data_), "ok");
    const auto first = new_requests();
    // Read between the two updates, so requests added to the origin's log up to here belong to the
    // first player.
    const auto origin_between = archive_requests(host_->access_log()).size();
    ASSERT_EQ(play(second_data), "ok");
    const auto second_requests = new_requests();

    const auto whole = fresh_install();
    EXPECT_EQ(snapshot(game()), whole);
    EXPECT_EQ(snapshot(second_data / "game"), whole);
    EXPECT_GT(origin_between, origin_before) << "the first player's patch reached the origin";
    EXPECT_EQ(archive_requests(host_->access_log()).size(), origin_between)
        << "the second player's patch came from the cache";
    // Both players start from identical trees, so they ask for the same bytes whether the cache
    // had them or not.
    EXPECT_EQ(archive_bytes(second_requests), archive_bytes(first));
    EXPECT_LT(archive_bytes(first), fs::file_size(www_.path() / "1.1.0/windows.zip") / 2);
}

class PatchWriters : public Patch, public testing::WithParamInterface<Writer> {};

TEST_P(PatchWriters, ArchivesOfEveryShapePatchLikeTheyInstall) {
    // Both releases come from the same writer, so the first install is tested on that archive
    // shape as well as the patch.
    publish("1.0.0", base_release(), GetParam());
    start_host();
    ASSERT_EQ(play(data_), "ok");
    new_requests();
    Tree next = base_release();
    // One entry grows by a byte and one is new, so the patch has both a changed and an added entry
    // to fetch in this shape.
    next["data/b.txt"].content += "!";
    next["data/d.bin"] = {noise(20'000, 4)};
    publish("1.1.0", next, GetParam());
    ASSERT_EQ(play(data_), "ok");
    EXPECT_LT(archive_bytes(new_requests()), fs::file_size(www_.path() / "1.1.0/windows.zip") / 2);
    EXPECT_EQ(snapshot(game()), fresh_install());
}

INSTANTIATE_TEST_SUITE_P(Archives, PatchWriters,
                         testing::Values(Writer::info_zip, Writer::stored, Writer::descriptors,
                                         Writer::zip64),
                         [](const auto& tested) {
                             // Lists the writers without a default, so a compiler that checks
                             // switches can point out a new one that has no name here.
                             switch (tested.param) {
                                 case Writer::info_zip:
                                     return "InfoZip";
                                 case Writer::stored:
                                     return "Stored";
                                 case Writer::descriptors:
                                     return "DataDescriptors";
                                 case Writer::zip64:
                                     return "Zip64";
                             }
                             return "";
                         });

TEST_F(Patch, MostOfTheArchiveChangedIsTheWholeDownloadWithOneLineSayingWhy) {
    publish("1.0.0", base_release());
    start_host();
    ASSERT_EQ(play(data_), "ok");
    new_requests();
    Tree next = base_release();
    // Together with large.bin below, 2.1 MB of the 2.4 MB of random data is new, so fetching
    // ranges would save little.
    next["data/keep.bin"] = {noise(600'000, 77)};
    next["data/large.bin"] = {noise(1'500'000, 78)};
    publish("1.1.0", next);

    // Captures the second Play alone, so the text compared below is what this one decision
    // printed.
    testing::internal::CaptureStderr();
    const auto played = play(data_);
    const std::string said = testing::internal::GetCapturedStderr();
    ASSERT_EQ(played, "ok");
    // MatchesRegex has to match the whole text, so a second line on stderr would fail the test as
    // well. The two byte counts are left open.
    EXPECT_THAT(said, testing::MatchesRegex("patching the installed release: the changed entries "
                                            "take [0-9]+ bytes of the archive's [0-9]+ bytes; "
                                            "downloading the whole archive\n"));
    const auto requests = new_requests();
    ASSERT_FALSE(requests.empty());
    // Looks at the last request, since the patch may first have fetched ranges to learn what
    // changed.
    EXPECT_FALSE(requests.back().range);
    EXPECT_EQ(requests.back().status, 200);
    EXPECT_EQ(snapshot(game()), fresh_install());
    EXPECT_TRUE(fs::is_empty(downloads()));
}

// A release whose folders Windows takes for one ("Data/" beside "data/") is
// refused by the patch for the whole archive to try, which refuses it the
// same: the installed release stays.
TEST_F(Patch, ANewReleaseWithNamesDifferingOnlyInCaseIsRefusedAsTheWholeArchiveRefusesIt) {
    publish("1.0.0", base_release());
    start_host();
    ASSERT_EQ(play(data_), "ok");
    const auto installed = snapshot(game());
    Tree next = base_release();
    next["Data/extra.bin"] = {noise(50'000, 9)};
    publish("1.1.0", next);

    // Run on its own first, because play() would go on to the whole archive and hide that the
    // patch itself refused the release.
    const auto patched = patch_only("1.1.0", {});
    ASSERT_FALSE(patched);
    // fall_back tells the caller to try the whole archive. Here that try ends with the same
    // message, which the next check reads from play().
    EXPECT_TRUE(patched.error().fall_back);
    EXPECT_THAT(patched.error().error.message,
                testing::MatchesRegex("unsafe path in archive: (Data|data)/.*"));
    EXPECT_THAT(play(data_), HasSubstr(patched.error().error.message));
    EXPECT_EQ(snapshot(game()), installed);
}

TEST_F(Patch, ProgressCountsTheBytesFetchedAndEveryEntry) {
    Tree base = base_release();
    // Sixty small unchanged files, so that most entries are reused and a count of fetched entries
    // alone would be clearly wrong.
    for (int i = 0; i < 60; ++i)
        base["data/many/" + std::to_string(i)] = {std::to_string(i)};
    publish("1.0.0", base);
    // Slow enough for a few download messages.
    start_host(SLOW_RANGES);
    ASSERT_EQ(play(data_), "ok");
    Tree next = base;
    next["data/a.bin"] = {noise(200'000, 5)};
    publish("1.1.0", next);
    // Kept by the test, so that the messages can be read after the Play; the first install used a
    // channel of its own.
    auto channel = std::make_shared<fixtures::RecordingChannel>();
    ASSERT_EQ(play(data_, channel), "ok");

    std::vector<double> percents;
    std::vector<std::uint64_t> files;
    std::uint64_t count = 0;
    for (const auto& message : channel->messages()) {
        const auto json = nlohmann::json::parse(message);
        if (json["event"] == "download") percents.push_back(json["percent"].get<double>());
        if (json["event"] == "extract") {
            files.push_back(json["file"].get<std::uint64_t>());
            count = json["count"].get<std::uint64_t>();
        }
    }
    ASSERT_FALSE(percents.empty());
    // Progress must not go backwards, even though the bytes arrive in several separate ranges.
    EXPECT_TRUE(std::ranges::is_sorted(percents));
    // The changed file is about 200 kB of more than 2.4 MB. Measured against the whole archive the
    // percentage would stay below ten, so passing 50 shows that it is measured against what is
    // fetched.
    EXPECT_GT(percents.back(), 50.0) << "the bytes to fetch are the whole of the download";
    // Every entry of the release counts, the reused ones too.
    EXPECT_EQ(count, entries_in(www_.path() / "1.1.0/windows.zip"));
    ASSERT_FALSE(files.empty());
    // The file number starts at zero, so the last entry is count - 1.
    EXPECT_EQ(files.back(), count - 1);
}

// A patch cut short by a kill at each of its steps, in a play driver of its
// own, and then the next Play.
class PatchKilled : public Patch, public testing::WithParamInterface<std::string> {};

TEST_P(PatchKilled, GoesOnWhereItStoppedAndLeavesNothingBehind) {
    publish("1.0.0", base_release());
    start_host(SLOW_RANGES);
    ASSERT_EQ(play(data_), "ok");
    Tree next = base_release();
    // 600 kB of new data at 150 kB/s: the first second's worth comes at once and the rest takes
    // about three seconds, which leaves time to kill the patch while it fetches.
    next["data/keep.bin"] = {noise(600'000, 6)};
    next["data/c.bin"].content[3] ^= 1;
    publish("1.1.0", next);
    new_requests();

    // A process of its own, since the kill must not end the test. It works on the same data
    // folder, so the next Play finds what it left there.
    auto driver = fixtures::ChildProcess::start({LARKSPUR_PLAY_DRIVER, data_.string(),
                                                 release_host().version_url,
                                                 release_host().release_base_url});
    ASSERT_TRUE(driver) << driver.error();
    bool reached = false;
    // Ends when the wanted message arrives, when the driver reports its result, or when no further
    // line comes. In the last two cases the step was missed, and the assertion below says so.
    while (auto line = driver->read_line(60s)) {
        if (line->find(GetParam()) != std::string::npos) {
            reached = true;
            break;
        }
        if (line->starts_with("result")) break;
    }
    ASSERT_TRUE(reached) << "the driver never sent " << GetParam();
    driver->kill_group(SIGKILL);
    // A process ended by a signal is reported as 128 plus the signal's number, here 137. Waiting
    // for it also makes sure that nothing is still writing to the data folder.
    ASSERT_EQ(driver->wait(10s), 128 + SIGKILL);
    // Both steps come before the switch to the new release, so the kill must leave the old version
    // recorded and its files whole.
    EXPECT_EQ(read_file(data_ / "game.json"), R"({"version":"1.0.0"})");
    EXPECT_EQ(read_file(game() / "data/keep.bin"), base_release()["data/keep.bin"].content);
    // Read before the next Play starts, so that the bytes fetched before and after the kill can be
    // added up.
    const auto before = new_requests();
    const auto fetched_before = archive_bytes(before);

    ASSERT_EQ(play(data_), "ok");
    const auto after = new_requests();
    EXPECT_EQ(snapshot(game()), fresh_install());
    EXPECT_TRUE(fs::is_empty(downloads()));
    // Nothing fetched twice, give or take what was in flight at the kill.
    EXPECT_LT(fetched_before + archive_bytes(after),
              fs::file_size(www_.path() / "1.1.0/windows.zip") / 2 + 150'000);
    for (const auto& request : after)
        EXPECT_EQ(request.status, 206);
}

// The parameters are pieces of JSON, which may not appear in a test name, so the names are chosen
// by looking for a word in them.
INSTANTIATE_TEST_SUITE_P(Steps, PatchKilled,
                         testing::Values(R"("event":"download")", R"("event":"extract")"),
                         [](const auto& tested) {
                             return tested.param.find("download") != std::string::npos
                                        ? "WhileFetching"
                                        : "WhileBuilding";
                         });

TEST_F(Patch, AClosedLauncherLeavesThePatchForTheNextPlay) {
    publish("1.0.0", base_release());
    start_host(SLOW_RANGES);
    ASSERT_EQ(play(data_), "ok");
    Tree next = base_release();
    next["data/keep.bin"] = {noise(600'000, 8)};
    publish("1.1.0", next);

    {
        // The inner block destroys the runtime and all that belongs to it before the next Play
        // uses the same folder.
        platform::Runtime runtime;
        Busy busy;
        PlayRequest play_request;
        auto channel = std::make_shared<fixtures::RecordingChannel>();
        std::promise<void> downloading;
        // Several download messages arrive, but a promise may be set just once; a second set_value
        // would throw.
        std::once_flag once;
        channel->on_message = [&](const std::string& message) {
            if (message.find(R"("event":"download")") != std::string::npos)
                std::call_once(once, [&] { downloading.set_value(); });
        };
        PlayContext context{
            runtime,       busy,
            play_request,  std::make_shared<fixtures::RecordingWindow>(),
            channel,       [this]() -> std::expected<fs::path, std::string> { return data_; },
            release_host()};
        std::promise<std::string> ended;
        // The result has two layers. The outer one holds a text if the runtime ended the task
        // early, the inner one is the outcome of the Play itself.
        runtime.spawn<std::expected<void, PlayError>>(
            game::play(context, false),
            [&ended](auto result) { ended.set_value(result ? outcome(*result) : result.error()); });
        // Waits for the first download message, so that the shutdown falls into the middle of the
        // fetch and not before it.
        ASSERT_EQ(downloading.get_future().wait_for(60s), std::future_status::ready);
        const auto began = std::chrono::steady_clock::now();
        runtime.shut_down();
        // The remaining data would need seconds at this speed, so a quick return shows that the
        // shutdown does not wait for the transfer.
        EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
        // get() blocks until the callback has run, so this also checks that an interrupted Play
        // still reports an end.
        EXPECT_NE(ended.get_future().get(), "ok");
    }
    EXPECT_EQ(read_file(data_ / "game.json"), R"({"version":"1.0.0"})");
    // What was fetched so far stays on disk under the version's name, for the next Play to go on
    // from.
    EXPECT_TRUE(fs::exists(downloads() / "1.1.0-windows.zip.patch"));

    ASSERT_EQ(play(data_), "ok");
    EXPECT_EQ(snapshot(game()), fresh_install());
    EXPECT_TRUE(fs::is_empty(downloads()));
}

TEST_F(Patch, AnArchiveReplacedOnTheHostMidPatchIsDownloadedWholeAndNeverMixed) {
    publish("1.0.0", base_release());
    start_host(SLOW_RANGES);
    ASSERT_EQ(play(data_), "ok");
    Tree first = base_release();
    // Large enough to be fetched over a few seconds.
    first["data/keep.bin"] = {noise(600'000, 10)};
    publish("1.1.0", first);

    auto driver = fixtures::ChildProcess::start({LARKSPUR_PLAY_DRIVER, data_.string(),
                                                 release_host().version_url,
                                                 release_host().release_base_url});
    ASSERT_TRUE(driver) << driver.error();
    // Stops at the first download message, when a part of the first archive is on disk and the
    // rest is still to come.
    while (auto line = driver->read_line(60s)) {
        if (line->find(R"("event":"download")") != std::string::npos) break;
    }
    driver->kill_group(SIGKILL);
    driver->wait(10s);
    // Without this journal the next Play would have nothing to resume, and the test would pass
    // without checking anything about mixing.
    ASSERT_TRUE(fs::exists(downloads() / "1.1.0-windows.zip.patch.json"));
    new_requests();

    // The same version published again with other contents.
    Tree second = base_release();
    // In this second archive keep.bin is back to its base contents and two other files differ, so
    // pieces saved from the first archive do not fit it.
    second["data/c.bin"] = {noise(100'000, 11)};
    second["data/b.txt"] = {"replaced"};
    publish("1.1.0", second);
    // Keeps whatever this Play prints out of the test's output; the text is dropped and not
    // compared.
    testing::internal::CaptureStderr();
    ASSERT_EQ(play(data_), "ok");
    testing::internal::GetCapturedStderr();

    const auto requests = new_requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().status, 200) << "If-Range answered with the new archive";
    // The answer to the resumed request is already the whole new archive, so it must be used as
    // the download and not be asked for again.
    EXPECT_EQ(requests.size(), 1u) << testing::PrintToString(requests);
    EXPECT_EQ(snapshot(game()), fresh_install());
    EXPECT_EQ(read_file(game() / "data/b.txt"), "replaced");
    // The bytes fetched before the kill were for another keep.bin. Finding the base contents here
    // shows that none of them got into the tree.
    EXPECT_EQ(read_file(game() / "data/keep.bin"), base_release()["data/keep.bin"].content);
    EXPECT_TRUE(fs::is_empty(downloads()));
}

TEST_F(Patch, WithoutAnInstalledRecordTheWholeArchiveIsDownloaded) {
    publish("1.0.0", base_release());
    start_host();
    ASSERT_EQ(play(data_), "ok");
    // The game folder stays complete. Without the record there is just no known release to start
    // from.
    fs::remove(data_ / "game.json");
    new_requests();
    Tree next = base_release();
    next["data/b.txt"].content += "x";
    publish("1.1.0", next);
    testing::internal::CaptureStderr();
    ASSERT_EQ(play(data_), "ok");
    // Having no record is an ordinary case, so the whole download starts without a message, unlike
    // when a patch is given up.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    const auto requests = new_requests();
    ASSERT_EQ(requests.size(), 1u);
    // The first request already asks for the whole archive: no attempt is made to read its
    // directory by a range.
    EXPECT_FALSE(requests[0].range);
    EXPECT_EQ(snapshot(game()), fresh_install());
}

// The release after base_release() in the cases below: one small file
// changed, the rest reused.
Tree next_release() {
    Tree next = base_release();
    next["data/b.txt"].content += "more";
    return next;
}

// An installed file that the player's game writes after the patch hashed it
// and before game.new is built, on a file system with or without clones.
struct LateWrite {
    std::string name;
    // Whether the disk can make clones decides how an untouched file is reused, and so what a late
    // write could reach.
    bool btrfs;
    bool changes_bytes;  // else the very same bytes are written again
};

class PatchLateWrites : public Patch, public testing::WithParamInterface<LateWrite> {};

TEST_P(PatchLateWrites, AreNeverTakenIntoTheNewRelease) {
    if (GetParam().btrfs) {
        if (const auto missing = use_btrfs(); !missing.empty()) GTEST_SKIP() << missing;
    }
    publish("1.0.0", base_release());
    start_host();
    ASSERT_EQ(play(data_), "ok");
    const Tree next = next_release();
    publish("1.1.0", next);

    const fs::path kept = game() / "data/keep.bin";
    std::string written = next.at("data/keep.bin").content;
    // Changes one bit and keeps the length, so the size alone does not give the write away.
    if (GetParam().changes_bytes) written[1000] ^= 1;
    // The hook runs in the gap between hashing and building, which puts the write at the one
    // moment when the recorded hash no longer speaks for the file.
    const auto patched = patch_only("1.1.0", [&] { write_in_place(kept, written); });
    EXPECT_EQ(read_file(kept), written) << "the player's file is left as the game wrote it";
    const fs::path built = data_ / "game.new";
    if (!GetParam().changes_bytes) {
        // No longer the file hashed: copied, and the copy checked.
        ASSERT_TRUE(patched) << patched.error().error.message;
        EXPECT_EQ(read_file(built / "data/keep.bin"), next.at("data/keep.bin").content);
        if (GetParam().btrfs) {
            // A clone of keep.bin would take whatever the file holds at that time. The written
            // file must therefore be copied and checked, while large.bin, which was not touched,
            // is still cloned.
            EXPECT_FALSE(fixtures::shares_blocks(built / "data/keep.bin")) << "a copy";
            EXPECT_TRUE(fixtures::shares_blocks(built / "data/large.bin")) << "a clone";
        }
        return;
    }
    ASSERT_FALSE(patched);
    // The reused bytes are wrong but the archive on the host is fine, so the whole download can
    // still succeed.
    EXPECT_TRUE(patched.error().fall_back);
    EXPECT_THAT(patched.error().error.message,
                HasSubstr("entry data/keep.bin: the installed file changed while it was reused"));
    // The failed patch removes its unfinished tree.
    EXPECT_FALSE(fs::exists(built));
    // The next Play installs the release as it is.
    ASSERT_EQ(play(data_), "ok");
    // The bytes the game wrote are replaced along with the rest of the old release; what counts
    // afterwards is the tree of 1.1.0.
    EXPECT_EQ(snapshot(game()), fresh_install());
}

INSTANTIATE_TEST_SUITE_P(Disks, PatchLateWrites,
                         testing::Values(LateWrite{"SameBytes", false, false},
                                         LateWrite{"OtherBytes", false, true},
                                         LateWrite{"SameBytesOnBtrfs", true, false},
                                         LateWrite{"OtherBytesOnBtrfs", true, true}),
                         [](const auto& tested) { return tested.param.name; });

// The bytes a folder's files hold.
std::uint64_t bytes_below(const fs::path& folder) {
    // Adds up file lengths, not the blocks they take on the disk.
    std::uint64_t total = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) total += entry.file_size();
    return total;
}

TEST_F(Patch, WithoutClonesTheRoomCheckedFirstHoldsACopyOfEveryReusedFile) {
    // A tmpfs: hard links, but no clones.
    fixtures::SmallTmpfs disk(scratch_.path() / "disk", "64m");
    // EPERM means that the user running the test may not mount; that skips the test.
    if (disk.error() == EPERM) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    data_ = scratch_.path() / "disk/com.brindlemoor.launcher";
    publish("1.0.0", base_release());
    start_host();
    // The first install runs with the full 64 MB, since the disk is made small only for the patch.
    ASSERT_EQ(play(data_), "ok");
    publish("1.1.0", next_release());

    // Room for what the patch fetches, not for copies of the installed files.
    struct statvfs status {};
    ASSERT_EQ(::statvfs(data_.c_str(), &status), 0);
    // Blocks in use times the block size: the total less the free ones, which covers all that the
    // install left there.
    const std::uint64_t used = (status.f_blocks - status.f_bfree) * status.f_frsize;
    // Leaves free half the size of the installed files. The one changed text file fits in that
    // easily, while copies of the reused files, nearly the whole game, do not.
    ASSERT_EQ(disk.resize(std::to_string(used + bytes_below(game()) / 2)), 0);
    const auto patched = patch_only("1.1.0", {});
    ASSERT_FALSE(patched);
    // Trying the whole archive would need at least as much room, so the failure is final and
    // reaches the player as an install error.
    EXPECT_FALSE(patched.error().fall_back) << "the whole archive would not fit either";
    EXPECT_EQ(patched.error().error.kind, PlayError::Kind::install);
    EXPECT_THAT(patched.error().error.message, HasSubstr("Not enough disk space: "));
    // The room is checked before building begins, so no partly filled folder is left on a disk
    // that is nearly full.
    EXPECT_FALSE(fs::exists(data_ / "game.new"));
}

}  // namespace
}  // namespace larkspur::game
