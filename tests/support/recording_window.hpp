/*
 * Keeps the name of each window operation asked of it, in call order. The overrides go through
 * record(), and one mutex guards the list, so operations() can copy it while another thread is
 * still adding to it.
 */
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "shell/window.hpp"

namespace larkspur::fixtures {

// Stands in for the launcher window: records the operations asked of it.
class RecordingWindow : public shell::Window {
public:
    void unminimize() override { record("unminimize"); }
    void hide() override { record("hide"); }
    void show() override { record("show"); }
    void set_focus() override { record("set_focus"); }

    std::vector<std::string> operations() const {
        const std::lock_guard lock(mutex_);
        return operations_;
    }

private:
    void record(std::string operation) {
        const std::lock_guard lock(mutex_);
        operations_.push_back(std::move(operation));
    }

    mutable std::mutex mutex_;
    std::vector<std::string> operations_;
};

}  // namespace larkspur::fixtures
