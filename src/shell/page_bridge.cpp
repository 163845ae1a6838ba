/*
 * Serves built-in page files and carries calls from the page to their commands and the answers
 * back. A posted text enters MessageBridge::receive, which makes a responder tied to the current
 * page load and passes both to dispatch_call. Replies and channel messages return through send_to,
 * which drops them if another load has begun. OnceResponder's settled_ flag lets only the first
 * settlement through.
 */
#include "shell/page_bridge.hpp"

#include <algorithm>

#include "shell/backend.hpp"

namespace larkspur::shell {

PageFile serve_page_file(const AssetBundle* assets, std::string_view path) {
    // The query is cut off before the lookup: "app.js?v=2" finds "/app.js". Without a '?', find
    // gives npos and substr keeps the whole path.
    const Asset* asset = assets == nullptr
                             ? nullptr
                             : assets->find("/" + std::string(path.substr(0, path.find('?'))));
    if (asset == nullptr) {
        return {.status = 404,
                .reason = "Not Found",
                .content_type = "text/plain; charset=utf-8",
                .body = "not found"};
    }
    auto inflated = inflate(*asset);
    if (!inflated) {
        return {.status = 500,
                .reason = "Internal Server Error",
                .content_type = "text/plain; charset=utf-8",
                .body = std::move(inflated.error())};
    }
    return {.status = 200,
            .reason = "OK",
            .content_type = std::string(asset->content_type),
            .body = std::move(*inflated)};
}

std::string json_text(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<std::uint64_t> passed_channels(const nlohmann::json& call) {
    std::vector<std::uint64_t> ids;
    if (!call.is_object()) return ids;
    const auto listed = call.find("channels");
    if (listed == call.end() || !listed->is_array()) return ids;
    for (const auto& id : *listed) {
        // Negative, fractional and non-numeric entries are skipped one by one; the valid ids
        // around them still count.
        if (id.is_number_unsigned()) ids.push_back(id.get<std::uint64_t>());
    }
    return ids;
}

void OnceResponder::resolve(std::string json) {
    // exchange returns the earlier value, so when several threads settle at once just one of them
    // sees false and goes on.
    if (!settled_.exchange(true)) settle(true, std::move(json));
}

void OnceResponder::reject(std::string json) {
    if (!settled_.exchange(true)) settle(false, std::move(json));
}

std::shared_ptr<Channel> OnceResponder::channel(std::uint64_t id) {
    if (std::ranges::find(channels_, id) == channels_.end()) return nullptr;
    return listed_channel(id);
}

void OnceResponder::settle_unanswered() {
    if (!settled_.exchange(true)) settle(false, R"("the command ended without an answer")");
}

void dispatch_call(const nlohmann::json& call, const CommandTable& commands, AppHandle& app,
                   std::shared_ptr<Window> window, std::shared_ptr<Responder> responder) {
    // A call that is not an object gets end() as well, so the next test covers it together with a
    // missing command.
    const auto command = call.is_object() ? call.find("command") : call.end();
    if (command == call.end() || !command->is_string()) {
        responder->reject(json_text("invalid command call"));
        return;
    }
    const std::string name = command->get<std::string>();
    const auto handler = commands.find(name);
    if (handler == commands.end()) {
        responder->reject(json_text(unknown_command_text(name)));
        return;
    }
    // Missing "args" become an empty object, while a value of another type reaches the command
    // unchanged.
    nlohmann::json arguments = call.value("args", nlohmann::json::object());
    handler->second(
        Invocation(name, std::move(arguments), std::move(window), app, std::move(responder)));
}

namespace {

// A channel the page made, bound to the page load it was made in.
class MessageChannel final : public Channel {
public:
    MessageChannel(std::shared_ptr<MessageBridge> bridge, std::uint64_t id,
                   std::uint64_t generation)
        : bridge_(std::move(bridge)), id_(id), generation_(generation) {}

    void send_json(std::string json) override {
        // The json text is spliced in unparsed, so it must already be valid JSON. Channel 3 with
        // {"done":5} gives {"channel":3,"message":{"done":5}}.
        bridge_->send_to(generation_,
                         "{\"channel\":" + std::to_string(id_) + ",\"message\":" + json + "}");
    }

private:
    std::shared_ptr<MessageBridge> bridge_;
    std::uint64_t id_;
    std::uint64_t generation_;
};

// Settles one call with a reply message.
class MessageResponder final : public OnceResponder {
public:
    MessageResponder(std::shared_ptr<MessageBridge> bridge, std::uint64_t id,
                     std::uint64_t generation, std::vector<std::uint64_t> channels)
        : OnceResponder(std::move(channels)),
          bridge_(std::move(bridge)),
          id_(id),
          generation_(generation) {}

    // This cannot wait for the base destructor: by then the override of settle is gone, and the
    // bridge and ids it uses are destroyed.
    ~MessageResponder() override { settle_unanswered(); }

private:
    void settle(bool ok, std::string json) override {
        bridge_->send_to(generation_, "{\"reply\":" + std::to_string(id_) + ",\"ok\":" +
                                          (ok ? "true" : "false") + ",\"value\":" + json + "}");
    }
    std::shared_ptr<Channel> listed_channel(std::uint64_t id) override {
        // Asking twice for one id gives two objects that write to the same page channel. Each
        // keeps the bridge alive.
        return std::make_shared<MessageChannel>(bridge_, id, generation_);
    }

    std::shared_ptr<MessageBridge> bridge_;
    std::uint64_t id_;
    std::uint64_t generation_;
};

}  // namespace

// The app and the command table are held by reference, so both must outlive the bridge, which
// responders and channels may keep alive for longer than its creator does.
MessageBridge::MessageBridge(AppHandle& app, const CommandTable& commands,
                             std::shared_ptr<Window> window, Send send)
    : app_(app), commands_(commands), window_(std::move(window)), send_(std::move(send)) {}

std::shared_ptr<MessageBridge> MessageBridge::create(AppHandle& app, const CommandTable& commands,
                                                     std::shared_ptr<Window> window, Send send) {
    // make_shared cannot reach the private constructor. The bridge must be owned by a shared_ptr,
    // since receive and send_to call shared_from_this.
    return std::shared_ptr<MessageBridge>(
        new MessageBridge(app, commands, std::move(window), std::move(send)));
}

void MessageBridge::receive(std::string_view text) {
    const auto call = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!call.is_object()) return;
    const auto id = call.find("id");
    if (id == call.end() || !id->is_number_unsigned()) return;
    // The generation is fixed on receipt. If a call arrives in load 0 and page_started then makes
    // it 1, the late reply still carries 0 and send_to drops it.
    auto responder = std::make_shared<MessageResponder>(
        shared_from_this(), id->get<std::uint64_t>(), generation_, passed_channels(call));
    dispatch_call(call, commands_, app_, window_, std::move(responder));
}

void MessageBridge::page_started() {
    ++generation_;
}

void MessageBridge::send_event(std::string_view event, const std::string& payload_json) {
    // Goes out at once, not through send_to, so an event can overtake replies that are still
    // queued. The name is escaped here, but the payload must already be JSON.
    send_("{\"event\":" + json_text(nlohmann::json(event)) + ",\"payload\":" + payload_json + "}");
}

void MessageBridge::send_to(std::uint64_t generation, std::string json) {
    app_.post([bridge = shared_from_this(), generation, json = std::move(json)] {
        // Compared inside the posted work because the page may reload between posting and running,
        // and because generation_ may be read on the main thread only.
        if (bridge->generation_ == generation) bridge->send_(json);
    });
}

}  // namespace larkspur::shell
