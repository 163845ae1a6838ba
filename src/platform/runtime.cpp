#include "platform/runtime.hpp"

namespace larkspur::platform {

std::string task_failure_text(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return std::string("task failed: ") + error.what();
    } catch (...) {
        return "task failed";
    }
}

Runtime::Runtime() = default;

Runtime::~Runtime() {
    shut_down();
}

void Runtime::shut_down() {
    {
        const std::lock_guard lock(starting_);
        stop_.request_stop();
    }
    // Tasks end once their blocking work has seen the stop; the workers
    // first, since they await the blocking pool.
    workers_.join();
    blocking_.join();
}

}  // namespace larkspur::platform
