// Installs the stand-in WebView2 runtime where the Evergreen installer puts
// the real one for the whole machine, or removes it:
//
//   webview2-runtime-setup.exe install <EmbeddedBrowserWebView.dll>
//   webview2-runtime-setup.exe uninstall
//
// The client library goes to
// %ProgramFiles(x86)%\Microsoft\EdgeWebView\Application\<version>\EBWebView\x64\,
// and the EdgeUpdate client key of the runtime,
// HKLM\SOFTWARE\WOW6432Node\Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5},
// gets `pv` (the version), `location` (the Application folder) and `name`.
// Exit status 0 when done, 1 when it failed (the reason on standard error).

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include <shlobj.h>
#include <windows.h>

namespace {

namespace fs = std::filesystem;

// Written without WOW6432Node because both registry calls pass KEY_WOW64_32KEY, which leads
// SOFTWARE to the 32-bit view. Install and uninstall must keep the same flag, or on 64-bit Windows
// they would work on different keys.
constexpr wchar_t CLIENT_KEY[] =
    L"SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
// Used for the folder below Application and for `pv` alike: whoever reads the key finds the files
// by joining `location` and `pv`.
constexpr wchar_t VERSION[] = L"120.0.2210.91";
constexpr wchar_t RUNTIME_NAME[] = L"Microsoft Edge WebView2 Runtime";

// The fixed result lets a caller report and leave with the exit status in one `return`.
int failed(const std::wstring& what, DWORD code) {
    std::fwprintf(stderr, L"%ls: error %lu\n", what.c_str(), static_cast<unsigned long>(code));
    return 1;
}

// Gives an empty path when the folder is unknown. Callers must test for that, since joining
// VERSION to an empty path would name a folder relative to the current directory.
fs::path application_folder() {
    PWSTR program_files = nullptr;
    fs::path folder;
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_ProgramFilesX86, 0, nullptr, &program_files)))
        folder = fs::path(program_files) / L"Microsoft" / L"EdgeWebView" / L"Application";
    ::CoTaskMemFree(program_files);
    return folder;
}

// The size of a REG_SZ value is in bytes and counts the terminating null: "abc" is stored as (3 +
// 1) * 2 = 8 bytes.
LSTATUS set_text(HKEY key, const wchar_t* name, const std::wstring& value) {
    return ::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                            static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

// Files go first and the key last, so a failed copy returns before the registry names this
// version.
int install(const fs::path& library) {
    const fs::path location = application_folder();
    if (location.empty()) return failed(L"no Program Files (x86) folder", ERROR_PATH_NOT_FOUND);
    const fs::path target = location / VERSION / L"EBWebView" / L"x64";
    std::error_code error;
    fs::create_directories(target, error);
    if (error) return failed(L"cannot make " + target.wstring(), static_cast<DWORD>(error.value()));
    // FALSE lets the copy replace a library from an earlier install; folders that already exist
    // are no error above either.
    if (!::CopyFileW(library.c_str(), (target / L"EmbeddedBrowserWebView.dll").c_str(), FALSE))
        return failed(L"cannot copy " + library.wstring(), ::GetLastError());
    HKEY key = nullptr;
    if (const LSTATUS made =
            ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, CLIENT_KEY, 0, nullptr, 0,
                              KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &key, nullptr);
        made != ERROR_SUCCESS)
        return failed(L"cannot make the runtime's key", static_cast<DWORD>(made));
    // Each write depends on the one before, so `written` keeps the first failure while the key is
    // still closed on one path.
    LSTATUS written = set_text(key, L"pv", VERSION);
    if (written == ERROR_SUCCESS) written = set_text(key, L"location", location.wstring());
    if (written == ERROR_SUCCESS) written = set_text(key, L"name", RUNTIME_NAME);
    ::RegCloseKey(key);
    if (written != ERROR_SUCCESS)
        return failed(L"cannot write the runtime's key", static_cast<DWORD>(written));
    return 0;
}

int uninstall() {
    // A key that is already gone counts as removed, so uninstall can be repeated.
    const LSTATUS removed = ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, CLIENT_KEY, KEY_WOW64_32KEY, 0);
    if (removed != ERROR_SUCCESS && removed != ERROR_FILE_NOT_FOUND)
        return failed(L"cannot remove the runtime's key", static_cast<DWORD>(removed));
    const fs::path location = application_folder();
    std::error_code error;
    // Removes this version's folder and leaves others below Application; a missing folder sets no
    // error.
    if (!location.empty()) fs::remove_all(location / VERSION, error);
    if (error)
        return failed(L"cannot remove the runtime's files", static_cast<DWORD>(error.value()));
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring_view command = argc > 1 ? argv[1] : L"";
    // The argument count must match exactly; anything else ends in the usage text and status 2,
    // apart from the 1 of a failed run.
    if (command == L"install" && argc == 3) return install(argv[2]);
    if (command == L"uninstall" && argc == 2) return uninstall();
    std::fwprintf(stderr, L"usage: webview2-runtime-setup install <dll> | uninstall\n");
    return 2;
}
