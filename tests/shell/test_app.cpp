// The launcher with a test page and a few commands of the test's own, for
// tests of the shell in a real window. Every `report` call from the page, and
// every step of the window test, is one line on standard output.
//   LARKSPUR_TEST_PAGE         the page to open (default "index.html")
//   LARKSPUR_TEST_VERSION_URL  the release host's VERSION file
//   LARKSPUR_TEST_BASE_URL     the release host's archive prefix
#include <chrono>
#include <cstdlib>
#include <thread>

#include "game/busy.hpp"
#include "main/launcher.hpp"
#include "support/print_line.hpp"

namespace larkspur::embedded {
extern const shell::AssetBundle test_page;
}

namespace {

using namespace larkspur;

using fixtures::print_line;

std::string environment(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : fallback;
}

shell::CommandTable test_commands() {
    return {
        {"report",
         [](shell::Invocation call) {
             print_line("REPORT " + call.arguments().dump());
             call.resolve("null");
         }},
        {"echo", [](shell::Invocation call) { call.resolve(call.arguments().dump()); }},
        {"fail", [](shell::Invocation call) { call.reject(call.arguments().dump()); }},
        {"busy",
         [](shell::Invocation call) {
             call.resolve(call.app().state<game::Busy>().is_set() ? "true" : "false");
         }},
        {"send_many",
         [](shell::Invocation call) {
             auto channel = call.channel("onProgress");
             if (!channel) return call.reject_text(channel.error());
             const int count = call.arguments().value("count", 0);
             // From a thread that is not the main one, as commands do.
             std::thread([call, channel = std::move(*channel), count] {
                 for (int i = 0; i < count; ++i) {
                     channel->send_json("{\"index\":" + std::to_string(i) + "}");
                 }
                 call.resolve("null");
             }).detach();
         }},
        {"emit_test_event",
         [](shell::Invocation call) {
             call.app().emit("test-event",
                             call.arguments().value("payload", nlohmann::json()).dump());
             call.resolve("null");
         }},
        {"hide_and_show_from_worker",
         [](shell::Invocation call) {
             std::thread([call] {
                 using namespace std::chrono_literals;
                 call.window()->hide();
                 print_line("STATE hide-requested");
                 std::this_thread::sleep_for(5s);
                 call.window()->show();
                 call.window()->set_focus();
                 print_line("STATE show-requested");
                 std::this_thread::sleep_for(5s);
                 call.resolve("\"done\"");
             }).detach();
         }},
    };
}

}  // namespace

int main(int argc, char** argv) {
    auto config = launcher::built_in_config();
    config.assets = &embedded::test_page;
    config.window.page = environment("LARKSPUR_TEST_PAGE", "index.html");
    return launcher::run_launcher(
        std::vector<std::string>(argv, argv + argc),
        {std::move(config),
         {environment("LARKSPUR_TEST_VERSION_URL", "http://127.0.0.1:9/releases/main/VERSION"),
          environment("LARKSPUR_TEST_BASE_URL", "http://127.0.0.1:9")},
         test_commands()});
}
