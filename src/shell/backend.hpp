#pragma once

// What the platform-neutral builder asks of the backend chosen at build time.

#include "shell/app.hpp"

namespace larkspur::shell {

struct AppParts {
    AppConfig config;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    std::vector<std::unique_ptr<Facility>> facilities;
    std::map<std::type_index, std::shared_ptr<void>> states;
    std::function<std::expected<void, std::string>(AppHandle&)> setup;
    CommandTable commands;
};

// Creates the application, starts its facilities in order, and prepares the
// webview; the window comes with App::run.
std::expected<std::unique_ptr<App>, std::string> build_backend_app(AppParts parts);

// The key under which the page's script passes a channel as an argument.
inline constexpr std::string_view CHANNEL_ARGUMENT_KEY = "__larkspurChannel";

}  // namespace larkspur::shell
