/*
 * Asks the shell for the user's local application data folder and appends the identifier to it.
 */
#include "platform/data_folder.hpp"

#include "platform/win32/wide.hpp"

// After <windows.h>, which they build on.
#include <knownfolders.h>
#include <shlobj.h>

namespace larkspur::platform {

std::expected<std::filesystem::path, std::string> user_data_folder(std::string_view identifier) {
    PWSTR folder = nullptr;
    const HRESULT result =
        ::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &folder);
    // The shell's buffer is the caller's to free even after a failure.
    if (FAILED(result)) {
        ::CoTaskMemFree(folder);
        return std::unexpected(win32::system_text(static_cast<DWORD>(result)));
    }
    // Copies the text before its buffer is freed.
    std::filesystem::path path(folder);
    ::CoTaskMemFree(folder);
    return path / win32::widen(identifier);
}

}  // namespace larkspur::platform
