#include "game/play.hpp"

#include "game/folders.hpp"
#include "game/install/install.hpp"
#include "game/launch.hpp"

namespace larkspur::game {
namespace {

// Whether `game` already holds the fetched release: an executable, a readable
// record, and the very same version text. The record is read only when the
// executable is there.
bool is_current(const GameFolders& folders, const std::string& version) {
    if (!find_game_executable(folders.game)) return false;
    const auto installed = read_installed_version(folders);
    return installed && *installed == version;
}

// The pending token, taken out whatever its age; used only while fresh.
std::optional<std::string> take_play_token(PlayRequest& play_request) {
    auto pending = play_request.take();
    if (!pending || !is_fresh(*pending, MonotonicClock::now())) return std::nullopt;
    return std::move(pending->token);
}

platform::Task<std::expected<void, PlayError>> play_guarded(PlayContext& context, bool offline) {
    auto data_folder = context.data_folder();
    if (!data_folder) co_return std::unexpected(PlayError::install(std::move(data_folder.error())));
    const GameFolders folders = GameFolders::under(*data_folder);
    restore_interrupted_swap(folders, context.runtime.stop_token());
    if (has_leftover_release(folders)) {
        // The previous release, whose removal a close cut short, can be a
        // large tree: it goes in the background while this Play goes on (an
        // install waits for it before its swap). A failure leaves it for the
        // next time.
        context.runtime.run_detached([folders, stop = context.runtime.stop_token()] {
            static_cast<void>(remove_leftover_release(folders, stop));
        });
    }

    if (!offline) {
        const net::Client client = build_http_client(context.runtime.stop_token());
        auto lookup = [&client, &host = context.release_host] {
            return fetch_release_version(client, host);
        };
        auto version = co_await platform::run_blocking(context.runtime, std::move(lookup));
        if (!version) co_return std::unexpected(PlayError::offline(std::move(version.error())));

        // The installed release is mended first where its files were
        // lost; another is installed.
        std::expected<void, PlayError> ready;
        if (is_current(folders, *version)) {
            ready = co_await repair_release(context.runtime, client, context.release_host, *version,
                                            folders, *context.progress);
        } else {
            ready = co_await install_release(context.runtime, client, context.release_host,
                                             *version, folders, *context.progress);
        }
        if (!ready) co_return std::unexpected(std::move(ready.error()));
    }

    const auto executable = find_game_executable(folders.game);
    if (!executable) co_return std::unexpected(PlayError::not_installed());
    send(*context.progress, StatusProgress{.text = "Starting...", .percent = 100.0});

    auto token = take_play_token(context.play_request);
    auto launched = co_await launch_game(context.runtime, *executable, std::move(token),
                                         std::move(context.environment), *context.window);
    if (!launched) co_return std::unexpected(PlayError::launch(std::move(launched.error())));
    co_return std::expected<void, PlayError>{};
}

}  // namespace

platform::Task<std::expected<void, PlayError>> play(PlayContext context, bool offline) {
    auto guard = BusyGuard::take(context.busy);
    if (!guard) co_return std::unexpected(PlayError::busy());
    // The guard clears the flag on every way out of this frame.
    co_return co_await play_guarded(context, offline);
}

}  // namespace larkspur::game
