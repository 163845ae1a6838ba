// Plays the Windows launcher for the self-update tests: starts the
// single-instance and self-update facilities as the launcher does
// (shell/updater/update_probe_app.hpp, which names the settings it reads),
// runs `update_launcher` once and reports on standard output, one line each:
//   VERSION <the version it was built as, LARKSPUR_PROBE_VERSION>
//   ARGUMENTS <its command line as JSON>
//   PROGRESS <each progress message>
//   ANSWER <the command's answer>
// Standard error goes to the same stream, so the log lines arrive in order.
// An update that goes through ends the probe with status 0 and no ANSWER.
//   LARKSPUR_TEST_RESTART_MARK     instead of updating: when this file is
//                                  missing, create it and restart through the
//                                  facility (RESTART FAILED <why> if that
//                                  returns); when it is there, say RESTARTED
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>
#include <windows.h>

#include "platform/arguments.hpp"
#include "shell/updater/update_probe_app.hpp"

namespace {

using namespace larkspur;

using fixtures::print_line;

int restart(fixtures::HeadlessApp& app, const std::filesystem::path& mark) {
    if (std::filesystem::exists(mark)) {
        print_line("RESTARTED");
        return 0;
    }
    std::ofstream(mark).put('\n');
    print_line("RESTART FAILED " + app.facility<shell::UpdaterFacility>()->restart(app));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const auto arguments = platform::program_arguments(argc, argv);
    ::SetStdHandle(STD_ERROR_HANDLE, ::GetStdHandle(STD_OUTPUT_HANDLE));
    print_line(std::string("VERSION ") + LARKSPUR_PROBE_VERSION);
    print_line("ARGUMENTS " + nlohmann::json(arguments).dump());

    auto app = fixtures::start_probe_app(LARKSPUR_PROBE_VERSION, arguments);
    if (!app) return 1;
    if (const auto mark = fixtures::environment_value("LARKSPUR_TEST_RESTART_MARK"); !mark.empty())
        return restart(*app, mark);
    fixtures::run_update_launcher(*app);
    return 0;
}
