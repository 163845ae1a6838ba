// Stops an ext4 file system on a loop device the way a power cut stops a
// disk: from this moment nothing more reaches it, not even the journal's
// pending commit, so a remount shows what the disk held when the power went.
//   godown <mount point>
// Only the root of an ext4 file system on a loop device is accepted: the
// same call on the machine's own disk would stop everything on it.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <linux/types.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace {

// From the kernel's ext4 interface (fs/ext4/ext4.h), which the installed
// headers do not carry.
constexpr unsigned long EXT4_IOC_SHUTDOWN = _IOR('X', 125, __u32);
constexpr __u32 EXT4_GOING_FLAGS_NOLOGFLUSH = 0x2;
constexpr long EXT4_SUPER_MAGIC = 0xEF53;
constexpr ino_t EXT4_ROOT_INODE = 2;
constexpr unsigned LOOP_MAJOR = 7;

int fail(const char* what, const char* path) {
    std::fprintf(stderr, "godown: %s %s: %s\n", what, path, std::strerror(errno));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: godown <mount point>\n", stderr);
        return 2;
    }
    const char* path = argv[1];
    const int folder = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return fail("cannot open", path);
    // Judged on the open folder itself, so that what is checked is what is
    // stopped.
    struct statfs file_system {};
    struct stat status {};
    if (::fstatfs(folder, &file_system) != 0) return fail("cannot read the file system of", path);
    if (::fstat(folder, &status) != 0) return fail("cannot read", path);
    if (file_system.f_type != EXT4_SUPER_MAGIC || status.st_ino != EXT4_ROOT_INODE ||
        ::major(status.st_dev) != LOOP_MAJOR) {
        std::fprintf(stderr, "godown: %s is not the root of an ext4 file system on a loop device\n",
                     path);
        return 1;
    }
    __u32 flags = EXT4_GOING_FLAGS_NOLOGFLUSH;
    if (::ioctl(folder, EXT4_IOC_SHUTDOWN, &flags) != 0) return fail("cannot shut down", path);
    ::close(folder);
    return 0;
}
