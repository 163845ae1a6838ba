#pragma once

// An application without a window or event loop, for running facilities and
// commands in tests: facilities start in the order added, posted work runs at
// once on the calling thread, events go nowhere.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "shell/app.hpp"

namespace larkspur::fixtures {

class HeadlessApp final : public shell::AppHandle {
public:
    HeadlessApp(shell::AppConfig config, std::vector<std::string> arguments)
        : AppHandle(std::move(config), std::move(arguments)) {}
    ~HeadlessApp() override { shut_down(); }

    HeadlessApp& add(std::unique_ptr<shell::Facility> facility) {
        facilities_.push_back(std::move(facility));
        return *this;
    }

    std::expected<void, std::string> start_facilities() {
        for (const auto& facility : facilities_) {
            if (auto started = facility->start(*this); !started) return started;
        }
        return {};
    }

    std::shared_ptr<shell::Window> window(std::string_view) override { return nullptr; }
    void emit(std::string_view, std::string) override {}
    void post(std::function<void()> work) override { work(); }
    void exit(int) override {}
};

}  // namespace larkspur::fixtures
