#include <gtest/gtest.h>

#include "shell/app.hpp"
#include "shell/assets.hpp"
#include "shell/backend.hpp"
#include "shell/deep_link.hpp"

namespace larkspur::shell {
namespace {

struct LinksCase {
    const char* name;
    std::vector<std::string> arguments;
    std::vector<std::string> links;
};

class LinksOf : public testing::TestWithParam<LinksCase> {};

TEST_P(LinksOf, OnlyASingleArgumentOfTheSchemeIsALink) {
    EXPECT_EQ(links_of(GetParam().arguments, {"quellan"}), GetParam().links);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LinksOf,
    testing::Values(
        LinksCase{"NoArgument", {"launcher"}, {}},
        LinksCase{"PlayLink", {"launcher", "quellan://play?token=a"}, {"quellan://play?token=a"}},
        LinksCase{"SchemeInCapitals", {"launcher", "QUELLAN://play"}, {"QUELLAN://play"}},
        LinksCase{"AnyPathOfTheScheme", {"launcher", "quellan:other"}, {"quellan:other"}},
        LinksCase{"OtherScheme", {"launcher", "https://play?token=a"}, {}},
        LinksCase{"NotAUrl", {"launcher", "play?token=a"}, {}},
        LinksCase{"SpaceInside", {"launcher", "quellan://play?token=a b"}, {}},
        LinksCase{"TwoArguments", {"launcher", "quellan://play?token=a", "--x"}, {}},
        LinksCase{"LinkSecond", {"launcher", "--x", "quellan://play?token=a"}, {}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Records how a call was settled, as a backend would deliver it.
class RecordingResponder : public Responder {
public:
    void resolve(std::string json) override { settled = "resolve " + json; }
    void reject(std::string json) override { settled = "reject " + json; }
    std::shared_ptr<Channel> channel(std::uint64_t id) override {
        if (id != 7) return nullptr;
        return std::make_shared<NullChannel>();
    }
    std::string settled;

private:
    class NullChannel : public Channel {
        void send_json(std::string) override {}
    };
};

class TestHandle : public AppHandle {
public:
    TestHandle() : AppHandle({}, {}) {}
    std::shared_ptr<Window> window(std::string_view) override { return nullptr; }
    void emit(std::string_view, std::string) override {}
    void post(std::function<void()> work) override { work(); }
    void exit(int) override {}
};

TEST(Invocation, DecodesArgumentsOrGivesTheShellsRefusal) {
    TestHandle app;
    auto responder = std::make_shared<RecordingResponder>();
    const Invocation call("play", nlohmann::json::parse(R"({"offline":false,"text":"yes",
        "onProgress":{"__larkspurChannel":7},"stranger":{"__larkspurChannel":8},"number":3})"),
                          nullptr, app, responder);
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
    static const Asset assets[] = {{"/index.html", "text/html; charset=utf-8", deflated, 5},
                                   {"/broken.js", "text/javascript", {deflated, 4}, 5}};
    const AssetBundle bundle{assets};
    ASSERT_NE(bundle.find("/"), nullptr);
    EXPECT_EQ(bundle.find("/")->path, "/index.html");
    EXPECT_EQ(bundle.find("/missing.css"), nullptr);
    EXPECT_EQ(inflate(*bundle.find("/index.html")), "hello");
    EXPECT_FALSE(inflate(*bundle.find("/broken.js")));
}

}  // namespace
}  // namespace larkspur::shell
