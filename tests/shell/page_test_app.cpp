// The launcher with its real page and command table, against a release host
// the test names, for tests of the page in a real window. Every command call
// the page makes is one line on standard output before the launcher's own
// command runs:
//   CALL {"command":"is_online","args":{}}
//   LARKSPUR_TEST_VERSION_URL    the release host's VERSION file
//   LARKSPUR_TEST_BASE_URL       the release host's archive prefix
//   LARKSPUR_TEST_UPDATE_URL     the launcher-update manifest (else the built-in one)
//   LARKSPUR_TEST_UPDATE_PUBKEY  the key updates are signed with
#include <cstdlib>

#include "main/commands.hpp"
#include "main/launcher.hpp"
#include "support/print_line.hpp"

namespace larkspur::embedded {
extern const shell::AssetBundle page;
extern const std::span<const unsigned char> window_icon;
}  // namespace larkspur::embedded

namespace {

using namespace larkspur;

void print_call(const shell::Invocation& call) {
    const nlohmann::json line{{"command", call.command()}, {"args", call.arguments()}};
    fixtures::print_line("CALL " + line.dump());
}

std::string environment(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : fallback;
}

// The launcher's own commands, each announcing its call first.
shell::CommandTable reporting(shell::CommandTable table) {
    for (auto& [name, handler] : table) {
        handler = [inner = std::move(handler)](shell::Invocation call) {
            print_call(call);
            inner(std::move(call));
        };
    }
    return table;
}

}  // namespace

int main(int argc, char** argv) {
    auto config = launcher::built_in_config();
    config.assets = &embedded::page;
    config.icon_png = embedded::window_icon;
    game::ReleaseHost host{
        environment("LARKSPUR_TEST_VERSION_URL", "http://127.0.0.1:9/releases/main/VERSION"),
        environment("LARKSPUR_TEST_BASE_URL", "http://127.0.0.1:9")};
    auto commands = reporting(launcher::command_table(host));
    auto updater = shell::UpdaterConfig::built_in();
    if (const char* endpoint = std::getenv("LARKSPUR_TEST_UPDATE_URL")) {
        updater.endpoint = endpoint;
        updater.public_key = environment("LARKSPUR_TEST_UPDATE_PUBKEY", "");
    }
    return launcher::run_launcher(std::vector<std::string>(argv, argv + argc),
                                  {.config = std::move(config),
                                   .release_host = std::move(host),
                                   .extra_commands = std::move(commands),
                                   .updater = std::move(updater)});
}
