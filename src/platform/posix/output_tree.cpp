#include "platform/output_tree.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/descriptor.hpp"

namespace larkspur::platform {
namespace {

constexpr mode_t FOLDER_MODE = 0777;
constexpr mode_t PLAIN_FILE_MODE = 0666;
constexpr mode_t EXECUTABLE_FILE_MODE = 0777;

std::string system_text(int error) {
    return std::generic_category().message(error);
}

int descriptor_of(std::intptr_t handle) {
    return static_cast<int>(handle);
}

}  // namespace

std::string same_file_key(std::string_view relative) {
    return std::string(relative);
}

TreeFile::TreeFile(TreeFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

TreeFile& TreeFile::operator=(TreeFile&& other) noexcept {
    if (this != &other) {
        if (handle_ >= 0) ::close(descriptor_of(handle_));
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

TreeFile::~TreeFile() {
    if (handle_ >= 0) ::close(descriptor_of(handle_));
}

std::expected<void, std::string> TreeFile::write(std::span<const unsigned char> bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(descriptor_of(handle_), bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(system_text(errno));
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return {};
}

std::expected<void, std::string> TreeFile::start_over() {
    if (::ftruncate(descriptor_of(handle_), 0) != 0 ||
        ::lseek(descriptor_of(handle_), 0, SEEK_SET) != 0)
        return std::unexpected(system_text(errno));
    return {};
}

std::expected<void, std::string> TreeFile::close() {
    // Linux releases the descriptor even when close fails; never retried.
    if (::close(descriptor_of(std::exchange(handle_, -1))) != 0)
        return std::unexpected(system_text(errno));
    return {};
}

std::expected<void, std::string> TreeFile::finish() {
    // Only a start: the writing goes on while the extraction does. It fails
    // only for a write-back that already failed, which the file's own
    // descriptor is the one sure to hear of.
    if (::sync_file_range(descriptor_of(handle_), 0, 0, SYNC_FILE_RANGE_WRITE) != 0) {
        const std::string failure = system_text(errno);
        static_cast<void>(close());
        return std::unexpected(failure);
    }
    return close();
}

// Folders are reached from the root one component at a time (mkdirat, then
// openat of the folder), and the last one is kept open for the files that
// follow in it.
struct OutputTree::State {
    Descriptor root;
    std::size_t root_length = 0;
    std::string folder;
    Descriptor folder_descriptor;  // none while the folder is the root
    bool clones_fail = false;      // the file system makes none: not tried again
    std::optional<mode_t> umask;   // read on the first make_executable

    int current() const { return folder_descriptor ? folder_descriptor.get() : root.get(); }
};

OutputTree::OutputTree(std::unique_ptr<State> state) : state_(std::move(state)) {}
OutputTree::OutputTree(OutputTree&& other) noexcept = default;
OutputTree& OutputTree::operator=(OutputTree&& other) noexcept = default;
OutputTree::~OutputTree() = default;

std::expected<OutputTree, std::string> OutputTree::open(const std::filesystem::path& root) {
    auto state = std::make_unique<State>();
    state->root = Descriptor(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!state->root) return std::unexpected(system_text(errno));
    state->root_length = root.native().size();
    return OutputTree(std::move(state));
}

std::expected<void, std::string> OutputTree::check_length(std::string_view relative) const {
    // A path the system cannot name whole could not be removed again either.
    if (state_->root_length + 1 + relative.size() >= PATH_MAX)
        return std::unexpected(system_text(ENAMETOOLONG));
    return {};
}

std::expected<void, std::string> OutputTree::enter(std::string_view folder) {
    while (folder.ends_with('/'))
        folder.remove_suffix(1);
    if (folder == state_->folder) return {};

    Descriptor step;
    int at = state_->root.get();
    std::string component;
    for (std::size_t start = 0; start <= folder.size();) {
        const auto end = std::min(folder.find('/', start), folder.size());
        component.assign(folder.substr(start, end - start));
        start = end + 1;
        if (component.empty()) continue;
        const int made = ::mkdirat(at, component.c_str(), FOLDER_MODE) == 0 ? 0 : errno;
        if (made != 0 && made != EEXIST) return std::unexpected(system_text(made));
        Descriptor next(
            ::openat(at, component.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // Something that is not a folder under this name: what mkdirat said.
        if (!next) return std::unexpected(system_text(made != 0 ? made : errno));
        step = std::move(next);
        at = step.get();
    }
    state_->folder.assign(folder);
    state_->folder_descriptor = std::move(step);
    return {};
}

std::expected<TreeFile, std::string> OutputTree::create(std::string_view name, bool executable) {
    const std::string file(name.empty() ? std::string_view(".") : name);
    const mode_t mode = executable ? EXECUTABLE_FILE_MODE : PLAIN_FILE_MODE;
    // A file of that name is replaced by a new one, never emptied: a new
    // file gets the mode asked for (an emptied one keeps its own, and the
    // last entry of a name decides its execute bit).
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
    int descriptor = ::openat(state_->current(), file.c_str(), flags, mode);
    if (descriptor < 0 && errno == EEXIST && ::unlinkat(state_->current(), file.c_str(), 0) == 0)
        descriptor = ::openat(state_->current(), file.c_str(), flags, mode);
    if (descriptor < 0) return std::unexpected(system_text(errno));
    return TreeFile(descriptor);
}

namespace {

// The process's file mode creation mask, read without changing it (umask()
// would change it for every thread for a moment); nothing before Linux 4.7.
std::optional<mode_t> read_umask() {
    const Descriptor status(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
    if (!status) return std::nullopt;
    char text[4096];
    const ssize_t size = ::read(status.get(), text, sizeof text - 1);
    if (size <= 0) return std::nullopt;
    const std::string_view lines(text, static_cast<std::size_t>(size));
    const auto at = lines.find("\nUmask:\t");
    if (at == std::string_view::npos) return std::nullopt;
    mode_t mask = 0;
    for (std::size_t i = at + 8; i < lines.size() && lines[i] >= '0' && lines[i] <= '7'; ++i)
        mask = mask * 8 + static_cast<mode_t>(lines[i] - '0');
    return mask;
}

// Whether a failed FICLONE says that clones are not to be had here at all:
// the file system makes none, or not across the two file systems.
bool no_clones_here(int error) {
    return error == EOPNOTSUPP || error == ENOTTY || error == EXDEV || error == EINVAL ||
           error == ENOSYS || error == EPERM;
}

}  // namespace

bool OutputTree::clone(std::string_view name, const InputFile& source, bool executable) {
    if (state_->clones_fail || name.empty()) return false;
    const std::string file(name);
    // A new file, so that it has the permissions asked for.
    ::unlinkat(state_->current(), file.c_str(), 0);
    Descriptor made(::openat(state_->current(), file.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                             executable ? EXECUTABLE_FILE_MODE : PLAIN_FILE_MODE));
    if (!made) return false;
    if (::ioctl(made.get(), FICLONE, descriptor_of(source.handle_)) == 0 && made.close() == 0)
        return true;
    if (no_clones_here(errno)) state_->clones_fail = true;
    ::unlinkat(state_->current(), file.c_str(), 0);
    return false;
}

bool OutputTree::clones(const InputFile& sample) {
    if (state_->clones_fail) return false;
    // A file without a name, gone with its descriptor.
    const Descriptor probe(
        ::openat(state_->root.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, PLAIN_FILE_MODE));
    if (!probe || ::ioctl(probe.get(), FICLONE, descriptor_of(sample.handle_)) != 0) {
        state_->clones_fail = true;
        return false;
    }
    return true;
}

std::expected<void, std::string> OutputTree::make_executable(std::string_view relative) {
    if (!state_->umask) state_->umask = read_umask();
    const mode_t mode = EXECUTABLE_FILE_MODE & ~state_->umask.value_or(022);
    if (::fchmodat(state_->root.get(), std::string(relative).c_str(), mode, 0) != 0)
        return std::unexpected(system_text(errno));
    return {};
}

}  // namespace larkspur::platform
