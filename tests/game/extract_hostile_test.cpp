// Archives made to hurt: names so deep that remembering their folders used to
// take gigabytes, an entry that declares 1,000 bytes and inflates to 400 MiB,
// and a bomb of a few megabytes that inflates past 1 GiB. Each is unpacked in
// a process of its own, whose peak memory is measured: it fails with a clear
// error, writes nothing past the sizes the entries declare and nothing
// outside its target; so does the extraction that follows the download.
#include <functional>
#include <tuple>

#include <gtest/gtest.h>
#include <zlib.h>

#include "support/child_process.hpp"
#include "support/crafted_zip.hpp"
#include "support/temp_dir.hpp"
#include "support/text_lines.hpp"

namespace larkspur::game {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr long MEMORY_LIMIT_KIB = 64 * 1024;
constexpr std::uint64_t MIB = 1 << 20;

struct HostileCase {
    const char* name;
    std::function<std::string()> archive;
    const char* error;
    // The most the target may hold afterwards, in bytes of file data.
    std::uint64_t written_at_most;
    std::size_t files_written;
};

// The case, and whether it is unpacked as it arrives.
class HostileArchive : public testing::TestWithParam<std::tuple<HostileCase, bool>> {};

struct TreeSize {
    std::uint64_t bytes = 0;
    std::size_t files = 0;
};

TreeSize tree_size(const fs::path& folder) {
    TreeSize size;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        size.bytes += entry.file_size();
        ++size.files;
    }
    return size;
}

TEST_P(HostileArchive, FailsClearlyInBoundedMemoryWithinItsDeclaredSizes) {
    const auto& [hostile, streamed] = GetParam();
    fixtures::TempDir archives;
    fixtures::TempDir sandbox;
    const auto archive = archives.path() / "release.zip";
    fixtures::write_archive(archive, hostile.archive());
    const auto target = sandbox.path() / "game.new";

    std::vector<std::string> command{LARKSPUR_EXTRACT_DRIVER, archive.string(), target};
    if (streamed) command.insert(command.begin() + 1, "--streamed");
    const auto run = fixtures::run_to_end(command, {}, 120s);
    ASSERT_EQ(run.status, 0) << run.output;
    const auto lines = fixtures::lines_of(run.output);
    ASSERT_EQ(lines.size(), 2u) << run.output;
    EXPECT_EQ(lines[0], std::string("result ") + hostile.error);
    ASSERT_TRUE(lines[1].starts_with("peak ")) << lines[1];
    const long peak_kib = std::stol(lines[1].substr(5));
    EXPECT_LT(peak_kib, MEMORY_LIMIT_KIB);
    RecordProperty("peak_memory_kib", std::to_string(peak_kib));

    const auto written = tree_size(target);
    EXPECT_LE(written.bytes, hostile.written_at_most);
    EXPECT_EQ(written.files, hostile.files_written);
    std::vector<std::string> beside;
    for (const auto& entry : fs::directory_iterator(sandbox.path()))
        beside.push_back(entry.path().filename().string());
    EXPECT_EQ(beside, std::vector<std::string>{"game.new"}) << "written outside the target";
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, HostileArchive,
    testing::Combine(
        testing::Values(
            // 40 files, each under its own chain of about 1,500 folders, then one
            // whose path is longer than the system can name.
            HostileCase{"DeepNames", [] { return fixtures::deep_names_archive(40, 3000, 4200); },
                        "File name too long", 40, 40},
            HostileCase{"LyingSize", [] { return fixtures::lying_size_archive(1000, 400 * MIB); },
                        "entry payload.bin: data longer than its declared size", 1000, 1},
            HostileCase{"Bomb",
                        [] {
                            return fixtures::lying_size_archive(static_cast<std::uint32_t>(MIB),
                                                                1536 * MIB);
                        },
                        "entry payload.bin: data longer than its declared size", MIB, 1}),
        testing::Bool()),
    [](const auto& test) {
        return std::string(std::get<0>(test.param).name) +
               (std::get<1>(test.param) ? "Streamed" : "");
    });

TEST(CraftedZip, DeflatedZerosInflateToExactlyThatManyZeros) {
    const std::uint64_t count = 5 * MIB + 123;
    const auto stream = fixtures::deflated_zeros(count);
    EXPECT_LT(stream.size(), 16u * 1024) << "a few bytes a megabyte";
    z_stream inflater{};
    ASSERT_EQ(inflateInit2(&inflater, -MAX_WBITS), Z_OK);
    inflater.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
    inflater.avail_in = static_cast<uInt>(stream.size());
    std::string piece(MIB, 'x');
    std::uint64_t total = 0;
    bool all_zero = true;
    int result = Z_OK;
    while (result == Z_OK) {
        inflater.next_out = reinterpret_cast<Bytef*>(piece.data());
        inflater.avail_out = static_cast<uInt>(piece.size());
        result = inflate(&inflater, Z_NO_FLUSH);
        const auto produced = piece.size() - inflater.avail_out;
        all_zero = all_zero && piece.find_first_not_of('\0') >= produced;
        total += produced;
    }
    inflateEnd(&inflater);
    EXPECT_EQ(result, Z_STREAM_END);
    EXPECT_EQ(total, count);
    EXPECT_TRUE(all_zero);
    EXPECT_EQ(fixtures::crc_of_zeros(count),
              crc32_z(0, reinterpret_cast<const Bytef*>(std::string(count, '\0').data()), count));
}

}  // namespace
}  // namespace larkspur::game
