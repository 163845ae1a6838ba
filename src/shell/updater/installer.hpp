#pragma once

// The launcher's installer on Windows (packaging/windows/installer.nsi), which
// is also its update package there, and the options it takes.

#include <filesystem>
#include <string>
#include <string_view>

namespace larkspur::shell::updater {

// How the installer runs.
enum class WindowsInstallMode {
    passive,   // only its progress, no question; closes by itself
    basic_ui,  // its normal pages
    quiet,     // no window at all
};

inline constexpr std::string_view INSTALLER_PASSIVE_OPTION = "/PASSIVE";
inline constexpr std::string_view INSTALLER_SILENT_OPTION = "/S";
// Start the launcher when done.
inline constexpr std::string_view INSTALLER_RUN_OPTION = "/RUN";
// The folder to install into, last on the line and not quoted, spaces and all.
inline constexpr std::string_view INSTALLER_FOLDER_OPTION = "/D=";

// The installer's command line after its path for an update: install in
// `mode` into `folder` (the running launcher's) and start the launcher when
// done, for example "/PASSIVE /RUN /D=C:\Users\Ann\AppData\Local\Programs\Larkspur Launcher".
// Windows separators; UTF-8.
std::string installer_arguments(WindowsInstallMode mode, const std::filesystem::path& folder);

}  // namespace larkspur::shell::updater
