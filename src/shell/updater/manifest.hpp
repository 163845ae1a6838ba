#pragma once

// The update manifest: a JSON object that names the published launcher
// version and where its package and signature are.
//
//   {"version": "0.2.0", "notes": "...", "pub_date": "2024-05-01T12:00:00Z",
//    "url": "https://.../larkspur-launcher-0.2.0", "signature": "<base64>"}
//
// or, for several platforms, the package per platform key:
//
//   {"version": "0.2.0", "platforms": {
//      "linux-x86_64": {"url": "...", "signature": "..."},
//      "windows-x86_64": {"url": "...", "signature": "..."}}}
//
// `signature` is the base64 of the whole minisign signature file (.minisig) of
// the package. `notes` and `pub_date` are optional texts, kept for display.
// Members the launcher does not know are ignored.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "shell/updater/version_order.hpp"

namespace larkspur::shell::updater {

// The key under `platforms` for the system the launcher was built for:
// "linux-x86_64", "windows-x86_64", "linux-aarch64", ...
std::string_view this_platform();

struct PackageLocation {
    std::string url;
    std::string signature;  // base64 of the .minisig file
};

struct Manifest {
    SemanticVersion version;
    std::string version_text;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    // For `platform`: its entry under `platforms` when there is one, else the
    // top-level `url` and `signature`; nothing when neither is given.
    std::optional<PackageLocation> package;
};

// Reads a manifest for `platform`. Errors start "invalid update manifest: ".
// Only the chosen package location is checked: a broken entry of another
// platform does not stop this one from updating.
std::expected<Manifest, std::string> parse_manifest(std::string_view json,
                                                    std::string_view platform);

}  // namespace larkspur::shell::updater
