#include "shell/updater/install.hpp"

#include <algorithm>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "shell/updater/minisign_tool.hpp"
#include "support/temp_dir.hpp"

namespace larkspur::shell::updater {
namespace {

using fixtures::read_file;
using fixtures::write_file;

std::span<const std::byte> bytes_of(std::string_view text) {
    return std::as_bytes(std::span(text.data(), text.size()));
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    return names;
}

mode_t mode_of(const std::filesystem::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0);
    return status.st_mode & 07777;
}

class StagedExecutableTest : public testing::TestWithParam<mode_t> {
protected:
    fixtures::TempDir folder_;
    std::filesystem::path target_ = folder_.path() / "larkspur-launcher";
};

TEST_P(StagedExecutableTest, ReplacesTheTargetInOneRenameKeepingItsModeAndTheOldFile) {
    write_file(target_, "old executable");
    ASSERT_EQ(::chmod(target_.c_str(), GetParam()), 0);
    // A process that runs the old file keeps reading the old file.
    const int running = ::open(target_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(running, 0);

    auto staged = StagedExecutable::create(target_);
    ASSERT_TRUE(staged) << staged.error();
    EXPECT_EQ(staged->path().parent_path(), folder_.path());
    EXPECT_TRUE(staged->path().filename().string().starts_with(".larkspur-launcher.update-"));
    EXPECT_EQ(mode_of(staged->path()), 0600);
    ASSERT_TRUE(staged->write(bytes_of("new ")));
    ASSERT_TRUE(staged->write(bytes_of("executable")));
    EXPECT_FALSE(staged->replace_target()) << "not before it is finished";
    const auto finished = staged->finish();
    ASSERT_TRUE(finished) << finished.error();
    EXPECT_EQ(mode_of(staged->path()), GetParam()) << "ready to run before it takes the place";
    EXPECT_EQ(read_file(target_), "old executable");

    const auto replaced = staged->replace_target();
    ASSERT_TRUE(replaced) << replaced.error();
    EXPECT_EQ(read_file(target_), "new executable");
    EXPECT_EQ(mode_of(target_), GetParam());
    const auto previous = previous_executable(target_);
    EXPECT_EQ(previous, folder_.path() / ".larkspur-launcher.update-previous");
    EXPECT_EQ(
        names_in(folder_.path()),
        (std::vector<std::string>{".larkspur-launcher.update-previous", "larkspur-launcher"}));
    EXPECT_EQ(read_file(previous), "old executable");

    char old_bytes[32] = {};
    EXPECT_EQ(::pread(running, old_bytes, sizeof old_bytes, 0), 14);
    EXPECT_STREQ(old_bytes, "old executable");
    ::close(running);

    // A new launcher that cannot be started gives way to the old one.
    const auto restored = restore_previous(target_);
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(read_file(target_), "old executable");
    EXPECT_EQ(mode_of(target_), GetParam());
    EXPECT_EQ(names_in(folder_.path()), std::vector<std::string>{"larkspur-launcher"});
}

INSTANTIATE_TEST_SUITE_P(Modes, StagedExecutableTest, testing::Values(0755, 0750, 0711, 04755),
                         [](const auto& test) { return "Mode" + std::to_string(test.param); });

TEST(StagedExecutable, DroppedBeforeReplacingLeavesTheTargetAndNoFile) {
    fixtures::TempDir folder;
    const auto target = folder.path() / "launcher";
    write_file(target, "old executable");
    {
        auto staged = StagedExecutable::create(target);
        ASSERT_TRUE(staged) << staged.error();
        ASSERT_TRUE(staged->write(bytes_of("half a package")));
        auto moved = std::move(*staged);
        EXPECT_EQ(names_in(folder.path()).size(), 2u);
    }
    EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"launcher"});
    EXPECT_EQ(read_file(target), "old executable");
}

TEST(StagedExecutable, FolderThatDoesNotExistGivesTheSystemsText) {
    fixtures::TempDir folder;
    const auto staged = StagedExecutable::create(folder.path() / "missing" / "launcher");
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error(), "creating " + (folder.path() / "missing").string() +
                                  "/.launcher.update-XXXXXX: No such file or directory");
}

TEST(StagedExecutable, TargetRemovedMeanwhileFailsAndLeavesNothing) {
    fixtures::TempDir folder;
    const auto target = folder.path() / "launcher";
    write_file(target, "old executable");
    {
        auto staged = StagedExecutable::create(target);
        ASSERT_TRUE(staged) << staged.error();
        std::filesystem::remove(target);
        const auto finished = staged->finish();
        ASSERT_FALSE(finished);
        EXPECT_EQ(finished.error(),
                  "reading the mode of " + target.string() + ": No such file or directory");
    }
    EXPECT_TRUE(names_in(folder.path()).empty());
}

// What interrupted updates left is cleared, and nothing else.
TEST(UpdateLeftovers, AreTheUpdatesOwnFilesBesideTheTarget) {
    fixtures::TempDir folder;
    const auto target = folder.path() / "launcher";
    for (const char* name : {"launcher", ".launcher.update-a1B2c3", ".launcher.update-previous",
                             ".launcher.updates", "launcher.update-x", ".other.update-abcdef"})
        write_file(folder.path() / name, name);
    std::filesystem::create_directory(folder.path() / ".launcher.update-folder");
    std::filesystem::create_symlink(target, folder.path() / ".launcher.update-link");
    remove_update_leftovers(target);
    EXPECT_EQ(names_in(folder.path()),
              (std::vector<std::string>{".launcher.update-folder", ".launcher.update-link",
                                        ".launcher.updates", ".other.update-abcdef", "launcher",
                                        "launcher.update-x"}));
}

TEST(RunningExecutable, IsTheFileThisProcessWasStartedFrom) {
    const auto path = running_executable();
    ASSERT_TRUE(path) << path.error();
    EXPECT_TRUE(path->is_absolute());
    EXPECT_EQ(path->filename(), "updater_tests");
}

TEST(ExecuteInPlace, MissingProgramReturnsTheSystemsTextAndRestoresTheMask) {
    sigset_t before;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, nullptr, &before), 0);
    sigset_t wanted;
    sigemptyset(&wanted);
    sigaddset(&wanted, SIGUSR2);
    const auto error =
        execute_in_place("/nonexistent/launcher", {"launcher", "--x"}, {"A=1"}, wanted);
    EXPECT_EQ(error, "starting /nonexistent/launcher: No such file or directory");
    sigset_t after;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, nullptr, &after), 0);
    for (int signal = 1; signal < NSIG; ++signal)
        EXPECT_EQ(sigismember(&before, signal), sigismember(&after, signal)) << signal;
}

}  // namespace
}  // namespace larkspur::shell::updater
