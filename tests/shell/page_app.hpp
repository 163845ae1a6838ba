#pragma once

// A launcher with its real page in a real window on a virtual display, for
// tests of what the player sees and does: the program is started with its own
// runtime and data folders, and the commands its page calls are read from its
// output ("CALL {...}", see page_test_app.cpp).

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "support/child_process.hpp"
#include "support/display.hpp"
#include "support/temp_dir.hpp"

namespace larkspur::fixtures {

class PageAppTest : public testing::Test {
protected:
    static constexpr const char* WINDOW_TITLE = "^Larkspur Launcher$";
    static constexpr const char* IDENTIFIER = "com.brindlemoor.launcher";

    // With a window manager (openbox), for what only a window manager does:
    // closing a window as the player does, size limits, focus.
    explicit PageAppTest(bool window_manager = false) : window_manager_(window_manager) {}

    void SetUp() override {
        auto display = VirtualDisplay::start(window_manager_);
        ASSERT_TRUE(display) << display.error();
        display_.emplace(std::move(*display));
        ::chmod(runtime_.path().c_str(), 0700);
    }

    ChildProcess start(const std::string& program, std::vector<std::string> arguments = {},
                       std::vector<std::string> environment = {}) {
        arguments.insert(arguments.begin(), program);
        environment.insert(environment.end(), {"DISPLAY=" + display_->name(),
                                               "XDG_RUNTIME_DIR=" + runtime_.path().string(),
                                               "XDG_DATA_HOME=" + data_.path().string(),
                                               // GTK keeps some memory to the end on purpose.
                                               "ASAN_OPTIONS=detect_leaks=0"});
        auto app = ChildProcess::start(arguments, environment);
        EXPECT_TRUE(app) << app.error();
        return std::move(*app);
    }

    // The next command the page called, as {"command", "args"}.
    static nlohmann::json next_call(ChildProcess& app,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        while (auto line = app.read_line(timeout)) {
            if (line->starts_with("CALL ")) return nlohmann::json::parse(line->substr(5));
        }
        ADD_FAILURE() << "the page made no further call";
        return nlohmann::json();
    }

    std::string window_id(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
        return find_window(*display_, WINDOW_TITLE, WindowState::any, timeout);
    }

    // The launcher's data folder.
    std::filesystem::path data_folder() const { return data_.path() / IDENTIFIER; }

    bool window_manager_;
    TempDir runtime_;
    TempDir data_;
    std::optional<VirtualDisplay> display_;
};

}  // namespace larkspur::fixtures
