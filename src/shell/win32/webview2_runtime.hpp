#pragma once

// Finding the installed WebView2 runtime and loading its client library,
// without any file of Microsoft's SDK.
//
// The Evergreen runtime registers itself as an EdgeUpdate client,
// {F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}: per machine under
// HKLM\SOFTWARE\WOW6432Node\Microsoft\EdgeUpdate\Clients\{...} (the 32-bit
// view; plain SOFTWARE\Microsoft on 32-bit Windows), per user under
// HKCU\Software\Microsoft\EdgeUpdate\Clients\{...}. Its `pv` value is the
// version, and none, an empty one or "0.0.0.0" means not installed ("Detect
// if a WebView2 Runtime is already installed", in "Distribute your app and
// the WebView2 Runtime", learn.microsoft.com/microsoft-edge/webview2/
// concepts/distribution). The `location` value (the folder holding one
// folder per version) and the client library's place below it,
// <location>\<pv>\EBWebView\x64\EmbeddedBrowserWebView.dll, are not
// documented: they are what installed runtimes show.

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "shell/win32/webview2.hpp"

namespace larkspur::shell::win32::webview2 {

// A registry key where a runtime may be registered.
struct RuntimeKey {
    HKEY root;
    std::wstring subkey;
    // KEY_WOW64_32KEY for the per-machine key, 0 otherwise.
    REGSAM view;
    // How the key is named in texts ("HKLM\SOFTWARE\WOW6432Node\...").
    std::string name;
};

// The per-machine key, then the per-user key.
std::vector<RuntimeKey> installed_runtime_keys();

struct InstalledRuntime {
    std::string version;
    std::filesystem::path client_library;
};

// The newest registered version whose client library is there. Fails with
// "the WebView2 runtime is not installed" and the keys looked at when none is
// registered, and names the missing library when none registered is whole.
std::expected<InstalledRuntime, std::string> find_runtime(std::span<const RuntimeKey> keys);

// The client library's entry point that creates an environment. Neither its
// name, "CreateWebViewEnvironmentWithOptionsInternal", nor its parameters are
// documented: the name is what the library exports; the parameters (whether
// to look for a running browser of the same profile, the kind of runtime,
// 0 for an installed one, the user-data folder, the environment options or
// null, and the completion handler, as for the documented
// CreateCoreWebView2EnvironmentWithOptions) are taken on trust and have not
// run here. The first is declared BOOL so that all of the register is set
// whether the library reads a bool or a BOOL.
using CreateEnvironmentEntry = HRESULT(STDAPICALLTYPE*)(BOOL check_running_instance,
                                                        int runtime_kind, PCWSTR user_data_folder,
                                                        IUnknown* environment_options,
                                                        EnvironmentCompletedHandler* handler);
inline constexpr const char* CREATE_ENVIRONMENT_ENTRY =
    "CreateWebViewEnvironmentWithOptionsInternal";
inline constexpr int INSTALLED_RUNTIME_KIND = 0;

// Loads the client library and finds its entry point. The library stays
// loaded for the life of the process: objects made by it may outlive any one
// owner of ours.
std::expected<CreateEnvironmentEntry, std::string> load_runtime(
    const std::filesystem::path& client_library);

}  // namespace larkspur::shell::win32::webview2
