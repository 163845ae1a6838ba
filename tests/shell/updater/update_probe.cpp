// Plays the launcher for the self-update tests: answers the self-check as the
// launcher does, starts the single-instance and self-update facilities as the
// launcher does, runs `update_launcher` once and reports on standard output,
// one line each:
//   VERSION <the version this program was built as, LARKSPUR_PROBE_VERSION>
//   ARGUMENTS <its command line as JSON>
//   BLOCKED <the signals its main thread blocks, as /proc/self/status shows>
//   PROGRESS <each progress message>
//   ANSWER <the command's answer>
//   LOCK <"held" while the single-instance lock is still this process's>
// Standard error goes to the same stream, so the log lines arrive in order.
// Two builds with different versions serve as the old and the new launcher.
//   LARKSPUR_TEST_UPDATE_ENDPOINT  the manifest's address (plain http allowed)
//   LARKSPUR_TEST_UPDATE_PUBKEY    base64 of the minisign public-key file
//   LARKSPUR_TEST_IDENTIFIER       the single-instance key
//   LARKSPUR_TEST_STACK_LIMIT_KB   a stack limit to set before the update, so
//                                  that the system refuses to run a program
//                                  with this command line again
#include <cstdlib>
#include <fstream>

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include "main/launcher.hpp"
#include "main/update_launcher.hpp"
#include "shell/single_instance.hpp"
#include "shell/single_instance_facility.hpp"
#include "shell/updater/headless_app.hpp"
#include "shell/updater_facility.hpp"
#include "support/print_line.hpp"
#include "support/run_task.hpp"

namespace {

using namespace larkspur;

using fixtures::print_line;

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

std::string blocked_signals() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("SigBlk:")) return line.substr(line.find_first_not_of(" \t", 7));
    }
    return "unknown";
}

class PrintingChannel final : public shell::Channel {
public:
    void send_json(std::string json) override { print_line("PROGRESS " + json); }
};

// Whether the single-instance lock file is locked (by this process).
std::string lock_state(const std::string& identifier) {
    const auto folder = shell::instance_folder(identifier);
    if (!folder) return "unknown " + folder.error();
    const auto path = *folder / (identifier + ".lock");
    const int descriptor = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (descriptor < 0) return "free";
    const bool locked = ::flock(descriptor, LOCK_EX | LOCK_NB) != 0;
    ::close(descriptor);
    return locked ? "held" : "free";
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv, argv + argc);
    if (auto answered = launcher::answer_self_check(arguments, LARKSPUR_PROBE_VERSION))
        return *answered;
    ::dup2(STDOUT_FILENO, STDERR_FILENO);
    print_line(std::string("VERSION ") + LARKSPUR_PROBE_VERSION);
    print_line("ARGUMENTS " + nlohmann::json(arguments).dump());
    print_line("BLOCKED " + blocked_signals());

    shell::AppConfig config;
    config.product_name = "Larkspur Launcher";
    config.version = LARKSPUR_PROBE_VERSION;
    config.identifier = environment("LARKSPUR_TEST_IDENTIFIER");
    config.package_name = "larkspur-launcher";
    fixtures::HeadlessApp app(std::move(config), arguments);
    app.add(std::make_unique<shell::SingleInstanceFacility>(nullptr));
    app.add(std::make_unique<shell::UpdaterFacility>(
        shell::UpdaterConfig{.endpoint = environment("LARKSPUR_TEST_UPDATE_ENDPOINT"),
                             .public_key = environment("LARKSPUR_TEST_UPDATE_PUBKEY")},
        shell::UpdaterOptions{.allow_plain_http = true}));
    if (auto started = app.start_facilities(); !started) {
        print_line("START FAILED " + started.error());
        return 1;
    }
    if (const auto limit = environment("LARKSPUR_TEST_STACK_LIMIT_KB"); !limit.empty()) {
        const rlim_t bytes = std::stoul(limit) * 1024;
        const rlimit stack{bytes, bytes};
        ::setrlimit(RLIMIT_STACK, &stack);
    }

    auto answer = fixtures::run_task(
        app.runtime(), launcher::update_launcher(app, std::make_shared<PrintingChannel>()));
    print_line("ANSWER " + (answer ? (*answer ? std::string("true") : std::string("false"))
                                   : "failed " + answer.error()));
    print_line("LOCK " + lock_state(app.config().identifier));
    return 0;
}
