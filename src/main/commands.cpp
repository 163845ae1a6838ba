#include "main/commands.hpp"

#include "game/busy.hpp"
#include "game/play.hpp"
#include "game/play_request.hpp"
#include "main/update_launcher.hpp"

namespace larkspur::launcher {
namespace {

constexpr const char* TRUE_JSON = "true";
constexpr const char* FALSE_JSON = "false";

void has_play_request(shell::Invocation call) {
    const bool pending = game::has_play_request(call.app().state<game::PlayRequest>());
    call.resolve(pending ? TRUE_JSON : FALSE_JSON);
}

void is_online(shell::Invocation call, const game::ReleaseHost& host) {
    auto& runtime = call.app().runtime();
    runtime.spawn<bool>(game::is_online(runtime, host),
                        [call](std::expected<bool, std::string> online) {
                            call.resolve(online && *online ? TRUE_JSON : FALSE_JSON);
                        });
}

void play(shell::Invocation call, const game::ReleaseHost& host) {
    // The shell decodes the arguments before the body runs: a refused call
    // has not touched Busy.
    const auto offline = call.boolean("offline");
    if (!offline) return call.reject_text(offline.error());
    auto progress = call.channel("onProgress");
    if (!progress) return call.reject_text(progress.error());

    auto& app = call.app();
    game::PlayContext context{
        .runtime = app.runtime(),
        .busy = app.state<game::Busy>(),
        .play_request = app.state<game::PlayRequest>(),
        .window = call.window(),
        .progress = std::move(*progress),
        .data_folder = [&app] { return app.local_data_folder(); },
        .release_host = host,
        // As the player started the launcher: what the shell set for its own
        // libraries is not the game's.
        .environment = app.environment(),
    };
    app.runtime().spawn<std::expected<void, game::PlayError>>(
        game::play(std::move(context), *offline), [call](auto outcome) {
            if (!outcome) {
                call.reject(game::to_json(game::PlayError::install(outcome.error())));
            } else if (!*outcome) {
                call.reject(game::to_json(outcome->error()));
            } else {
                call.resolve("null");
            }
        });
}

void update_launcher_command(shell::Invocation call) {
    auto progress = call.channel("onProgress");
    if (!progress) return call.reject_text(progress.error());
    auto& app = call.app();
    // False whenever the body returns, even when it ended by an exception;
    // after an installed update the process is replaced and nothing answers.
    app.runtime().spawn<bool>(
        update_launcher(app, std::move(*progress)),
        [call](std::expected<bool, std::string>) { call.resolve(FALSE_JSON); });
}

}  // namespace

shell::CommandTable command_table(game::ReleaseHost release_host) {
    return {
        {"play", [release_host](shell::Invocation call) { play(std::move(call), release_host); }},
        {"update_launcher", update_launcher_command},
        {"is_online",
         [release_host](shell::Invocation call) { is_online(std::move(call), release_host); }},
        {"has_play_request", has_play_request},
    };
}

}  // namespace larkspur::launcher
