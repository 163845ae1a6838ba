#pragma once

// The launcher put together: facilities, shared state, the setup hook and the
// command table, on the webview shell.

#include <string>
#include <vector>

#include "game/release_version.hpp"
#include "shell/app.hpp"

namespace larkspur::launcher {

struct LauncherOptions {
    shell::AppConfig config;
    game::ReleaseHost release_host;
    // Commands beside the launcher's own (the test harness adds some).
    shell::CommandTable extra_commands;
};

// The built-in configuration: identity, the window, the page's policy, the
// deep-link scheme. The page files are the executable's to add.
shell::AppConfig built_in_config();

// Builds the application and runs its event loop; the process's exit status.
int run_launcher(std::vector<std::string> arguments, LauncherOptions options);

// Restores the window labelled "main" from the minimized state, shows it and
// gives it the input focus; failures are ignored.
void focus_main_window(shell::AppHandle& app);

}  // namespace larkspur::launcher
