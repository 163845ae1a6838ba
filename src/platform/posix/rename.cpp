/*
 * Hands both paths to the C library's rename and reports a failure as text.
 */
#include "platform/rename.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace larkspur::platform {

std::expected<void, std::string> rename_replacing(const std::filesystem::path& from,
                                                  const std::filesystem::path& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0) {
        // errno is read before another call can change it.
        return std::unexpected(std::generic_category().message(errno));
    }
    return {};
}

}  // namespace larkspur::platform
