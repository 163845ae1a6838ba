/*
 * Checks where the launcher's data folder lies for given values of XDG_DATA_HOME and HOME. Each
 * test sets both variables through a guard that restores them, because the environment belongs to
 * the whole process and later tests would otherwise inherit the change. The tests then compare the
 * path, or its shape when it depends on the account running them.
 */
#include "platform/data_folder.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace larkspur::platform {
namespace {

// Sets an environment variable for one test and puts the old value back.
class ScopedVariable {
public:
    // A null value removes the variable for the test, which is not the same as setting it to an
    // empty string.
    ScopedVariable(const char* name, const char* value) : name_(name) {
        // Copied into a string at once, since the pointer from getenv may no longer be valid after
        // the setenv below.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedVariable() {
        // A variable that was not set before is removed again and not left empty.
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    // Only the pointer is kept, so the name must outlive the guard. The callers pass literals.
    const char* name_;
    std::optional<std::string> old_;
};

struct FolderCase {
    // Null means that the variable is unset for the case.
    const char* xdg_data_home;
    const char* home;
    const char* expected;
};

class UserDataFolder : public testing::TestWithParam<FolderCase> {};

TEST_P(UserDataFolder, FollowsTheBaseDirectoryRules) {
    const ScopedVariable xdg("XDG_DATA_HOME", GetParam().xdg_data_home);
    const ScopedVariable home("HOME", GetParam().home);
    const auto folder = user_data_folder("com.brindlemoor.launcher");
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(folder->string(), GetParam().expected);
}

// XDG_DATA_HOME counts only when it holds an absolute path. Unset, empty and relative values all
// lead to .local/share under HOME.
INSTANTIATE_TEST_SUITE_P(
    Cases, UserDataFolder,
    testing::Values(FolderCase{"/data/xdg", "/home/p", "/data/xdg/com.brindlemoor.launcher"},
                    FolderCase{nullptr, "/home/p", "/home/p/.local/share/com.brindlemoor.launcher"},
                    FolderCase{"", "/home/p", "/home/p/.local/share/com.brindlemoor.launcher"},
                    FolderCase{"relative/xdg", "/home/p",
                               "/home/p/.local/share/com.brindlemoor.launcher"}));

// The account's home differs from machine to machine, so only the shape is checked: an absolute
// path that ends in share/x.
TEST(UserDataFolderWithoutHome, FallsBackToTheAccountDatabase) {
    const ScopedVariable xdg("XDG_DATA_HOME", nullptr);
    const ScopedVariable home("HOME", nullptr);
    const auto folder = user_data_folder("x");
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_TRUE(folder->is_absolute());
    EXPECT_EQ(folder->filename(), "x");
    EXPECT_EQ(folder->parent_path().filename(), "share");
}

}  // namespace
}  // namespace larkspur::platform
