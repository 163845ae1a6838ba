#include "main/update_launcher.hpp"

#include <string>

#include "game/channel.hpp"
#include "platform/standard_error.hpp"
#include "shell/updater_facility.hpp"

namespace larkspur::launcher {
namespace {

// The three lines the command writes, each followed by the facility's text.
constexpr std::string_view UNAVAILABLE = "launcher updater unavailable: ";
constexpr std::string_view CHECK_FAILED = "launcher update check failed: ";
constexpr std::string_view UPDATE_FAILED = "launcher update failed: ";

void log_line(std::string_view prefix, std::string_view error) {
    platform::write_standard_error(std::string(prefix) + std::string(error) + "\n");
}

}  // namespace

double update_percent(std::uint64_t received, std::optional<std::uint64_t> announced) {
    if (!announced) return 0.0;
    return static_cast<double>(received) * 100.0 / static_cast<double>(*announced);
}

platform::Task<bool> update_launcher(shell::AppHandle& app,
                                     std::shared_ptr<shell::Channel> progress) {
    // Closing the launcher cancels the update; that is not its failure.
    const auto closing = [&app] { return app.runtime().stop_token().stop_requested(); };
    auto* facility = app.facility<shell::UpdaterFacility>();
    if (facility == nullptr) {
        log_line(UNAVAILABLE, "the self-update facility is not registered");
        co_return false;
    }
    auto updater = facility->prepare(app);
    if (!updater) {
        log_line(UNAVAILABLE, updater.error());
        co_return false;
    }

    // Tasks and callbacks are named: g++ 12 may destroy temporaries of a
    // co_await expression twice.
    auto checking = updater->check();
    auto offer = co_await std::move(checking);
    if (!offer) {
        if (!closing()) log_line(CHECK_FAILED, offer.error());
        co_return false;
    }
    if (!*offer) co_return false;

    // The callback runs inside the download, one chunk after the other, so
    // the counter needs no lock.
    std::uint64_t received = 0;
    shell::ChunkCallback on_chunk = [&received, progress](std::size_t length,
                                                          std::optional<std::uint64_t> announced) {
        received += length;
        game::send(*progress, game::StatusProgress{std::string(UPDATING_LAUNCHER_TEXT),
                                                   update_percent(received, announced)});
    };
    shell::DownloadFinishedCallback on_finished = [] {};
    auto installing = updater->download_and_install(std::move(**offer), std::move(on_chunk),
                                                    std::move(on_finished));
    auto installed = co_await std::move(installing);
    if (!installed) {
        if (!closing()) log_line(UPDATE_FAILED, installed.error());
        co_return false;
    }
    // Returns only when the new executable could not be started (the old one
    // is back in place) or the launcher is closing.
    auto not_restarted = facility->restart(app);
    if (!closing()) log_line(UPDATE_FAILED, not_restarted);
    co_return false;
}

}  // namespace larkspur::launcher
