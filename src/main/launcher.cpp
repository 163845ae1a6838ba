/*
 * Assembles the launcher on the shell's builder and runs its event loop, unless the command line
 * asks for the self-check. The facilities, shared state, setup hook and commands are all
 * registered before the application is built. Play links then arrive from two sources, the
 * process's own start and an event raised later, and both end in handle_links. That function looks
 * up the managed PlayRequest, so it depends on run_launcher having registered one.
 */
#include "main/launcher.hpp"

#include <cstdio>

#include "build_config.hpp"
#include "game/busy.hpp"
#include "game/links.hpp"
#include "game/play_request.hpp"
#include "main/commands.hpp"
#include "platform/standard_error.hpp"
#include "shell/deep_link.hpp"
#include "shell/single_instance_facility.hpp"
#include "shell/updater/self_check.hpp"
#include "shell/updater_facility.hpp"

namespace larkspur::launcher {
namespace {

constexpr std::string_view CONTENT_SECURITY_POLICY =
    "default-src 'self'; img-src 'self'; style-src 'self'; font-src 'self'";

// All or nothing: every text is parsed before any is passed on, so two good links and one bad one
// leave the PlayRequest untouched.
void handle_links(shell::AppHandle& app, const std::vector<std::string>& texts) {
    std::vector<net::Url> links;
    for (const auto& text : texts) {
        auto link = game::parse_link(text);
        // A list with anything that is not a URL is not a play request.
        if (!link) return;
        links.push_back(std::move(*link));
    }
    game::handle_play_links(
        app.state<game::PlayRequest>(), links,
        {.focus_main_window = [&app] { focus_main_window(app); },
         .emit_play_requested = [&app] { app.emit(game::PLAY_REQUESTED_EVENT, "null"); }});
}

// Wires play links: those handed over by later processes, then the one this
// process was started with. The listener comes first so no link is lost.
std::expected<void, std::string> setup(shell::AppHandle& app) {
    // The listener outlives this call and keeps a reference to app, so the handle must live as
    // long as events can arrive.
    app.listen(std::string(shell::LINK_OPENED_EVENT), [&app](const std::string& payload) {
        // With exceptions turned off, malformed JSON gives a discarded value, which is not an
        // array and so ends at the next check.
        const auto texts = nlohmann::json::parse(payload, nullptr, false);
        if (!texts.is_array()) return;
        std::vector<std::string> links;
        for (const auto& text : texts) {
            if (!text.is_string()) return;
            links.push_back(text.get<std::string>());
        }
        handle_links(app, links);
    });
    auto* deep_links = app.facility<shell::DeepLinkFacility>();
    // Without the facility there are no start links to read, and setup still succeeds.
    if (deep_links == nullptr) return {};
    auto start_links = deep_links->start_links();
    if (!start_links) return std::unexpected(std::move(start_links.error()));
    if (!start_links->empty()) handle_links(app, *start_links);
    return {};
}

// Another launcher process was started: its link, if any, was already raised
// by the deep-link facility; the window comes to the front either way.
void on_second_instance(shell::AppHandle& app, const shell::InstanceMessage&) {
    focus_main_window(app);
}

}  // namespace

shell::AppConfig built_in_config() {
    return {
        .product_name = std::string(config::PRODUCT_NAME),
        .version = std::string(config::VERSION),
        .identifier = std::string(config::IDENTIFIER),
        .package_name = std::string(config::PACKAGE_NAME),
        .window = {.label = "main",
                   .page = "index.html",
                   .title = std::string(config::PRODUCT_NAME)},
        .content_security_policy = std::string(CONTENT_SECURITY_POLICY),
        .assets = nullptr,
        .deep_link_schemes = {std::string(config::URL_SCHEME)},
        .icon_png = {},
    };
}

void focus_main_window(shell::AppHandle& app) {
    const auto window = app.window("main");
    if (!window) return;
    // Restoring comes before focusing, since a minimized window is no useful target for keyboard
    // input.
    window->unminimize();
    window->show();
    window->set_focus();
}

std::optional<int> answer_self_check(const std::vector<std::string>& arguments,
                                     std::string_view version) {
    if (!shell::updater::is_self_check(arguments)) return std::nullopt;
    const std::string answer = shell::updater::self_check_answer(version);
    const bool written = std::fwrite(answer.data(), 1, answer.size(), stdout) == answer.size();
    // fwrite may only have filled the stdio buffer; flushing here lets a failed write, such as to
    // a closed pipe, turn the status into 1.
    return written && std::fflush(stdout) == 0 ? 0 : 1;
}

int run_launcher(std::vector<std::string> arguments, LauncherOptions options) {
    // Must stay ahead of the builder: the arguments are moved into it on the next line, and the
    // config that holds the version is moved away later.
    if (auto answered = answer_self_check(arguments, options.config.version)) return *answered;
    shell::Builder builder(std::move(arguments));
    builder.facility(std::make_unique<shell::SingleInstanceFacility>(on_second_instance));
    builder.facility(std::make_unique<shell::DeepLinkFacility>());
    builder.facility(std::make_unique<shell::UpdaterFacility>(
        std::move(options.updater),
        shell::UpdaterOptions{.allow_plain_http = config::UPDATE_ALLOW_PLAIN_HTTP}));
    builder.manage(std::make_shared<game::Busy>());
    builder.manage(std::make_shared<game::PlayRequest>());
    builder.setup(setup);
    auto table = command_table(options.release_host);
    // An extra command replaces the launcher's own of the same name: an extra "play" wins over the
    // built-in one.
    for (auto& [name, handler] : options.extra_commands)
        table.insert_or_assign(name, handler);
    builder.commands(std::move(table));

    auto app = builder.build(std::move(options.config));
    if (!app) {
        platform::write_standard_error("error while running the launcher: " + app.error() + "\n");
        return 1;
    }
    return (*app)->run();
}

}  // namespace larkspur::launcher
