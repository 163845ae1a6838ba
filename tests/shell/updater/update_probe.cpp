// Plays the launcher for the self-update tests: answers the self-check as the
// launcher does, starts the single-instance and self-update facilities as the
// launcher does (update_probe_app.hpp, which names the settings it reads),
// runs `update_launcher` once and reports on standard output,
// one line each:
//   VERSION <the version this program was built as, LARKSPUR_PROBE_VERSION>
//   ARGUMENTS <its command line as JSON>
//   BLOCKED <the signals its main thread blocks, as /proc/self/status shows>
//   PROGRESS <each progress message>
//   ANSWER <the command's answer>
//   LOCK <"held" while the single-instance lock is still this process's>
// Standard error goes to the same stream, so the log lines arrive in order.
// Two builds with different versions serve as the old and the new launcher.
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
#include "shell/single_instance.hpp"
#include "shell/updater/update_probe_app.hpp"

namespace {

using namespace larkspur;

using fixtures::environment_value;
using fixtures::print_line;

std::string blocked_signals() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("SigBlk:")) return line.substr(line.find_first_not_of(" \t", 7));
    }
    return "unknown";
}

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

    auto app = fixtures::start_probe_app(LARKSPUR_PROBE_VERSION, arguments);
    if (!app) return 1;
    if (const auto limit = environment_value("LARKSPUR_TEST_STACK_LIMIT_KB"); !limit.empty()) {
        const rlim_t bytes = std::stoul(limit) * 1024;
        const rlimit stack{bytes, bytes};
        ::setrlimit(RLIMIT_STACK, &stack);
    }

    fixtures::run_update_launcher(*app);
    print_line("LOCK " + lock_state(app->config().identifier));
    return 0;
}
