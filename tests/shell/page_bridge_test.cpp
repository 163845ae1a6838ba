/*
 * Feeds the message bridge JSON text as a page would send it and compares the exact text that
 * comes back, with a hand-turned loop in place of a window. The fixture gives the bridge a command
 * table and a sink that appends to `sent_`; `receive` passes in one message, turns the loop once
 * and takes what was sent. The last test stands apart: it compresses a small page with zlib and
 * checks what is served for several paths.
 */
#include "shell/page_bridge.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include "support/manual_loop_app.hpp"

namespace larkspur::shell {
namespace {

using fixtures::ManualLoopApp;

class MessageBridgeTest : public testing::Test {
protected:
    void SetUp() override {
        commands_["echo"] = [](Invocation call) { call.resolve(json_text(call.arguments())); };
        commands_["fail"] = [](Invocation call) { call.reject(R"({"kind":"busy"})"); };
        commands_["progress"] = [](Invocation call) {
            auto channel = call.channel("onProgress");
            // A refused channel ends the call here with the bridge's own error text, so the call
            // gets one answer and no messages.
            if (!channel) {
                call.reject_text(channel.error());
                return;
            }
            (*channel)->send_json(R"({"event":"status","message":"one"})");
            (*channel)->send_json(R"({"event":"status","message":"two"})");
            call.resolve("null");
        };
        // Keeping the call leaves it open after the handler returns, so a test can answer it at a
        // time of its choosing.
        commands_["later"] = [this](Invocation call) { held_.push_back(std::move(call)); };
        bridge_ = MessageBridge::create(app_, commands_, nullptr,
                                        [this](const std::string& json) { sent_.push_back(json); });
    }

    std::vector<std::string> receive(std::string_view text) {
        bridge_->receive(text);
        app_.turn();
        // Taking the messages also empties `sent_`, so each check sees only what its own call
        // caused.
        return std::exchange(sent_, {});
    }

