#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "shell/posix/hand_over.hpp"

namespace larkspur::shell {

std::string hand_over::system_text(int error) {
    return std::generic_category().message(error);
}

using hand_over::system_text;

std::expected<std::filesystem::path, std::string> instance_folder(std::string_view identifier) {
    if (identifier.empty() || identifier == "." || identifier == ".." ||
        identifier.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos)
        return std::unexpected(system_text(EINVAL));
    const uid_t user = ::geteuid();

    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        runtime != nullptr && runtime[0] == '/') {
        struct stat status {};
        if (::stat(runtime, &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == user)
            return std::filesystem::path(runtime);
    }

    std::filesystem::path folder("/tmp");
    folder /= std::string(identifier) + "-" + std::to_string(user);
    if (::mkdir(folder.c_str(), S_IRWXU) != 0 && errno != EEXIST)
        return std::unexpected(system_text(errno));
    // Whether made just now or found, it is checked the same way: /tmp is
    // shared and anyone could have made it first.
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0) return std::unexpected(system_text(errno));
    if (!S_ISDIR(status.st_mode) || status.st_uid != user || (status.st_mode & (S_IRWXG | S_IRWXO)))
        return std::unexpected(folder.string() + " is not a private folder of this user");
    return folder;
}

}  // namespace larkspur::shell
