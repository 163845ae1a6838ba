#include "support/power_cut.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include "support/text_lines.hpp"

namespace larkspur::fixtures {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* MKFS_EXT4 = "/usr/sbin/mkfs.ext4";
constexpr const char* MOUNT = "/usr/bin/mount";
constexpr const char* LOSETUP = "/usr/sbin/losetup";
// How long the processes on the disk have to go before an unmount gives up.
constexpr auto UNMOUNT_LIMIT = 10s;

// Runs a system tool with its standard error in its output, so that a
// failure says what the tool said.
Finished run_tool(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"/bin/sh", "-c", R"(exec "$0" "$@" 2>&1)"});
    return run_to_end(std::move(argv), {}, 60s);
}

std::expected<void, std::string> succeeded(const Finished& run, const std::string& what) {
    if (run.status == 0) return {};
    const std::string status = run.status ? "status " + std::to_string(*run.status) : "no end";
    return std::unexpected(what + " failed (" + status + "): " + run.output);
}

bool is_mount_point(const fs::path& folder) {
    std::ifstream table("/proc/self/mountinfo");
    for (std::string line; std::getline(table, line);) {
        // id, parent id, device, root, then the mount point.
        std::istringstream fields(line);
        std::string field;
        for (int i = 0; i < 5 && fields >> field; ++i) {
        }
        if (field == folder.string()) return true;
    }
    return false;
}

// A folder's entries; fewer when it cannot be read to its end (a process
// that ends while its descriptors are read).
std::vector<fs::path> entries_of(const fs::path& folder) {
    std::vector<fs::path> found;
    std::error_code error;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        found.push_back(entry->path());
    }
    return found;
}

bool lies_in(const fs::path& path, const std::string& folder) {
    const std::string text = path.string();
    return text == folder || text.starts_with(folder + "/");
}

// Kills every other process whose program, working folder, root or an open
// file lies in `folder`, as the kernel names them; how many there were.
int kill_users(const fs::path& folder) {
    int found = 0;
    for (const auto& process : entries_of("/proc")) {
        const std::string name = process.filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const int id = std::stoi(name);
        if (id == ::getpid()) continue;
        auto links = entries_of(process / "fd");
        links.insert(links.end(), {process / "exe", process / "cwd", process / "root"});
        for (const auto& link : links) {
            std::error_code unreadable;
            const auto target = fs::read_symlink(link, unreadable);
            if (!unreadable && lies_in(target, folder.string())) {
                ::kill(id, SIGKILL);
                ++found;
                break;
            }
        }
    }
    return found;
}

}  // namespace

std::expected<std::unique_ptr<PowerCutDisk>, std::string> PowerCutDisk::make(Options options) {
    const std::string cannot = "power cuts cannot be simulated here: ";
    if (::geteuid() != 0)
        return std::unexpected(cannot + "mounting a disk image needs root (uid " +
                               std::to_string(::geteuid()) + ")");
    if (!fs::exists("/dev/loop-control"))
        return std::unexpected(cannot + "no /dev/loop-control, so no loop devices");
    for (const char* tool : {MKFS_EXT4, MOUNT, LOSETUP}) {
        if (::access(tool, X_OK) != 0) return std::unexpected(cannot + "no " + tool);
    }

    // The disk is mounted in a mount namespace of this process's own. In
    // the machine's, a namespace another program makes meanwhile (unshare,
    // ip netns exec) gets a copy of the mount, which keeps the stopped file
    // system alive past the unmount: mounted again, the image would show
    // that one, which fails every read.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::unexpected(cannot + "no mount namespace of its own: " + std::strerror(errno));

    std::unique_ptr<PowerCutDisk> disk(new PowerCutDisk(options, TempDir("larkspur-power-cut")));
    std::error_code error;
    fs::create_directory(disk->mount_point_, error);
    if (!error) {
        std::ofstream(disk->image_, std::ios::binary).close();
        fs::resize_file(disk->image_, options.megabytes * 1024 * 1024, error);
    }
    if (error) return std::unexpected(cannot + "no image file: " + error.message());
    // Blocks of 4 KiB as on a real disk (mkfs picks 1 KiB for small ones).
    if (auto made = succeeded(
            run_tool({MKFS_EXT4, "-q", "-F", "-b", "4096", disk->image_.string()}), "mkfs.ext4");
        !made)
        return std::unexpected(cannot + made.error());
    if (auto mounted = disk->mount(); !mounted) return std::unexpected(cannot + mounted.error());
    return disk;
}

