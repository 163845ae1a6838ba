// The single-instance facility between another launcher process and the main
// loop: a hand-over is answered once the main loop has it, and one that
// arrives while the application closes is refused, so that its sender starts
// the next launcher instead of losing its link.
#include "shell/single_instance_facility.hpp"

#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/manual_loop_app.hpp"
#include "support/temp_dir.hpp"

namespace larkspur::shell {
namespace {

using namespace std::chrono_literals;
using fixtures::ChildProcess;

constexpr auto LINE_WAIT = 10s;

using fixtures::ManualLoopApp;

class SingleInstanceFacilityTest : public testing::Test {
protected:
    void SetUp() override {
        ::chmod(runtime_.path().c_str(), 0700);
        ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
        AppConfig config;
        config.identifier = "com.brindlemoor.launcher";
        app_.emplace(std::move(config));
        app_->add(std::make_unique<SingleInstanceFacility>(
            [this](AppHandle&, const InstanceMessage& message) {
                handed_over_.push_back(message.arguments.back());
            }));
        ASSERT_TRUE(app_->start());
    }

    // Another launcher process, started with `link`.
    ChildProcess second(const std::string& link) const {
        auto child =
            ChildProcess::start({LARKSPUR_SINGLE_INSTANCE_PROBE, runtime_.path().string(), link});
        if (!child) throw std::runtime_error(child.error());
        return std::move(*child);
    }

    fixtures::TempDir runtime_;
    std::optional<ManualLoopApp> app_;
    std::vector<std::string> handed_over_;  // main loop only
};

TEST_F(SingleInstanceFacilityTest, AHandOverIsAnsweredOnceTheMainLoopHasIt) {
    auto other = second("quellan://play?token=one");
    ASSERT_TRUE(fixtures::eventually([&] { return app_->waiting() == 1; }, LINE_WAIT));
    EXPECT_EQ(other.read_line(500ms), std::nullopt) << "answered before the main loop had it";
    app_->turn();
    EXPECT_EQ(handed_over_, std::vector<std::string>{"quellan://play?token=one"});
    EXPECT_EQ(other.read_line(LINE_WAIT), "forwarded");
    EXPECT_EQ(other.wait(LINE_WAIT), 0);
}

TEST_F(SingleInstanceFacilityTest, AHandOverDuringTheCloseGoesToTheNextLauncher) {
    auto other = second("quellan://play?token=late");
    ASSERT_TRUE(fixtures::eventually([&] { return app_->waiting() == 1; }, LINE_WAIT));
    app_->close();
    // The main loop's late turn finds nothing to hand to anyone.
    app_->turn();
    EXPECT_TRUE(handed_over_.empty());
    EXPECT_EQ(other.read_line(LINE_WAIT), "primary") << "the sender is the next launcher";
}

// The application is closing: hand-overs are refused while its work ends,
// and the lock is held until then, so that nobody becomes the next launcher
// too early.
platform::Task<int> work_until(platform::Runtime& runtime, std::atomic<bool>& released) {
    auto wait = [&released] {
        while (!released.load())
            std::this_thread::sleep_for(10ms);
        return 0;
    };
    auto waited = co_await platform::run_blocking(runtime, std::move(wait));
    co_return waited.value_or(-1);
}

TEST_F(SingleInstanceFacilityTest, WhileTheWorkEndsTheLockIsStillHeld) {
    std::atomic<bool> release_work{false};
    app_->runtime().spawn<int>(work_until(app_->runtime(), release_work), [](auto) {});
    std::jthread closing([this] { app_->close(); });
    ASSERT_TRUE(fixtures::eventually([&] { return app_->runtime().stop_token().stop_requested(); },
                                     LINE_WAIT));
    auto other = second("quellan://play?token=while-closing");
    EXPECT_EQ(other.read_line(1s), std::nullopt) << "neither taken nor first";
    release_work = true;
    EXPECT_EQ(other.read_line(LINE_WAIT), "primary");
}

}  // namespace
}  // namespace larkspur::shell