    ManualLoopApp app_;
    CommandTable commands_;
    std::shared_ptr<MessageBridge> bridge_;
    std::vector<std::string> sent_;
    std::vector<Invocation> held_;
};

using Messages = std::vector<std::string>;

TEST_F(MessageBridgeTest, ACallIsAnsweredUnderItsId) {
    EXPECT_EQ(receive(R"({"id":4,"command":"echo","args":{"offline":true}})"),
              Messages{R"({"reply":4,"ok":true,"value":{"offline":true}})"});
    EXPECT_EQ(receive(R"({"id":5,"command":"fail","args":{}})"),
              Messages{R"({"reply":5,"ok":false,"value":{"kind":"busy"}})"});
}

TEST_F(MessageBridgeTest, ChannelMessagesComeInOrderBeforeTheReply) {
    // The marker in the arguments names channel 7 and the call's `channels` list has 7 too; both
    // are needed for the channel to open.
    EXPECT_EQ(
        receive(R"({"id":1,"command":"progress","args":{"onProgress":{"__larkspurChannel":7}},)"
                R"("channels":[7]})"),
        (Messages{R"({"channel":7,"message":{"event":"status","message":"one"}})",
                  R"({"channel":7,"message":{"event":"status","message":"two"}})",
                  R"({"reply":1,"ok":true,"value":null})"}));
}

TEST_F(MessageBridgeTest, AChannelTheCallDoesNotListIsRefused) {
    // The marker says 7 but the list has only 8.
    EXPECT_EQ(
        receive(R"({"id":2,"command":"progress","args":{"onProgress":{"__larkspurChannel":7}},)"
                R"("channels":[8]})"),
        Messages{R"({"reply":2,"ok":false,"value":"invalid args `onProgress` for command )"
                 R"(`progress`: expected a channel made by the page"})"});
}

TEST_F(MessageBridgeTest, TheShellRefusesWhatIsNoCommand) {
    EXPECT_EQ(receive(R"({"id":3,"command":"nope"})"),
              Messages{R"({"reply":3,"ok":false,"value":"command nope not found"})"});
    // The command is missing but the id is usable, so the refusal can still be sent back under it.
    EXPECT_EQ(receive(R"({"id":6,"args":{}})"),
              Messages{R"({"reply":6,"ok":false,"value":"invalid command call"})"});
}

TEST_F(MessageBridgeTest, WhatCannotBeAnsweredIsDropped) {
    // None of these yields a usable id: two are not JSON, one is no object, and the others have an
    // id that is missing, a string or negative. A reply would have nothing to refer to.
    for (const char* text : {"", "not json", "[1,2]", R"({"command":"echo"})",
                             R"({"id":"1","command":"echo"})", R"({"id":-1,"command":"echo"})"}) {
        EXPECT_EQ(receive(text), Messages{}) << text;
    }
}

TEST_F(MessageBridgeTest, ACallNobodyAnswersStillSettles) {
    // Added after the bridge was created, yet found, as the bridge looks into the fixture's own
    // table; a copy would answer "command drop not found". The handler lets its call be destroyed
    // unanswered, and that settles it.
    commands_["drop"] = [](Invocation) {};
    EXPECT_EQ(receive(R"({"id":9,"command":"drop"})"),
              Messages{R"({"reply":9,"ok":false,"value":"the command ended without an answer"})"});
}

TEST_F(MessageBridgeTest, AReloadedPageGetsNothingMeantForTheOldOne) {
    EXPECT_EQ(receive(R"({"id":1,"command":"later"})"), Messages{});
    bridge_->page_started();
    held_.front().resolve("true");
    app_.turn();
    EXPECT_EQ(sent_, Messages{});
    // The new page may use id 1 again, so a late reply to the old call would have settled the
    // wrong one.
    EXPECT_EQ(receive(R"({"id":1,"command":"echo","args":{}})"),
              Messages{R"({"reply":1,"ok":true,"value":{}})"});
}

TEST_F(MessageBridgeTest, EventsCarryTheirNameAndPayload) {
    // No turn of the loop is needed: the event is in `sent_` when the call returns.
    bridge_->send_event("play-requested", "null");
    EXPECT_EQ(sent_, Messages{R"({"event":"play-requested","payload":null})"});
}

TEST(PageFile, IsServedInflatedWithItsTypeOrNotFound) {
    const std::string_view html = "<p>hi</p>";
    std::vector<unsigned char> deflated(compressBound(html.size()));
    // `compress` reads the room available from `length` and writes back the size used, to which
    // the buffer is then cut.
    uLongf length = deflated.size();
    ASSERT_EQ(compress(deflated.data(), &length, reinterpret_cast<const Bytef*>(html.data()),
                       html.size()),
              Z_OK);
    deflated.resize(length);
    // The last 4 bytes of a zlib stream are its checksum, so without them it never ends properly.
    const std::vector<unsigned char> damaged(deflated.begin(), deflated.end() - 4);
    const Asset assets[] = {{"/index.html", "text/html; charset=utf-8", deflated, html.size()},
                            {"/broken.css", "text/css", damaged, html.size()}};
    const AssetBundle bundle{assets};

    // The query is ignored and the leading slash supplied, so this finds "/index.html"; an empty
    // path finds it as well.
    const PageFile found = serve_page_file(&bundle, "index.html?x=1");
    EXPECT_EQ(found.status, 200);
    EXPECT_EQ(found.content_type, "text/html; charset=utf-8");
    EXPECT_EQ(found.body, html);
    EXPECT_EQ(serve_page_file(&bundle, "").body, html);
    EXPECT_EQ(serve_page_file(&bundle, "missing.js").status, 404);
    // The file exists but cannot be inflated, hence 500 and not the 404 of an unknown name or an
    // absent bundle.
    EXPECT_EQ(serve_page_file(&bundle, "broken.css").status, 500);
    EXPECT_EQ(serve_page_file(nullptr, "index.html").status, 404);
}

}  // namespace
}  // namespace larkspur::shell
