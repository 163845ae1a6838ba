// A page without an engine, for a launcher build that runs under Wine (where
// no WebView2 runtime exists): linked in place of WebView2's, it talks to the
// shell exactly as the page's script does, through texts both ways.
//
// It writes every message the application sends it, one per line, to the
// file named by LARKSPUR_TEST_PAGE_LOG, after a first line naming what the
// start page was served as. Like the real page, it asks `has_play_request`
// once started and again on each `play-requested` event; with
// LARKSPUR_TEST_PAGE_PLAY set, it presses Play (online, with a progress
// channel) when the answer is true and no Play of its own runs. With
// LARKSPUR_TEST_PAGE_FAIL set, it fails to start instead, with that text, as
// an engine that cannot start does.

#include <cstdio>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/win32/wide.hpp"
#include "shell/win32/page_host.hpp"

namespace larkspur::shell::win32 {
namespace {

class ScriptedPage final : public PageHost {
public:
    explicit ScriptedPage(PageSettings settings) : settings_(std::move(settings)) {
        if (const wchar_t* path = _wgetenv(L"LARKSPUR_TEST_PAGE_LOG")) {
            log_ = _wfopen(path, L"ab");
        }
        plays_ = _wgetenv(L"LARKSPUR_TEST_PAGE_PLAY") != nullptr;
    }
    ~ScriptedPage() override {
        if (log_ != nullptr) std::fclose(log_);
    }

    void attach(HWND, PageHostEvents& events) override {
        if (const wchar_t* failure = _wgetenv(L"LARKSPUR_TEST_PAGE_FAIL")) {
            events.page_host_ready(std::unexpected(platform::win32::narrow(failure)));
            return;
        }
        events_ = &events;
        const PageResponse start = settings_.serve(settings_.start_page);
        write("served " + settings_.start_page + " " + std::to_string(start.status) + " " +
              start.content_type);
        events.page_started();
        events.page_host_ready({});
        ask_for_play_request();
    }

    void resize(RECT) override {}
    void set_visible(bool) override {}
    void focus() override {}
    void moved() override {}

    void post_json(const std::string& json) override {
        write(json);
        const auto message = nlohmann::json::parse(json, nullptr, false);
        if (!message.is_object()) return;
        if (message.value("event", "") == "play-requested") ask_for_play_request();
        const auto reply = message.find("reply");
        if (reply == message.end() || !reply->is_number_integer()) return;
        if (reply->get<int>() == playing_) playing_ = 0;
        if (plays_ && playing_ == 0 && asked_.contains(reply->get<int>()) &&
            message["value"] == true) {
            playing_ = call(R"("play","args":{"offline":false,)"
                            R"("onProgress":{"__larkspurChannel":1}},"channels":[1])");
        }
    }

private:
    void ask_for_play_request() {
        asked_.insert(call(R"("has_play_request","args":{},"channels":[])"));
    }

    // Posts {"id":N,"command":<rest>} as the page's script does; N.
    int call(const std::string& rest) {
        const int id = next_call_++;
        if (events_ != nullptr)
            events_->page_message(R"({"id":)" + std::to_string(id) + R"(,"command":)" + rest + "}");
        return id;
    }

    void write(const std::string& line) {
        if (log_ == nullptr) return;
        std::fputs((line + "\n").c_str(), log_);
        std::fflush(log_);
    }

    PageSettings settings_;
    PageHostEvents* events_ = nullptr;
    std::FILE* log_ = nullptr;
    int next_call_ = 1;
    bool plays_ = false;
    // The call of the Play under way, or 0.
    int playing_ = 0;
    // The calls that asked for a play request.
    std::set<int> asked_;
};

}  // namespace

std::expected<std::unique_ptr<PageHost>, std::string> make_page_host(PageSettings settings) {
    return std::make_unique<ScriptedPage>(std::move(settings));
}

}  // namespace larkspur::shell::win32
