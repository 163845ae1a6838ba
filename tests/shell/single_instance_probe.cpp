// A launcher reduced to its single-instance part, for tests that need real
// processes: `single-instance-probe <folder> [arguments...]`.
//
// First process: prints "primary", then "message <arguments as JSON>
// <working folder>" for each message forwarded to it; on SIGTERM it releases
// the instance, prints "released" and exits 0. SIGKILL plays a crash.
// Second process: prints "forwarded" and exits 0. Failure: "error <text>", 1.

#include <filesystem>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>
#include <signal.h>

#include "shell/single_instance.hpp"
#include "support/print_line.hpp"

namespace {

// The handler's thread and the main thread both print.
using larkspur::fixtures::print_line;

}  // namespace

int main(int argc, char** argv) {
    using larkspur::shell::InstanceMessage;
    using larkspur::shell::SingleInstance;

    if (argc < 2) {
        print_line("error usage: single-instance-probe <folder> [arguments...]");
        return 1;
    }
    // Blocked before any thread exists, so that only sigwait below sees them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    std::error_code error;
    const auto working_folder = std::filesystem::current_path(error);
    if (error) {
        print_line("error " + error.message());
        return 1;
    }
    const InstanceMessage self{std::vector<std::string>(argv, argv + argc),
                               working_folder.string()};
    auto acquired =
        SingleInstance::acquire("com.brindlemoor.launcher", self, std::filesystem::path(argv[1]));
    if (!acquired) {
        print_line("error " + acquired.error());
        return 1;
    }
    if (std::holds_alternative<SingleInstance::Forwarded>(*acquired)) {
        print_line("forwarded");
        return 0;
    }

    auto& instance = std::get<SingleInstance>(*acquired);
    print_line("primary");
    auto started = instance.start([](InstanceMessage message) {
        const nlohmann::json arguments = message.arguments;
        print_line("message " +
                   arguments.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + " " +
                   message.working_folder);
        return true;
    });
    if (!started) {
        print_line("error " + started.error());
        return 1;
    }
    int signal = 0;
    sigwait(&stop_signals, &signal);
    instance.release();
    print_line("released");
    return 0;
}
