#pragma once

// Threads that inflate and write entries' data while the extraction goes on
// with the next entries' names and folders. Each has its own buffers.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "game/extract/inflate.hpp"
#include "game/extract/output.hpp"

namespace larkspur::game::extraction {

class WritePool {
public:
    // What one thread writes with.
    struct Worker {
        explicit Worker(std::stop_token stop) : writer(std::move(stop)) {}
        FastPath fast_path;
        FileWriter writer;
    };
    using Job = std::move_only_function<void(Worker&)>;

    // Jobs wait in a queue this long at most: what they hold in memory (an
    // open file each) stays bounded.
    static constexpr std::size_t MAX_WAITING = 8;

    // `threads` of them; none when no thread could be started (post() then
    // runs the job itself).
    WritePool(unsigned threads, std::stop_token stop);
    // Runs what is queued, then ends the threads.
    ~WritePool();
    WritePool(const WritePool&) = delete;
    WritePool& operator=(const WritePool&) = delete;

    // Queues `job`, waiting while MAX_WAITING jobs wait already; after a
    // stop it runs the job itself rather than wait (the job then ends at
    // once).
    void post(Job job);
    // Returns once every job posted so far has run.
    void wait();

    // Threads of a pool for this machine: its processors, at most four.
    static unsigned threads_for_this_machine();

private:
    void run(std::stop_token stop);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Job> waiting_;
    std::size_t running_ = 0;
    bool ending_ = false;
    std::stop_token stop_;
    Worker own_;  // for post() when there are no threads
    std::vector<std::thread> threads_;
};

}  // namespace larkspur::game::extraction
