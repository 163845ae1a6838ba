#include "support/temp_dir.hpp"

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <stdlib.h>

namespace larkspur::fixtures {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view prefix) {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp(" + pattern + ") failed");
    }
    path_ = fs::path(buffer.data());
}

TempDir::~TempDir() {
    remove();
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

void TempDir::remove() noexcept {
    if (path_.empty()) return;
    try {
        std::error_code ec;
        fs::remove_all(path_, ec);
        if (ec && fs::exists(fs::symlink_status(path_, ec))) {
            // A test may have taken away write or search permission somewhere
            // (irrelevant for root, decisive for everyone else): give the owner
            // full access to every folder and try again.
            fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
            for (auto it = fs::recursive_directory_iterator(
                     path_, fs::directory_options::skip_permission_denied, ec);
                 !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
                std::error_code ignored;
                if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
                    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add,
                                    ignored);
                }
            }
            fs::remove_all(path_, ec);
        }
    } catch (...) {
        // Best effort only: never let cleanup trouble escape a destructor.
    }
    path_.clear();
}

}  // namespace larkspur::fixtures
