#pragma once

#include "game/release_version.hpp"
#include "shell/app.hpp"

namespace larkspur::launcher {

// The four commands the page may call: play, update_launcher, is_online and
// has_play_request.
shell::CommandTable command_table(game::ReleaseHost release_host);

}  // namespace larkspur::launcher
