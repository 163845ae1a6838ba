#include "game/launch.hpp"

#include <algorithm>
#include <system_error>

#include "platform/process.hpp"

namespace larkspur::game {

std::optional<std::filesystem::path> find_game_executable(const std::filesystem::path& folder) {
    for (const auto candidate : EXECUTABLE_CANDIDATES) {
        auto path = folder / candidate;
        std::error_code error;
        if (std::filesystem::is_regular_file(path, error)) return path;
    }
    return std::nullopt;
}

namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

std::string_view variable_name(std::string_view entry) {
    return entry.substr(0, entry.find('='));
}

}  // namespace

std::vector<std::string> game_environment(std::vector<std::string> inherited,
                                          const std::optional<std::string>& token) {
    if (!token) return inherited;
    // The game was made for a system whose variable names ignore case: any
    // spelling of the name would reach it as the token, so none may remain.
    std::erase_if(inherited, [](const std::string& entry) {
        return equals_ignoring_case(variable_name(entry), PLAY_TOKEN_VARIABLE);
    });
    inherited.push_back(std::string(PLAY_TOKEN_VARIABLE) + "=" + *token);
    return inherited;
}

platform::Task<std::expected<void, std::string>> launch_game(platform::Runtime& runtime,
                                                             std::filesystem::path executable,
                                                             std::optional<std::string> token,
                                                             std::vector<std::string> environment,
                                                             Window& window) {
    const platform::ProcessSpec spec{
        .program = executable,
        .working_folder = executable.parent_path(),
        .environment = game_environment(std::move(environment), token),
    };
    // A closed launcher starts no game, however late the close came.
    std::expected<platform::Process, std::string> game =
        std::unexpected(std::string(platform::SHUTTING_DOWN_TEXT));
    runtime.unless_shutting_down([&] { game = platform::start_process(spec); });
    if (!game) co_return std::unexpected(std::move(game.error()));

    window.hide();
    // The exit code, a failed wait and a failed task all end the wait alike:
    // the window comes back and the play counts as done.
    auto wait_for_exit = [process = std::move(*game), stop = runtime.stop_token()]() mutable {
        return process.wait(stop);
    };
    static_cast<void>(co_await platform::run_blocking(runtime, std::move(wait_for_exit)));
    window.show();
    window.set_focus();
    co_return std::expected<void, std::string>{};
}

}  // namespace larkspur::game
