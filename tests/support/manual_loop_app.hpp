#pragma once

// An application whose main loop the test turns by hand: what is posted to
// the main thread waits until the test calls turn().

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "shell/app.hpp"

namespace larkspur::fixtures {

class ManualLoopApp final : public shell::AppHandle {
public:
    explicit ManualLoopApp(shell::AppConfig config = {})
        : AppHandle(std::move(config), {"launcher"}) {}
    ~ManualLoopApp() override { shut_down(); }

    std::shared_ptr<shell::Window> window(std::string_view) override { return nullptr; }
    void emit(std::string_view, std::string) override {}
    void exit(int) override {}
    void post(std::function<void()> work) override {
        const std::lock_guard lock(mutex_);
        posted_.push_back(std::move(work));
    }

    std::size_t waiting() {
        const std::lock_guard lock(mutex_);
        return posted_.size();
    }
    // Runs what was posted so far, as one turn of the main loop.
    void turn() {
        std::deque<std::function<void()>> work;
        {
            const std::lock_guard lock(mutex_);
            work.swap(posted_);
        }
        for (auto& item : work)
            item();
    }

    void add(std::unique_ptr<shell::Facility> facility) {
        facilities_.push_back(std::move(facility));
    }
    std::expected<void, std::string> start() { return facilities_.back()->start(*this); }
    void close() { shut_down(); }

private:
    std::mutex mutex_;
    std::deque<std::function<void()>> posted_;
};

}  // namespace larkspur::fixtures
