// The running launcher on Linux: the package is the new executable, which
// replaces the old one once it has answered its self-check, and the process
// executes it in place of itself.

#include "shell/updater/running_launcher.hpp"

#include <pthread.h>

#include "shell/updater/self_check.hpp"

namespace larkspur::shell::updater {

struct RunningLauncher::Start {
    // A thread's mask survives exec, so the program executed in place gets
    // this one, the process's own, whatever thread restarts it.
    SignalMask signal_mask{};
};

namespace {

// The new executable, run before it takes the old one's place, must say it is
// the offered version.
std::expected<void, std::string> check_new_launcher(const std::filesystem::path& staged,
                                                    std::string_view offered,
                                                    const SemanticVersion& current,
                                                    std::vector<std::string> environment,
                                                    std::stop_token stop) {
    auto answered = ask_version(staged, std::move(environment), std::move(stop));
    if (!answered) return std::unexpected(std::move(answered.error()));
    const auto version = parse_semantic_version(*answered);
    if (*answered != offered || !version || compare_precedence(*version, current) <= 0) {
        return std::unexpected("the new launcher says it is version " + *answered + ", not " +
                               std::string(offered));
    }
    return {};
}

}  // namespace

std::expected<RunningLauncher, std::string> RunningLauncher::note() {
    auto executable = running_executable();
    if (!executable) return std::unexpected(std::move(executable.error()));
    auto start = std::make_shared<Start>();
    ::pthread_sigmask(SIG_BLOCK, nullptr, &start->signal_mask);
    return RunningLauncher(std::move(*executable), std::move(start));
}

std::expected<void, std::string> RunningLauncher::install(StagedExecutable& staged,
                                                          std::string_view version,
                                                          std::string_view,
                                                          const InstallSettings& settings,
                                                          platform::Runtime& runtime) const {
    if (auto checked = check_new_launcher(staged.path(), version, settings.current_version,
                                          settings.environment, runtime.stop_token());
        !checked)
        return checked;
    // A launcher that is closing puts nothing new in place.
    std::expected<void, std::string> placed =
        std::unexpected(std::string(platform::SHUTTING_DOWN_TEXT));
    runtime.unless_shutting_down([&] { placed = staged.replace_target(); });
    return placed;
}

std::string RunningLauncher::restart(const std::vector<std::string>& arguments,
                                     const std::vector<std::string>& environment,
                                     platform::Runtime& runtime) const {
    std::string failure(platform::SHUTTING_DOWN_TEXT);
    // The lock and the listening socket are closed on exec, so a successor
    // takes over; should exec fail, the old executable comes back and this
    // process goes on as the one launcher.
    runtime.unless_shutting_down([&] {
        failure = execute_in_place(executable_, arguments, environment, start_->signal_mask);
        if (auto restored = restore_previous(executable_); !restored)
            failure += "; " + restored.error();
    });
    return failure;
}

}  // namespace larkspur::shell::updater
