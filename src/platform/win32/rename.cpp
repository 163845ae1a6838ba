#include "platform/rename.hpp"

#include "platform/win32/wide.hpp"

namespace larkspur::platform {

std::expected<void, std::string> rename_replacing(const std::filesystem::path& from,
                                                  const std::filesystem::path& to) {
    // Write-through: the call returns once the rename is on the disk, so a
    // power cut after it never brings back the old names.
    if (!::MoveFileExW(win32::long_path(from).c_str(), win32::long_path(to).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return std::unexpected(win32::last_error_text());
    return {};
}

}  // namespace larkspur::platform
