#pragma once

// Finding the game executable in a release folder and running the game.

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "game/window.hpp"
#include "platform/runtime.hpp"

namespace larkspur::game {

// Where the game executable may lie in a release folder, in the order tried.
inline constexpr std::array<std::string_view, 2> EXECUTABLE_CANDIDATES{"Brindlemoor.exe",
                                                                       "bin/Brindlemoor.exe"};

// Carries the play token to the game; nothing goes on its command line.
inline constexpr std::string_view PLAY_TOKEN_VARIABLE = "LARKSPUR_PLAYTOKEN";

// The first candidate below `folder` that is a regular file once links are
// followed; a candidate that cannot be examined counts as absent.
std::optional<std::filesystem::path> find_game_executable(const std::filesystem::path& folder);

// The game's environment: the launcher's own, and with a token every variable
// whose name equals PLAY_TOKEN_VARIABLE ignoring case replaced by the token.
std::vector<std::string> game_environment(std::vector<std::string> inherited,
                                          const std::optional<std::string>& token);

// Starts the game from its own folder with `environment` and the token rule,
// hides the window while it runs, waits on the blocking pool until it exits
// (its exit code does not matter), then shows and focuses the window. Fails
// with the system's text, before the window is touched, when the game cannot
// be started, and with SHUTTING_DOWN_TEXT, starting nothing, once the runtime
// is shutting down. A shutdown during the game's run ends the wait; the game
// goes on.
platform::Task<std::expected<void, std::string>> launch_game(platform::Runtime& runtime,
                                                             std::filesystem::path executable,
                                                             std::optional<std::string> token,
                                                             std::vector<std::string> environment,
                                                             Window& window);

}  // namespace larkspur::game
