#include "shell/updater/install.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/durable.hpp"
#include "platform/rename.hpp"

namespace larkspur::shell::updater {
namespace {

std::string system_text(int error) {
    return std::system_category().message(error);
}

std::string system_text(std::string_view doing, const std::filesystem::path& path, int error) {
    return std::string(doing) + " " + path.string() + ": " + system_text(error);
}

// The descriptor kept in StagedExecutable's handle.
int descriptor_of(std::intptr_t handle) {
    return static_cast<int>(handle);
}

// A copy of `from` at `to` with its mode, for file systems without hard links.
std::expected<void, std::string> copy_executable(const std::filesystem::path& from,
                                                 const std::filesystem::path& to) {
    std::error_code error;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, error);
    if (error) return std::unexpected("keeping " + from.string() + ": " + error.message());
    return {};
}

// The new program gets nothing of ours but standard input, output and error.
void close_on_exec_from(int first) {
    if (::close_range(static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        char* end = nullptr;
        const long descriptor = std::strtol(entry.path().filename().c_str(), &end, 10);
        if (*end != '\0' || descriptor < first) continue;
        const int flags = ::fcntl(static_cast<int>(descriptor), F_GETFD);
        if (flags >= 0) ::fcntl(static_cast<int>(descriptor), F_SETFD, flags | FD_CLOEXEC);
    }
}

}  // namespace

std::expected<std::filesystem::path, std::string> running_executable() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::unexpected("reading /proc/self/exe: " + error.message());
    return path;
}

std::filesystem::path previous_executable(const std::filesystem::path& target) {
    return target.parent_path() / (update_file_prefix(target) + "previous");
}

std::expected<StagedExecutable, std::string> StagedExecutable::create(
    std::filesystem::path target) {
    auto pattern = target.parent_path() / (update_file_prefix(target) + "XXXXXX");
    std::string name = pattern.string();
    const int descriptor = ::mkostemp(name.data(), O_CLOEXEC);
    if (descriptor < 0) return std::unexpected(system_text("creating", pattern, errno));
    return StagedExecutable(std::move(target), std::move(name), descriptor);
}

StagedExecutable::StagedExecutable(StagedExecutable&& other) noexcept
    : target_(std::move(other.target_)),
      path_(std::move(other.path_)),
      handle_(std::exchange(other.handle_, -1)),
      placed_(std::exchange(other.placed_, true)) {}

StagedExecutable::~StagedExecutable() {
    if (handle_ >= 0) ::close(descriptor_of(handle_));
    if (!placed_ && !path_.empty()) ::unlink(path_.c_str());
}

std::expected<void, std::string> StagedExecutable::write(std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        const auto written = ::write(descriptor_of(handle_), bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(system_text("writing", path_, errno));
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return {};
}

std::expected<void, std::string> StagedExecutable::finish() {
    struct stat target {};
    if (::stat(target_.c_str(), &target) != 0)
        return std::unexpected(system_text("reading the mode of", target_, errno));
    struct stat staged {};
    if (::fstat(descriptor_of(handle_), &staged) != 0)
        return std::unexpected(system_text("reading the mode of", path_, errno));
    // Owner first: changing it clears set-user-ID and set-group-ID bits.
    if ((staged.st_uid != target.st_uid || staged.st_gid != target.st_gid) &&
        ::fchown(descriptor_of(handle_), target.st_uid, target.st_gid) != 0)
        return std::unexpected(system_text("giving the owner of the launcher to", path_, errno));
    if (::fchmod(descriptor_of(handle_), target.st_mode & 07777) != 0)
        return std::unexpected(system_text("setting the mode of", path_, errno));
    // Without this a crash soon after the rename could leave an empty file
    // under the launcher's name.
    if (::fsync(descriptor_of(handle_)) != 0)
        return std::unexpected(system_text("writing", path_, errno));
    const int descriptor = static_cast<int>(std::exchange(handle_, -1));
    if (::close(descriptor) != 0) return std::unexpected(system_text("writing", path_, errno));
    return {};
}

std::expected<void, std::string> StagedExecutable::replace_target() {
    if (handle_ >= 0) return std::unexpected("the new launcher was not finished");
    const auto previous = previous_executable(target_);
    if (::unlink(previous.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(system_text("removing", previous, errno));
    if (::link(target_.c_str(), previous.c_str()) != 0) {
        const int error = errno;
        // A file system without hard links (or with a limit reached) gets a
        // copy; anything else is a reason not to go on.
        if (error != EPERM && error != EOPNOTSUPP && error != EMLINK && error != EXDEV)
            return std::unexpected(system_text("keeping", target_, error));
        if (auto copied = copy_executable(target_, previous); !copied) return copied;
    }
    if (auto renamed = platform::rename_replacing(path_, target_); !renamed) {
        ::unlink(previous.c_str());
        return renamed;
    }
    placed_ = true;
    // Best effort: a rename is durable only once its folder is on disk, but
    // the update has happened either way.
    static_cast<void>(platform::flush_folder(target_.parent_path()));
    return {};
}

std::expected<void, std::string> restore_previous(const std::filesystem::path& target) {
    const auto previous = previous_executable(target);
    if (auto restored = platform::rename_replacing(previous, target); !restored)
        return std::unexpected("putting the previous launcher back: " + restored.error());
    static_cast<void>(platform::flush_folder(target.parent_path()));
    return {};
}

std::string execute_in_place(const std::filesystem::path& executable,
                             const std::vector<std::string>& arguments,
                             const std::vector<std::string>& environment,
                             const SignalMask& signal_mask) {
    std::vector<char*> argv;
    const std::string program = executable.string();
    if (arguments.empty()) argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    for (const auto& entry : environment)
        envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    close_on_exec_from(STDERR_FILENO + 1);
    std::fflush(nullptr);
    sigset_t previous;
    ::pthread_sigmask(SIG_SETMASK, &signal_mask, &previous);
    ::execve(program.c_str(), argv.data(), envp.data());
    const int error = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return system_text("starting", executable, error);
}

}  // namespace larkspur::shell::updater
