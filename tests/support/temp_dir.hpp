// A fresh, private folder under the system temporary directory for one test.
#pragma once

#include <filesystem>
#include <string_view>

namespace larkspur::fixtures {

// Creates a new folder with mkdtemp (mode 0700) under
// std::filesystem::temp_directory_path() (which honours TMPDIR) and removes it
// with everything inside when destroyed. Removal is best effort: errors are
// ignored, and owner permissions are restored on the way so that folders a test
// made read-only do not stay behind. Files made immutable (chattr +i) do.
//
//   TempDir dir;
//   write_file(dir.path() / "game.zip", ...);
//
// The constructor throws std::system_error if the folder cannot be made;
// GoogleTest reports that as a failure of the test that asked for it.
class TempDir {
public:
    explicit TempDir(std::string_view prefix = "larkspur-test");
    ~TempDir();

    TempDir(TempDir&& other) noexcept;
    TempDir& operator=(TempDir&& other) noexcept;
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Absolute path of the folder; empty after the object was moved from.
    const std::filesystem::path& path() const { return path_; }

private:
    void remove() noexcept;

    std::filesystem::path path_;
};

}  // namespace larkspur::fixtures
