// The extraction that follows the download: archives from Info-ZIP and from
// Python's zipfile, plain and strange, are unpacked as they arrive and then
// from the whole file, and must end exactly as the extraction of the whole
// file alone ends: the same tree, modes included, or the same error.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "support/child_process.hpp"
#include "support/files.hpp"
#include "support/recording_channel.hpp"
#include "support/streamed_extraction.hpp"
#include "support/temp_dir.hpp"

namespace larkspur::game {
namespace {

namespace fs = std::filesystem;

struct Item {
    std::string content;
    bool executable = false;
    bool operator==(const Item&) const = default;
};
void PrintTo(const Item& item, std::ostream* out) {
    *out << item.content.size() << " bytes" << (item.executable ? ", executable" : "");
}
using Tree = std::map<std::string, Item>;  // files by path; folders end with '/'

Tree tree_of(const fs::path& root) {
    Tree tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = fs::relative(entry.path(), root).generic_string();
        if (entry.is_directory()) {
            tree[name + "/"] = {};
            continue;
        }
        const auto permissions = entry.status().permissions();
        tree[name] = {fixtures::read_file(entry.path()),
                      (permissions & fs::perms::owner_exec) != fs::perms::none};
    }
    return tree;
}

// Bytes that deflate to about half their size, so that entries span many
// pieces of the download either way.
std::string half_compressible(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::uint32_t state = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < size; ++i) {
        state = state * 1664525u + 1013904223u;
        bytes[i] = i % 2 == 0 ? static_cast<char>(state >> 24) : 'x';
    }
    return bytes;
}

// A small release: folders, an executable, an empty file, files of a few
// bytes, one larger than the download's pieces and one larger than what is
// inflated whole.
void make_release(const fs::path& folder) {
    const std::map<std::string, std::string> files{
        {"Brindlemoor.exe", half_compressible(300 * 1024, 1)},
        {"data/a.txt", "aaaa\n"},
        {"data/empty.bin", ""},
        {"data/sub/b.txt", "bb\n"},
        {"data/sub/large.pak", half_compressible(6 * 1024 * 1024, 2)},
        {"data/sub/deeper/c.txt", std::string(1000, 'c')},
        {"readme.txt", "welcome\n"},
    };
    for (const auto& [name, content] : files) {
        fs::create_directories((folder / name).parent_path());
        fixtures::write_file(folder / name, content);
    }
    fs::permissions(folder / "Brindlemoor.exe", fs::perms::owner_exec | fs::perms::group_exec,
                    fs::perm_options::add);
}

struct StreamCase {
    const char* name;
    // "zip" for Info-ZIP; else the options of zip_variants.py.
    std::vector<std::string> writer;
    // Whether what the stream unpacked is kept, and how many entries it
    // unpacks at least (when the download ends only after it is done).
    bool kept;
    std::size_t streamed_at_least;
    // Bytes cut off the archive's end (a host serving a damaged file).
    std::uint64_t cut_end = 0;
    // A file that must end up executable, or not, whatever the stream did.
    const char* path = nullptr;
    bool executable = false;
};

class StreamedExtraction : public testing::TestWithParam<StreamCase> {
protected:
    void SetUp() override {
        make_release(scratch_.path() / "release");
        archive_ = scratch_.path() / "release.zip";
        const auto& writer = GetParam().writer;
        std::vector<std::string> command;
        if (!writer.empty() && writer[0] == "zip") {
            command = {"/bin/sh", "-c",
                       "cd '" + (scratch_.path() / "release").string() + "' && zip -q -r -X '" +
                           archive_.string() + "' ."};
        } else {
            command = {"/usr/bin/python3", LARKSPUR_ZIP_VARIANTS,
                       (scratch_.path() / "release").string(), archive_.string()};
            command.insert(command.end(), writer.begin(), writer.end());
        }
        const auto made = fixtures::run_to_end(command);
        ASSERT_EQ(made.status, 0) << made.output;
        if (GetParam().cut_end > 0)
            fs::resize_file(archive_, fs::file_size(archive_) - GetParam().cut_end);
        fs::create_directories(scratch_.path() / "downloads");
    }

    // The extraction of the whole file: its tree, or its error.
    std::expected<Tree, std::string> whole() {
        const fs::path target = scratch_.path() / "whole";
        auto result = extract_release(archive_, target, whole_progress_);
        if (!result) return std::unexpected(result.error().text);
        return tree_of(target);
    }

    fixtures::StreamedRun streamed(const fixtures::StreamedOptions& options,
                                   fixtures::RecordingChannel& progress) {
        return fixtures::extract_streamed(archive_, scratch_.path() / "downloads", target(),
                                          progress, options);
    }
    fs::path target() const { return scratch_.path() / "game.new"; }

