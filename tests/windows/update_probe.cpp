// Plays the Windows launcher for the self-update tests: starts the
// single-instance and self-update facilities as the launcher does, runs
// `update_launcher` once and reports on standard output, one line each:
//   VERSION <the version it was built as, LARKSPUR_PROBE_VERSION>
//   ARGUMENTS <its command line as JSON>
//   PROGRESS <each progress message>
//   ANSWER <the command's answer>
// Standard error goes to the same stream, so the log lines arrive in order.
// An update that goes through ends the probe with status 0 and no ANSWER.
//   LARKSPUR_TEST_UPDATE_ENDPOINT  the manifest's address (plain http allowed)
//   LARKSPUR_TEST_UPDATE_PUBKEY    base64 of the minisign public-key file
//   LARKSPUR_TEST_IDENTIFIER       the single-instance key
//   LARKSPUR_TEST_RESTART_MARK     instead of updating: when this file is
//                                  missing, create it and restart through the
//                                  facility (RESTART FAILED <why> if that
//                                  returns); when it is there, say RESTARTED
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>
#include <windows.h>

#include "main/update_launcher.hpp"
#include "platform/arguments.hpp"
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

class PrintingChannel final : public shell::Channel {
public:
    void send_json(std::string json) override { print_line("PROGRESS " + json); }
};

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
    if (const auto mark = environment("LARKSPUR_TEST_RESTART_MARK"); !mark.empty())
        return restart(app, mark);

    auto answer = fixtures::run_task(
        app.runtime(), launcher::update_launcher(app, std::make_shared<PrintingChannel>()));
    print_line("ANSWER " + (answer ? (*answer ? std::string("true") : std::string("false"))
                                   : "failed " + answer.error()));
    return 0;
}
