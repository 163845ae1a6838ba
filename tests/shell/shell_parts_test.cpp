/*
 * Exercises small parts of the shell without a real window or main loop: picking a deep link from
 * a command line, raising it as an event, shutting down in order, decoding the arguments of a
 * call, and inflating built-in files. TestHandle stands in for the application, running posted
 * work at once and recording emitted events as text, while RecordingResponder records how a call
 * was settled. In the shutdown test two facilities, a state and a background task write to one
 * Journal, which has to outlive the handle they hang on.
 */
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "shell/app.hpp"
#include "shell/assets.hpp"
#include "shell/backend.hpp"
#include "shell/deep_link.hpp"

namespace larkspur::shell {
namespace {

struct LinksCase {
    // Becomes the last part of the test's name, so it must be unique and hold just letters, digits
    // and underscores.
    const char* name;
    std::vector<std::string> arguments;
    std::vector<std::string> links;
};

class LinksOf : public testing::TestWithParam<LinksCase> {};

TEST_P(LinksOf, OnlyASingleArgumentOfTheSchemeIsALink) {
    EXPECT_EQ(links_of(GetParam().arguments, {"quellan"}), GetParam().links);
}

// The argument lists start with the program's name, as argv does, so a link counts at the second
// place and with nothing after it.
INSTANTIATE_TEST_SUITE_P(
    Cases, LinksOf,
    testing::Values(
        LinksCase{"NoArgument", {"launcher"}, {}},
        LinksCase{"PlayLink", {"launcher", "quellan://play?token=a"}, {"quellan://play?token=a"}},
        LinksCase{"SchemeInCapitals", {"launcher", "QUELLAN://play"}, {"QUELLAN://play"}},
        LinksCase{"AnyPathOfTheScheme", {"launcher", "quellan:other"}, {"quellan:other"}},
        LinksCase{"OtherScheme", {"launcher", "https://play?token=a"}, {}},
        LinksCase{"NotAUrl", {"launcher", "play?token=a"}, {}},
        LinksCase{
            "SpaceInside", {"launcher", "quellan://play?token=a b"}, {"quellan://play?token=a b"}},
        LinksCase{"RawCharactersABrowserLeaves",
                  {"launcher", "quellan://play?token=a&x={|}#a#b"},
                  {"quellan://play?token=a&x={|}#a#b"}},
        LinksCase{"BadPort", {"launcher", "quellan://play:x?token=a"}, {}},
        LinksCase{"TwoArguments", {"launcher", "quellan://play?token=a", "--x"}, {}},
        LinksCase{"LinkSecond", {"launcher", "--x", "quellan://play?token=a"}, {}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Records how a call was settled, as a backend would deliver it.
class RecordingResponder : public Responder {
public:
    // The prefix tells the two outcomes apart. A later settlement overwrites an earlier one.
    void resolve(std::string json) override { settled = "resolve " + json; }
    void reject(std::string json) override { settled = "reject " + json; }
    std::shared_ptr<Channel> channel(std::uint64_t id) override {
        // Id 7 plays a channel the page made; another id, such as the 8 in the Invocation test,
        // gets null.
        if (id != 7) return nullptr;
        return std::make_shared<NullChannel>();
    }
    std::string settled;

private:
    class NullChannel : public Channel {
        void send_json(std::string) override {}
    };
};

AppConfig config_with_scheme() {
    AppConfig config;
    config.deep_link_schemes = {"quellan"};
    return config;
}

class TestHandle : public AppHandle {
public:
    TestHandle() : AppHandle(config_with_scheme(), {}) {}
    // Shuts down here and not in the base class, because once this destructor has finished,
    // virtual calls no longer reach the overrides of this class. After close() this is a second
    // shutdown and must do nothing.
    ~TestHandle() override { shut_down(); }
    std::shared_ptr<Window> window(std::string_view) override { return nullptr; }
    void emit(std::string_view event, std::string payload) override {
        emitted.push_back(std::string(event) + " " + payload);
    }
    // Runs the work on the calling thread before returning, so there is no queue to turn, but the
    // work may run off the test's thread.
    void post(std::function<void()> work) override { work(); }
    void exit(int) override {}

    void add(std::unique_ptr<Facility> facility) { facilities_.push_back(std::move(facility)); }
    template <typename T>
    void manage(std::shared_ptr<T> state) {
        // Keyed by the static type T: a second state of the same type replaces the first.
        states_[std::type_index(typeid(T))] = std::move(state);
    }
    void close() { shut_down(); }

    std::vector<std::string> emitted;
};

TEST(DeepLinkFacility, RaisesTheLinkOfAWholeCommandLineOnly) {
    TestHandle app;
    DeepLinkFacility links;
    links.on_second_instance(app, {{"launcher", "quellan://play?token=a"}, "/", true});
    EXPECT_TRUE(app.emitted.empty()) << "a command line cut short may have held more";
    links.on_second_instance(app, {{"launcher", "quellan://play?token=a"}, "/", false});
    // emit joins the event's name and payload with a space; the payload is a JSON list holding the
    // link.
    EXPECT_EQ(app.emitted, std::vector<std::string>{std::string(LINK_OPENED_EVENT) +
                                                    R"( ["quellan://play?token=a"])"});
}

// What happened, in order, from any thread.
class Journal {
public:
    void add(std::string entry) {
        const std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));
    }
    // Returns a copy made under the lock, so the caller can compare it while other threads go on
    // adding.
    std::vector<std::string> entries() {
        const std::lock_guard lock(mutex_);
        return entries_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> entries_;
};

class JournalFacility : public Facility {
public:
    JournalFacility(Journal& journal, std::string name)
        : journal_(journal), name_(std::move(name)) {}
    ~JournalFacility() override { journal_.add(name_ + " released"); }
    std::expected<void, std::string> start(AppHandle&) override { return {}; }
    void stop(AppHandle&) override { journal_.add(name_ + " stopped"); }

private:
    Journal& journal_;
    std::string name_;
};

struct JournalState {
    Journal& journal;
    ~JournalState() { journal.add("state released"); }
};

platform::Task<int> work_until_cancelled(platform::Runtime& runtime, Journal& journal) {
    // The stop token is copied into the closure, while the journal is held by reference and must
    // outlive the work.
    auto wait = [stop = runtime.stop_token(), &journal] {
        std::mutex mutex;
        std::condition_variable_any cancelled;
        std::unique_lock lock(mutex);
        // The predicate never holds and nobody notifies, so only a stop request ends this wait. It
        // takes condition_variable_any, as std::condition_variable has no wait with a stop token.
        cancelled.wait(lock, stop, [] { return false; });
        journal.add("work ended");
        return 0;
    };
    auto waited = co_await platform::run_blocking(runtime, std::move(wait));
    co_return waited.value_or(-1);
}

TEST(AppShutdown, StopsTheFacilitiesAwaitsTheWorkThenReleasesStatesAndFacilities) {
    Journal journal;
    {
        // Declared in an inner scope, so that the handle's destructor runs a second shutdown
        // before the last check counts the entries.
        TestHandle app;
        app.add(std::make_unique<JournalFacility>(journal, "single instance"));
        app.add(std::make_unique<JournalFacility>(journal, "updater"));
        app.manage(std::make_shared<JournalState>(journal));
        app.runtime().spawn<int>(work_until_cancelled(app.runtime(), journal),
                                 [&journal](auto) { journal.add("task answered"); });
        app.close();
        // Facilities stop in the order they were added and are released in reverse. The task's
        // answer comes before the state goes, so a callback can still rely on states.
        EXPECT_EQ(journal.entries(),
                  (std::vector<std::string>{"single instance stopped", "updater stopped",
                                            "work ended", "task answered", "state released",
                                            "updater released", "single instance released"}));
    }
    EXPECT_EQ(journal.entries().size(), 7u) << "the second shutdown does nothing";
}

TEST(Invocation, DecodesArgumentsOrGivesTheShellsRefusal) {
    TestHandle app;
    auto responder = std::make_shared<RecordingResponder>();
    const Invocation call("play", nlohmann::json::parse(R"({"offline":false,"text":"yes",
        "onProgress":{"__larkspurChannel":7},"stranger":{"__larkspurChannel":8},"number":3})"),
                          nullptr, app, responder);
    // Compares the value held, so an error would fail here. The EXPECT_FALSE checks below test the
    // opposite: that there is no value at all.
    EXPECT_EQ(call.boolean("offline"), false);
    EXPECT_EQ(call.boolean("missing").error(), "command play missing required key missing");
    EXPECT_FALSE(call.boolean("text"));
    EXPECT_TRUE(call.channel("onProgress").value());
    EXPECT_FALSE(call.channel("stranger")) << "only channels the page made";
    EXPECT_FALSE(call.channel("number"));
    EXPECT_FALSE(call.channel("offline"));

    call.reject_text("a \"quoted\" refusal");
    EXPECT_EQ(responder->settled, R"(reject "a \"quoted\" refusal")");
}

TEST(Assets, FindsAndInflatesTheBuiltInFiles) {
    // "hello" deflated by zlib.
    static const unsigned char deflated[] = {0x78, 0x9c, 0xcb, 0x48, 0xcd, 0xc9, 0xc9,
                                             0x07, 0x00, 0x06, 0x2c, 0x02, 0x15};
    // The second asset has the first 4 of the 13 deflated bytes but still promises 5 inflated
    // ones, so inflating it must fail.
    static const Asset assets[] = {{"/index.html", "text/html; charset=utf-8", deflated, 5},
                                   {"/broken.js", "text/javascript", {deflated, 4}, 5}};
    const AssetBundle bundle{assets};
    // Stops the test on null, since the next line dereferences the result.
    ASSERT_NE(bundle.find("/"), nullptr);
    EXPECT_EQ(bundle.find("/")->path, "/index.html");
    EXPECT_EQ(bundle.find("/missing.css"), nullptr);
    EXPECT_EQ(inflate(*bundle.find("/index.html")), "hello");
    EXPECT_FALSE(inflate(*bundle.find("/broken.js")));
}

}  // namespace
}  // namespace larkspur::shell
