#include "shell/app.hpp"

#include "platform/data_folder.hpp"
#include "shell/backend.hpp"

namespace larkspur::shell {

void AppHandle::listen(std::string event, std::function<void(const std::string&)> listener) {
    listeners_.emplace(std::move(event), std::move(listener));
}

void AppHandle::notify_listeners(std::string_view event, const std::string& payload_json) {
    const auto [first, last] = listeners_.equal_range(event);
    for (auto listener = first; listener != last; ++listener)
        listener->second(payload_json);
}

void AppHandle::shut_down() {
    if (shut_down_) return;
    shut_down_ = true;
    for (const auto& facility : facilities_)
        facility->stop(*this);
    runtime_.shut_down();
    states_.clear();
    while (!facilities_.empty())
        facilities_.pop_back();
}

void AppHandle::notify_second_instance(const InstanceMessage& message) {
    for (const auto& facility : facilities_)
        facility->on_second_instance(*this, message);
}

std::expected<std::filesystem::path, std::string> AppHandle::local_data_folder() const {
    return platform::user_data_folder(config_.identifier);
}

Invocation::Invocation(std::string command, nlohmann::json arguments,
                       std::shared_ptr<Window> window, AppHandle& app,
                       std::shared_ptr<Responder> responder)
    : command_(std::move(command)),
      arguments_(std::make_shared<const nlohmann::json>(std::move(arguments))),
      window_(std::move(window)),
      app_(&app),
      responder_(std::move(responder)) {}

std::expected<bool, std::string> Invocation::boolean(std::string_view name) const {
    const auto& arguments = *arguments_;
    const auto found = arguments.is_object() ? arguments.find(name) : arguments.end();
    if (found == arguments.end()) {
        return std::unexpected("command " + command_ + " missing required key " +
                               std::string(name));
    }
    if (!found->is_boolean()) {
        return std::unexpected("invalid args `" + std::string(name) + "` for command `" + command_ +
                               "`: expected a boolean");
    }
    return found->get<bool>();
}

std::expected<std::shared_ptr<Channel>, std::string> Invocation::channel(
    std::string_view name) const {
    const auto& arguments = *arguments_;
    const auto found = arguments.is_object() ? arguments.find(name) : arguments.end();
    if (found == arguments.end()) {
        return std::unexpected("command " + command_ + " missing required key " +
                               std::string(name));
    }
    const auto invalid = [&] {
        return std::unexpected("invalid args `" + std::string(name) + "` for command `" + command_ +
                               "`: expected a channel made by the page");
    };
    if (!found->is_object()) return invalid();
    const auto id = found->find(CHANNEL_ARGUMENT_KEY);
    if (id == found->end() || !id->is_number_unsigned()) return invalid();
    auto channel = responder_->channel(id->get<std::uint64_t>());
    if (!channel) return invalid();
    return channel;
}

void Invocation::reject_text(std::string_view text) const {
    responder_->reject(
        nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string unknown_command_text(std::string_view command) {
    return "command " + std::string(command) + " not found";
}

Builder::Builder(std::vector<std::string> arguments)
    : arguments_(std::move(arguments)), environment_(platform::current_environment()) {}

Builder& Builder::facility(std::unique_ptr<Facility> facility) {
    facilities_.push_back(std::move(facility));
    return *this;
}

Builder& Builder::setup(std::function<std::expected<void, std::string>(AppHandle&)> hook) {
    setup_ = std::move(hook);
    return *this;
}

Builder& Builder::commands(CommandTable table) {
    commands_ = std::move(table);
    return *this;
}

std::expected<std::unique_ptr<App>, std::string> Builder::build(AppConfig config) {
    return build_backend_app({std::move(config), std::move(arguments_), std::move(environment_),
                              std::move(facilities_), std::move(states_), std::move(setup_),
                              std::move(commands_)});
}

}  // namespace larkspur::shell