    // The extract messages begin with the first entry, as the whole file's
    // do, and go on from the first entry the stream left (the last alone
    // when it left none), never back. Where nothing of the stream was kept,
    // they are exactly the whole file's.
    void expect_progress(const fixtures::RecordingChannel& progress,
                         const fixtures::StreamedRun& run) const {
        if (!run.stream_kept) {
            EXPECT_EQ(progress.messages(), whole_progress_.messages());
            return;
        }
        const auto whole = whole_progress_.messages();
        ASSERT_FALSE(whole.empty());
        const auto count = nlohmann::json::parse(whole.back())["count"].get<std::uint64_t>();
        std::vector<std::uint64_t> expected{0};
        const std::uint64_t first = std::min<std::uint64_t>(run.streamed_entries, count - 1);
        for (std::uint64_t index = std::max<std::uint64_t>(first, 1); index < count; ++index) {
            if (index == first || index % 25 == 0 || index == count - 1) expected.push_back(index);
        }
        std::vector<std::uint64_t> sent;
        for (const auto& message : progress.messages()) {
            const auto event = nlohmann::json::parse(message);
            EXPECT_EQ(event["count"], count) << message;
            sent.push_back(event["file"].get<std::uint64_t>());
        }
        EXPECT_EQ(sent, expected);
    }

    fixtures::TempDir scratch_;
    fs::path archive_;
    fixtures::RecordingChannel whole_progress_;
};

TEST_P(StreamedExtraction, EndsAsTheWholeFilesExtraction) {
    const auto expected = whole();
    fixtures::RecordingChannel progress;
    const auto run = streamed({.wait_for_stream = GetParam().cut_end == 0}, progress);
    if (!expected) {
        ASSERT_FALSE(run.result) << "the whole file failed with: " << expected.error();
        EXPECT_EQ(run.result.error().text, expected.error());
        return;
    }
    ASSERT_TRUE(run.result) << run.result.error().text;
    EXPECT_EQ(tree_of(target()), *expected);
    if (GetParam().path != nullptr) {
        EXPECT_EQ(expected->at(GetParam().path).executable, GetParam().executable);
    }
    expect_progress(progress, run);
    // Where the stream and the central directory disagree, nothing of the
    // stream's was kept.
    EXPECT_EQ(run.stream_kept, GetParam().kept);
    EXPECT_GE(run.streamed_entries, GetParam().streamed_at_least);
}

TEST_P(StreamedExtraction, ADownloadCutShortAndResumedEndsTheSame) {
    const auto expected = whole();
    const std::uint64_t size = fs::file_size(archive_);
    fixtures::RecordingChannel progress;
    // Within the first entries, within the large one, and just before the
    // central directory.
    const auto run = streamed(
        {.cuts = {size / 50, size / 2, size - 200}, .wait_for_stream = GetParam().cut_end == 0},
        progress);
    if (!expected) {
        ASSERT_FALSE(run.result);
        EXPECT_EQ(run.result.error().text, expected.error());
        return;
    }
    ASSERT_TRUE(run.result) << run.result.error().text;
    EXPECT_EQ(tree_of(target()), *expected);
    expect_progress(progress, run);
}

INSTANTIATE_TEST_SUITE_P(
    Archives, StreamedExtraction,
    testing::Values(
        // All ten entries (three folders, seven files) as they come.
        StreamCase{"InfoZip", {"zip"}, true, 10}, StreamCase{"Deflated", {}, true, 10},
        StreamCase{"Stored", {"--stored"}, true, 10},
        StreamCase{"Descriptors", {"--descriptors"}, true, 10},
        // Stored data whose size comes after it waits for the central
        // directory: the stream stops at the first file.
        StreamCase{"StoredDescriptors", {"--stored", "--descriptors"}, true, 1},
        StreamCase{"Zip64", {"--zip64"}, true, 10},
        StreamCase{"Zip64Descriptors", {"--zip64", "--descriptors"}, true, 10},
        // The later entry of a name wins, on both paths.
        StreamCase{"RepeatedName", {"--repeat", "data/a.txt"}, true, 11},
        // Its execute bit too: that of the later entry, set or not.
        StreamCase{"RepeatedNameMadePlain",
                   {"--repeat", "Brindlemoor.exe", "--repeat-mode", "644"},
                   true,
                   11,
                   0,
                   "Brindlemoor.exe",
                   false},
        StreamCase{"RepeatedNameMadeExecutable",
                   {"--descriptors", "--repeat", "readme.txt", "--repeat-mode", "755"},
                   true,
                   11,
                   0,
                   "readme.txt",
                   true},
        // What the stream unpacked and the central directory does not list
        // does not survive; nor do files of a name it lists otherwise.
        StreamCase{"UnlistedEntry", {"--unlisted", "data/extra.bin"}, false, 0},
        StreamCase{"ListedUnderAnotherName", {"--listed-as", "data/a.txt=data/z.txt"}, false, 0},
        StreamCase{"ListedWithAnotherCrc", {"--listed-crc", "data/sub/b.txt"}, false, 0},
        StreamCase{"NoCentralDirectory", {}, false, 0, 100}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace larkspur::game
