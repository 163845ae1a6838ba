#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "game/channel.hpp"

namespace larkspur::fixtures {

// Stands in for a page's progress channel: keeps every message sent, in order.
class RecordingChannel : public game::Channel {
public:
    // Called with each message as it is sent, on the sender's thread.
    std::function<void(const std::string&)> on_message;

    void send_json(std::string json) override {
        if (on_message) on_message(json);
        const std::lock_guard lock(mutex_);
        messages_.push_back(std::move(json));
    }

    std::vector<std::string> messages() const {
        const std::lock_guard lock(mutex_);
        return messages_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
};

}  // namespace larkspur::fixtures
