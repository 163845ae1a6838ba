#pragma once

// One `play` run to its end without a window, for programs that drive the
// launcher's game side on their own (the play driver, the benchmarks).

#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "game/play.hpp"

namespace larkspur::fixtures {

// A window nobody sees: every request is accepted and does nothing.
class NoWindow : public shell::Window {
public:
    void unminimize() override {}
    void hide() override {}
    void show() override {}
    void set_focus() override {}
};

// Runs `play` with fresh shared states and its own runtime and blocks until it
// ends; a failed task counts as an install failure. A token is handed over as
// a play link would, just before.
inline std::expected<void, game::PlayError> play_headless(
    std::filesystem::path data_folder, game::ReleaseHost host,
    std::shared_ptr<shell::Channel> progress, bool offline,
    std::optional<std::string> token = std::nullopt) {
    platform::Runtime runtime;
    game::Busy busy;
    game::PlayRequest play_request;
    if (token) play_request.replace({std::move(*token), game::MonotonicClock::now()});
    game::PlayContext context{
        runtime,
        busy,
        play_request,
        std::make_shared<NoWindow>(),
        std::move(progress),
        [data_folder]() -> std::expected<std::filesystem::path, std::string> {
            return data_folder;
        },
        std::move(host),
    };
    std::promise<std::expected<void, game::PlayError>> done;
    runtime.spawn<std::expected<void, game::PlayError>>(
        game::play(std::move(context), offline), [&done](auto outcome) {
            done.set_value(outcome ? std::move(*outcome)
                                   : std::unexpected(game::PlayError::install(outcome.error())));
        });
    return done.get_future().get();
}

}  // namespace larkspur::fixtures
