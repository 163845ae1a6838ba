#pragma once

// A virtual X display for tests of real windows, started by the test itself
// so that it runs the same with or without a desktop (and in CI, which has
// none), optionally with a small window manager for what only a window
// manager enforces (size limits, focus).

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace larkspur::fixtures {

class VirtualDisplay {
public:
    static std::expected<VirtualDisplay, std::string> start(bool window_manager = false);

    // ":N", for DISPLAY.
    const std::string& name() const { return name_; }

private:
    VirtualDisplay(std::string name, ChildProcess server)
        : name_(std::move(name)), server_(std::move(server)) {}

    std::string name_;
    ChildProcess server_;
    std::optional<ChildProcess> window_manager_;
};

// Runs a command with DISPLAY set and gives its standard output, or nothing
// when it exits with a failure.
std::optional<std::string> run_on_display(const VirtualDisplay& display,
                                          std::vector<std::string> argv);

enum class WindowState { any, visible };

// The id of the first window whose name matches `name_pattern` (xdotool's
// regular expression), mapped or not unless `visible` is asked for; looks
// again until `timeout` passes, and is empty when none turned up.
std::string find_window(const VirtualDisplay& display, const std::string& name_pattern,
                        WindowState state = WindowState::any,
                        std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

}  // namespace larkspur::fixtures
