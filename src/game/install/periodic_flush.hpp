#pragma once

// A file being written, forced to stable storage every so often on a thread
// of its own: after a power cut, what was written more than an interval
// before it is on the disk (a resumed download fetches only the rest), and
// the writer never waits for the disk.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/file.hpp"

namespace larkspur::game {

class PeriodicFlush {
public:
    // Flushes `file` every `interval` until it ends. Without a thread to do
    // it (none could be started), nothing is flushed before the end.
    PeriodicFlush(const platform::OutputFile& file, std::chrono::milliseconds interval);
    // Stops flushing and joins the thread; the file is not flushed again.
    ~PeriodicFlush();
    PeriodicFlush(const PeriodicFlush&) = delete;
    PeriodicFlush& operator=(const PeriodicFlush&) = delete;

    // The first flush that failed, with the system's text: earlier writes
    // that did not reach the disk.
    std::optional<std::string> failure() const;

private:
    void run(std::chrono::milliseconds interval);

    const platform::OutputFile& file_;
    mutable std::mutex mutex_;
    std::condition_variable ending_;
    bool ended_ = false;
    std::optional<std::string> failure_;
    std::thread thread_;
};

}  // namespace larkspur::game
