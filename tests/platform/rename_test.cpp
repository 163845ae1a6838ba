#include "platform/rename.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace larkspur::platform {
namespace {

std::string read(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(RenameReplacing, ReplacesAnExistingFile) {
    fixtures::TempDir dir;
    std::ofstream(dir.path() / "new") << "new";
    std::ofstream(dir.path() / "old") << "old";
    ASSERT_TRUE(rename_replacing(dir.path() / "new", dir.path() / "old"));
    EXPECT_EQ(read(dir.path() / "old"), "new");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "new"));
}

TEST(RenameReplacing, MovesAFolder) {
    fixtures::TempDir dir;
    std::filesystem::create_directories(dir.path() / "a" / "inner");
    ASSERT_TRUE(rename_replacing(dir.path() / "a", dir.path() / "b"));
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "b" / "inner"));
}

TEST(RenameReplacing, FailsWithTheSystemsText) {
    fixtures::TempDir dir;
    const auto missing = rename_replacing(dir.path() / "missing", dir.path() / "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");

    std::filesystem::create_directories(dir.path() / "full" / "content");
    std::filesystem::create_directories(dir.path() / "other");
    const auto onto_full_folder = rename_replacing(dir.path() / "other", dir.path() / "full");
    ASSERT_FALSE(onto_full_folder);
    EXPECT_EQ(onto_full_folder.error(), "Directory not empty");
}

}  // namespace
}  // namespace larkspur::platform
