#pragma once

// Between the page and the commands, whatever engine draws the page: the
// page files as the shell serves them, one call as the page makes it, and
// the message protocol of engines that carry only texts both ways.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/app.hpp"

namespace larkspur::shell {

// One answer to a request for a page file.
struct PageFile {
    int status = 200;
    std::string reason = "OK";
    std::string content_type;
    std::string body;
};

// The built-in file at `path` (no leading slash), inflated, with its content
// type; 404 when there is none, 500 when it cannot be inflated.
PageFile serve_page_file(const AssetBundle* assets, std::string_view path);

// Compact JSON text of a value; invalid UTF-8 is replaced, never thrown on.
std::string json_text(const nlohmann::json& value);

// The channel ids a call lists; anything that is not a list of ids lists none.
std::vector<std::uint64_t> passed_channels(const nlohmann::json& call);

// Settles one call exactly once, however often it is asked to, and takes as
// channels only those the call listed. A call nobody answered still settles,
// rejected with the shell's text, so the page never waits forever: a derived
// responder calls settle_unanswered() first thing in its destructor.
class OnceResponder : public Responder {
public:
    void resolve(std::string json) final;
    void reject(std::string json) final;
    std::shared_ptr<Channel> channel(std::uint64_t id) final;

protected:
    // `channels`: the ids of the channels the page passed with this call.
    explicit OnceResponder(std::vector<std::uint64_t> channels) : channels_(std::move(channels)) {}

    void settle_unanswered();
    // Delivers the settlement; called at most once, from any thread.
    virtual void settle(bool resolved, std::string json) = 0;
    // The page's channel `id`, which the call listed.
    virtual std::shared_ptr<Channel> listed_channel(std::uint64_t id) = 0;

private:
    std::vector<std::uint64_t> channels_;
    std::atomic<bool> settled_{false};
};

// Runs one call the page made, {"command":NAME,"args":{...},"channels":[...]}:
// hands it to its command, or rejects it with the shell's text.
void dispatch_call(const nlohmann::json& call, const CommandTable& commands, AppHandle& app,
                   std::shared_ptr<Window> window, std::shared_ptr<Responder> responder);

// The page's side for engines that carry texts (WebView2): the page posts
//   {"id":N,"command":NAME,"args":{...},"channels":[...]}
// and the application answers with JSON messages, in order:
//   {"reply":N,"ok":true|false,"value":VALUE}   the call settled
//   {"channel":ID,"message":VALUE}              a progress channel's message
//   {"event":NAME,"payload":VALUE}              an event
// A page that reloads gets nothing meant for the one before.
class MessageBridge : public std::enable_shared_from_this<MessageBridge> {
public:
    // Hands a JSON text to the page; called on the main thread only.
    using Send = std::function<void(const std::string& json)>;

    static std::shared_ptr<MessageBridge> create(AppHandle& app, const CommandTable& commands,
                                                 std::shared_ptr<Window> window, Send send);

    // A text the page posted. Main thread. A text that is not a call with a
    // numeric id cannot be answered and is dropped.
    void receive(std::string_view text);
    // A new document began to load. Main thread.
    void page_started();
    // Sends an event to the page. Main thread.
    void send_event(std::string_view event, const std::string& payload_json);

    // Sends `json` to the page of load `generation`, unless another page has
    // loaded since. Any thread; the sending happens on the main thread.
    void send_to(std::uint64_t generation, std::string json);

private:
    MessageBridge(AppHandle& app, const CommandTable& commands, std::shared_ptr<Window> window,
                  Send send);

    AppHandle& app_;
    const CommandTable& commands_;
    std::shared_ptr<Window> window_;
    Send send_;
    std::uint64_t generation_ = 0;  // main thread only
};

}  // namespace larkspur::shell
