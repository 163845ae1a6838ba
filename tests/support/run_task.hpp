#pragma once

#include <future>

#include "platform/runtime.hpp"

namespace larkspur::fixtures {

// Runs a task on the runtime's worker pool and blocks the test until it ends.
template <typename T>
std::expected<T, std::string> run_task(platform::Runtime& runtime, platform::Task<T> task) {
    std::promise<std::expected<T, std::string>> result;
    auto future = result.get_future();
    runtime.spawn<T>(std::move(task), [&result](std::expected<T, std::string> outcome) {
        result.set_value(std::move(outcome));
    });
    return future.get();
}

}  // namespace larkspur::fixtures
