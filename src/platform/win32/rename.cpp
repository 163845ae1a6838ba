#include "platform/rename.hpp"

#include "platform/win32/wide.hpp"

namespace larkspur::platform {

std::expected<void, std::string> rename_replacing(const std::filesystem::path& from,
                                                  const std::filesystem::path& to) {
    if (!::MoveFileExW(win32::long_path(from).c_str(), win32::long_path(to).c_str(),
                       MOVEFILE_REPLACE_EXISTING))
        return std::unexpected(win32::last_error_text());
    return {};
}

}  // namespace larkspur::platform
