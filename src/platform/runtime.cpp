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
    workers_.join();
    blocking_.join();
}

}  // namespace larkspur::platform
