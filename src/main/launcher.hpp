#pragma once

// The launcher put together: facilities, shared state, the setup hook and the
// command table, on the webview shell.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "game/release_version.hpp"
#include "shell/app.hpp"
#include "shell/updater_facility.hpp"

namespace larkspur::launcher {

struct LauncherOptions {
    shell::AppConfig config;
    game::ReleaseHost release_host;
    // Commands beside the launcher's own (the test harness adds some).
    shell::CommandTable extra_commands{};
    // Where updates come from and the key they are signed with.
    shell::UpdaterConfig updater = shell::UpdaterConfig::built_in();
};

// The built-in configuration: identity, the window, the page's policy, the
// deep-link scheme. The page files are the executable's to add.
shell::AppConfig built_in_config();

// Builds the application and runs its event loop; the process's exit status.
// A command line that asks for the self-check is answered at once instead:
// `version` and a line feed on standard output, status 0, nothing started.
int run_launcher(std::vector<std::string> arguments, LauncherOptions options);

// The self-check's answer for a launcher of `version` when `arguments` ask
// for it (see shell/updater/self_check.hpp): the exit status; nothing when
// they do not ask.
std::optional<int> answer_self_check(const std::vector<std::string>& arguments,
                                     std::string_view version);

// Restores the window labelled "main" from the minimized state, shows it and
// gives it the input focus; failures are ignored.
void focus_main_window(shell::AppHandle& app);

}  // namespace larkspur::launcher
