#pragma once

// The `play` command: everything between the click on Play and the exit of
// the game.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "game/busy.hpp"
#include "game/channel.hpp"
#include "game/messages.hpp"
#include "game/play_request.hpp"
#include "game/release_version.hpp"
#include "game/window.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"

namespace larkspur::game {

// What the shell hands to every `play` call. The runtime and the two shared
// states live as long as the application; the window and the channel are
// shared with the call, which may outlive the page's interest in it.
struct PlayContext {
    platform::Runtime& runtime;
    Busy& busy;
    PlayRequest& play_request;
    std::shared_ptr<Window> window;
    std::shared_ptr<Channel> progress;
    // Names the launcher's data folder, or gives the reason it cannot.
    std::function<std::expected<std::filesystem::path, std::string>()> data_folder;
    ReleaseHost release_host;
    // The environment the game starts from: the launcher's own as the player
    // started it, before anything of the launcher's changed it.
    std::vector<std::string> environment = platform::current_environment();
};

// One at a time (`busy` otherwise); offline it starts whatever copy is
// installed without touching the network. Resolves once the game has exited.
platform::Task<std::expected<void, PlayError>> play(PlayContext context, bool offline);

}  // namespace larkspur::game