PowerCutDisk::PowerCutDisk(Options options, TempDir place)
    : options_(options),
      place_(std::move(place)),
      image_(place_.path() / "disk.img"),
      mount_point_(place_.path() / "mnt") {}

PowerCutDisk::~PowerCutDisk() {
    if (is_mount_point(mount_point_) && !unmount()) ::umount2(mount_point_.c_str(), MNT_DETACH);
    free_loop_devices();
}

std::expected<void, std::string> PowerCutDisk::settle() const {
    const int folder = ::open(mount_point_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return std::unexpected(std::string("cannot open the disk: ") + std::strerror(errno));
    const bool synced = ::syncfs(folder) == 0;
    const int error = errno;
    ::close(folder);
    if (!synced) return std::unexpected(std::string("syncfs: ") + std::strerror(error));
    return {};
}

std::expected<void, std::string> PowerCutDisk::cut(ChildProcess* user) {
    auto stopped = succeeded(run_tool({LARKSPUR_GODOWN, mount_point_.string()}), "godown");
    if (user != nullptr) {
        user->kill_group(SIGKILL);
        static_cast<void>(user->wait(UNMOUNT_LIMIT));
    }
    if (!stopped) return stopped;
    if (auto unmounted = unmount(); !unmounted) return unmounted;
    // The loop device of the stopped file system goes with its unmount: the
    // next one reads the image afresh, as a machine reads its disk at boot.
    free_loop_devices();
    if (auto mounted = mount(); !mounted) return mounted;
    if (auto alive = settle(); !alive)
        return std::unexpected("the disk mounted again is still the stopped one: " + alive.error());
    return {};
}

std::expected<void, std::string> PowerCutDisk::mount() const {
    std::string mount_options = "loop";
    if (options_.noauto_da_alloc) mount_options += ",noauto_da_alloc";
    auto mounted = succeeded(run_tool({MOUNT, "-t", "ext4", "-o", mount_options, image_.string(),
                                       mount_point_.string()}),
                             "mount");
    if (mounted && !is_mount_point(mount_point_))
        return std::unexpected("mount said yes, but " + mount_point_.string() +
                               " is no mount point");
    return mounted;
}

std::expected<void, std::string> PowerCutDisk::unmount() const {
    const auto deadline = std::chrono::steady_clock::now() + UNMOUNT_LIMIT;
    while (true) {
        kill_users(mount_point_);
        if (::umount2(mount_point_.c_str(), 0) == 0) return {};
        const int error = errno;
        if (error != EBUSY || std::chrono::steady_clock::now() > deadline)
            return std::unexpected("umount " + mount_point_.string() + ": " + std::strerror(error));
        std::this_thread::sleep_for(20ms);
    }
}

void PowerCutDisk::free_loop_devices() const {
    // A loop device is cleared once its last user closes it, which may come
    // a moment after the unmount.
    const auto deadline = std::chrono::steady_clock::now() + UNMOUNT_LIMIT;
    while (true) {
        // losetup -j: "/dev/loop3: [2049]:1234 (/path/disk.img)" for each.
        std::vector<std::string> attached;
        for (const auto& line : lines_of(run_tool({LOSETUP, "-j", image_.string()}).output)) {
            const auto colon = line.find(':');
            if (line.starts_with("/dev/loop") && colon != std::string::npos)
                attached.push_back(line.substr(0, colon));
        }
        if (attached.empty() || std::chrono::steady_clock::now() > deadline) return;
        for (const auto& device : attached)
            static_cast<void>(run_tool({LOSETUP, "-d", device}));
        std::this_thread::sleep_for(20ms);
    }
}

}  // namespace larkspur::fixtures
