#include "shell/updater/installer.hpp"

#include <algorithm>

namespace larkspur::shell::updater {

std::string installer_arguments(WindowsInstallMode mode, const std::filesystem::path& folder) {
    std::string arguments;
    switch (mode) {
        case WindowsInstallMode::passive:
            arguments = std::string(INSTALLER_PASSIVE_OPTION) + " ";
            break;
        case WindowsInstallMode::quiet:
            arguments = std::string(INSTALLER_SILENT_OPTION) + " ";
            break;
        case WindowsInstallMode::basic_ui:
            break;
    }
    const auto utf8 = folder.u8string();
    std::string text(reinterpret_cast<const char*>(utf8.data()), utf8.size());
    std::ranges::replace(text, '/', '\\');
    return arguments + std::string(INSTALLER_RUN_OPTION) + " " +
           std::string(INSTALLER_FOLDER_OPTION) + text;
}

}  // namespace larkspur::shell::updater
