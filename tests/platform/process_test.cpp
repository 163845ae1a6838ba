#include "platform/process.hpp"

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/game_record.hpp"
#include "support/temp_dir.hpp"

namespace larkspur::platform {
namespace {

using testing::UnorderedElementsAre;

class ProcessTest : public testing::Test {
protected:
    std::filesystem::path record() const { return dir_.path() / "record.txt"; }

    ProcessSpec spec(std::vector<std::string> extra_environment = {}) const {
        std::vector<std::string> environment{"LARKSPUR_TEST_RECORD=" + record().string()};
        environment.insert(environment.end(), extra_environment.begin(), extra_environment.end());
        return {LARKSPUR_FAKE_GAME, dir_.path(), environment};
    }

    fixtures::TempDir dir_;
};

TEST_F(ProcessTest, RunsWithExactlyTheGivenEnvironmentFolderAndNoArguments) {
    auto process = start_process(spec({"A=1", "lower_case=x"}));
    ASSERT_TRUE(process) << process.error();
    EXPECT_EQ(process->wait(), 0);
    const auto game = fixtures::read_game_record(record());
    ASSERT_TRUE(game);
    EXPECT_EQ(game->working_folder, dir_.path().string());
    EXPECT_TRUE(game->arguments.empty());
    EXPECT_THAT(game->environment, UnorderedElementsAre("LARKSPUR_TEST_RECORD=" + record().string(),
                                                        "A=1", "lower_case=x"));
}

TEST_F(ProcessTest, WaitGivesTheExitCodeOrTheSignal) {
    auto failing = start_process(spec({"LARKSPUR_TEST_EXIT_CODE=3"}));
    ASSERT_TRUE(failing);
    EXPECT_EQ(failing->wait(), 3);
    EXPECT_FALSE(failing->wait()) << "a process can be waited for once";

    auto sleeping = start_process(spec({"LARKSPUR_TEST_SLEEP_MS=60000"}));
    ASSERT_TRUE(sleeping);
    ::kill(sleeping->id(), SIGKILL);
    EXPECT_EQ(sleeping->wait(), 128 + SIGKILL);
}

TEST_F(ProcessTest, AProgramThatCannotRunFailsWithTheSystemsText) {
    const auto not_a_program = dir_.path() / "Brindlemoor.exe";
    std::ofstream(not_a_program) << "MZ this is not a program for this system";
    std::filesystem::permissions(not_a_program, std::filesystem::perms::owner_all);

    const auto no_exec = dir_.path() / "no-exec";
    std::filesystem::copy_file(LARKSPUR_FAKE_GAME, no_exec);
    std::filesystem::permissions(
        no_exec, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    struct Case {
        std::filesystem::path program;
        std::filesystem::path folder;
        const char* text;
    };
    const Case cases[] = {
        {not_a_program, dir_.path(), "Exec format error"},
        {dir_.path() / "missing", dir_.path(), "No such file or directory"},
        {no_exec, dir_.path(), "Permission denied"},
        {LARKSPUR_FAKE_GAME, dir_.path() / "no-such-folder", "No such file or directory"},
    };
    for (const auto& c : cases) {
        const auto process = start_process({c.program, c.folder, {}});
        ASSERT_FALSE(process) << c.program;
        EXPECT_EQ(process.error(), c.text) << c.program;
    }
}

TEST(CurrentEnvironment, HoldsTheProcessVariables) {
    ::setenv("LARKSPUR_PROCESS_TEST", "present", 1);
    EXPECT_THAT(current_environment(), testing::Contains("LARKSPUR_PROCESS_TEST=present"));
}

}  // namespace
}  // namespace larkspur::platform
