#pragma once

// Installing an update on Linux: the package is the new launcher executable.
// It is written beside the running one under a private name, given the same
// mode and owner and forced to disk; once it has shown that it runs, the old
// file is kept under a second private name and the new one renamed over it in
// one step, so that the path always names a whole executable, old or new. The
// running process keeps its (now unnamed) old file until it executes the new
// one; should that fail, the kept file is put back.
//
// Both private names start ".<name>.update-"; files of that kind that an
// interrupted update left are removed by the next one.

#include <csignal>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace larkspur::shell::updater {

#ifdef _WIN32
// Windows has no signal masks.
using SignalMask = int;
#else
using SignalMask = sigset_t;
#endif

// The file this process was started from, as /proc/self/exe names it. Read it
// before an update replaces that file: afterwards the link names the old,
// deleted file.
std::expected<std::filesystem::path, std::string> running_executable();

// Where the executable `target` is kept while its replacement is started:
// ".<name>.update-previous" beside it.
std::filesystem::path previous_executable(const std::filesystem::path& target);

// Removes what earlier updates of `target` left beside it: regular files named
// ".<name>.update-*". Failures are ignored.
void remove_update_leftovers(const std::filesystem::path& target);

// A new executable being written next to `target`, to take its place.
class StagedExecutable {
public:
    // Creates ".<name>.update-XXXXXX" in the target's folder, readable and
    // writable by the owner only until it is complete. Fails with the
    // system's text, for example when the folder is not writable.
    static std::expected<StagedExecutable, std::string> create(std::filesystem::path target);

    StagedExecutable(StagedExecutable&& other) noexcept;
    StagedExecutable& operator=(StagedExecutable&&) = delete;
    StagedExecutable(const StagedExecutable&) = delete;
    StagedExecutable& operator=(const StagedExecutable&) = delete;
    // Removes the staged file unless it took the target's place.
    ~StagedExecutable();

    const std::filesystem::path& path() const { return path_; }

    std::expected<void, std::string> write(std::span<const std::byte> bytes);

    // Gives the file the target's owner and mode as they are now, writes it
    // to stable storage and closes it: from now on it can be run.
    std::expected<void, std::string> finish();

    // After finish(): keeps the target as previous_executable(target) (a
    // hard link, or a copy where the file system has none) and renames the
    // staged file over the target.
    std::expected<void, std::string> replace_target();

private:
    StagedExecutable(std::filesystem::path target, std::filesystem::path path, int descriptor)
        : target_(std::move(target)), path_(std::move(path)), descriptor_(descriptor) {}

    std::filesystem::path target_;
    std::filesystem::path path_;
    int descriptor_ = -1;
    bool placed_ = false;
};

// Puts the executable kept by replace_target() back in the target's place.
std::expected<void, std::string> restore_previous(const std::filesystem::path& target);

// Replaces this process with `executable`, started with `arguments` (the
// program path first) and `environment` ("NAME=value"). Descriptors are not
// passed on. The calling thread's signal mask would survive exec, whatever
// thread that is, so `signal_mask` (the one the process started with) is put
// in its place. Returns only when the system refused, with its text.
std::string execute_in_place(const std::filesystem::path& executable,
                             const std::vector<std::string>& arguments,
                             const std::vector<std::string>& environment,
                             const SignalMask& signal_mask);

}  // namespace larkspur::shell::updater
