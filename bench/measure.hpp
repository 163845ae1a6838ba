#pragma once

// What the benchmark programs share: a progress channel nobody reads, and
// the process's own memory figures.

#include <fstream>
#include <string>
#include <string_view>

#include "game/channel.hpp"

namespace larkspur::bench {

class NoChannel : public game::Channel {
public:
    void send_json(std::string) override {}
};

// A field of /proc/self/status in KiB ("VmRSS:", "VmHWM:"), or -1.
inline long status_kib(std::string_view field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field)) return std::stol(line.substr(field.size()));
    }
    return -1;
}

}  // namespace larkspur::bench
