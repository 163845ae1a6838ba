/*
 * Turns registry entries into a loaded WebView2 client library. `find_runtime` reads a version and
 * a folder from each given key, sorts the usable entries by version and picks the first whose
 * library exists; `load_runtime` then loads that file and looks up its entry point. Entries that
 * are present but unusable are collected as problems, so that a broken installation is reported
 * differently from a missing one.
 */
#include "shell/win32/webview2_runtime.hpp"

#include <algorithm>
#include <optional>

#include "platform/win32/wide.hpp"

namespace larkspur::shell::win32::webview2 {
namespace {

using platform::win32::narrow;

constexpr const wchar_t* CLIENTS_KEY =
    L"Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

// Holds one open key for reading. A key that cannot be opened leaves the object false, and callers
// test that before `text`. Copying is off because two owners would close the same handle twice.
class RegistryKey {
public:
    RegistryKey(const RuntimeKey& where) {
        // `where.view` is added to the access rights to choose the 32-bit registry view; 0 leaves
        // the default view.
        if (::RegOpenKeyExW(where.root, where.subkey.c_str(), 0, KEY_QUERY_VALUE | where.view,
                            &key_) != ERROR_SUCCESS)
            key_ = nullptr;
    }
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;
    ~RegistryKey() {
        if (key_ != nullptr) ::RegCloseKey(key_);
    }
    explicit operator bool() const { return key_ != nullptr; }

    // A REG_SZ value; none when missing or of another type.
    std::optional<std::wstring> text(const wchar_t* name) const {
        DWORD bytes = 0;
        // The first call, without a buffer, only asks for the size in bytes. If the value grows
        // before the second call, that call fails and the value counts as missing.
        if (::RegGetValueW(key_, nullptr, name, RRF_RT_REG_SZ, nullptr, nullptr, &bytes) !=
            ERROR_SUCCESS)
            return std::nullopt;
        std::wstring value(bytes / sizeof(wchar_t), L'\0');
        if (::RegGetValueW(key_, nullptr, name, RRF_RT_REG_SZ, nullptr, value.data(), &bytes) !=
            ERROR_SUCCESS)
            return std::nullopt;
        value.resize(bytes / sizeof(wchar_t));
        while (!value.empty() && value.back() == L'\0')
            value.pop_back();
        return value;
    }

private:
    HKEY key_ = nullptr;
};

// "120.0.2210.91" as its four numbers; none for anything else.
std::optional<std::vector<unsigned long>> version_numbers(std::wstring_view text) {
    std::vector<unsigned long> numbers;
    while (true) {
        const std::size_t dot = text.find(L'.');
        const std::wstring_view part = text.substr(0, dot);
        // An empty part catches "1..2" and a dot at either end. Nine digits give at most
        // 999999999, which fits the 32-bit `unsigned long` of Windows, so the sum below cannot
        // overflow.
        if (part.empty() || part.size() > 9 ||
            !std::ranges::all_of(part, [](wchar_t c) { return c >= L'0' && c <= L'9'; }))
            return std::nullopt;
        unsigned long number = 0;
        for (const wchar_t c : part)
            number = number * 10 + static_cast<unsigned long>(c - L'0');
        numbers.push_back(number);
        if (dot == std::wstring_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    if (numbers.size() != 4) return std::nullopt;
    return numbers;
}

// A registration with a readable version and a location. `numbers` is for sorting, `version` keeps
// the exact text because it is also a folder name, and `key` is for error texts.
struct Registered {
    std::vector<unsigned long> numbers;
    std::wstring version;
    std::wstring location;
    std::string key;
};

bool is_present(const std::filesystem::path& file) {
    return ::GetFileAttributesW(platform::win32::long_path(file).c_str()) !=
           INVALID_FILE_ATTRIBUTES;
}

}  // namespace

std::vector<RuntimeKey> installed_runtime_keys() {
    const std::wstring clients = CLIENTS_KEY;
    return {
        {HKEY_LOCAL_MACHINE, L"SOFTWARE\\" + clients, KEY_WOW64_32KEY,
         "HKLM\\SOFTWARE\\WOW6432Node\\" + narrow(clients)},
        {HKEY_CURRENT_USER, L"Software\\" + clients, 0, "HKCU\\Software\\" + narrow(clients)},
    };
}

std::expected<InstalledRuntime, std::string> find_runtime(std::span<const RuntimeKey> keys) {
    std::vector<Registered> registered;
    std::vector<std::string> problems;
    for (const RuntimeKey& where : keys) {
        const RegistryKey key(where);
        if (!key) continue;
        const auto version = key.text(L"pv");
        // These cases mean "not installed" and are passed over silently; only a damaged entry
        // becomes a problem.
        if (!version || version->empty() || *version == L"0.0.0.0") continue;
        const auto numbers = version_numbers(*version);
        if (!numbers) {
            problems.push_back(where.name + " holds the version \"" + narrow(*version) +
                               "\", which is not one");
            continue;
        }
        const auto location = key.text(L"location");
        if (!location || location->empty()) {
            problems.push_back(where.name + " holds no location for version " + narrow(*version));
            continue;
        }
        registered.push_back({*numbers, *version, *location, where.name});
    }
    // Both lists are empty only if no key held a version, or no keys were given.
    if (registered.empty() && problems.empty()) {
        std::string looked_at;
        for (const RuntimeKey& where : keys) {
            looked_at += looked_at.empty() ? "" : " or ";
            looked_at += where.name;
        }
        return std::unexpected("the WebView2 runtime is not installed (no version under " +
                               looked_at + ")");
    }
    std::ranges::stable_sort(registered, std::ranges::greater{}, &Registered::numbers);
    for (const Registered& runtime : registered) {
        const std::filesystem::path library = std::filesystem::path(runtime.location) /
                                              runtime.version / L"EBWebView" / L"x64" /
                                              L"EmbeddedBrowserWebView.dll";
        if (is_present(library)) return InstalledRuntime{narrow(runtime.version), library};
        // A missing library is noted and the next older version gets its turn.
        problems.push_back("version " + narrow(runtime.version) + " (" + runtime.key + ") has no " +
                           narrow(library.wstring()));
    }
    // At least one problem exists here: either an entry was rejected while reading, or each
    // registered version lacked its library.
    std::string text = "the WebView2 runtime is not usable: ";
    for (std::size_t i = 0; i < problems.size(); ++i)
        text += (i == 0 ? "" : "; ") + problems[i];
    return std::unexpected(std::move(text));
}

std::expected<CreateEnvironmentEntry, std::string> load_runtime(
    const std::filesystem::path& client_library) {
    const std::string name = narrow(client_library.wstring());
    // The library loads its own dependencies from its folder.
    HMODULE library =
        ::LoadLibraryExW(client_library.wstring().c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (library == nullptr) {
        return std::unexpected("cannot load " + name + ": " + platform::win32::last_error_text());
    }
    const FARPROC entry = ::GetProcAddress(library, CREATE_ENVIRONMENT_ENTRY);
    if (entry == nullptr) {
        // The reason is read before FreeLibrary, which may change the thread's last error.
        const std::string reason = platform::win32::last_error_text();
        ::FreeLibrary(library);
        return std::unexpected(name + " has no " + CREATE_ENVIRONMENT_ENTRY + ": " + reason);
    }
    return reinterpret_cast<CreateEnvironmentEntry>(reinterpret_cast<void*>(entry));
}

}  // namespace larkspur::shell::win32::webview2
