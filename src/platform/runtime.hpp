#pragma once

// The asynchronous runtime: a worker pool on which command tasks run as C++20
// coroutines, and a pool for blocking work (file system, HTTP transfers,
// waiting for a process) that tasks await without holding a worker.

#include <exception>
#include <expected>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/shutdown.hpp"

namespace larkspur::platform {

template <typename T>
using Task = asio::awaitable<T>;

// The text a failed task (one that ended by an exception) is reported with.
std::string task_failure_text(const std::exception_ptr& failure);

class Runtime {
public:
    static constexpr unsigned WORKER_THREADS = 2;
    static constexpr unsigned BLOCKING_THREADS = 8;

    Runtime();
    // Shuts down (see shut_down) unless that was done already.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::any_io_executor workers() { return workers_.get_executor(); }
    asio::any_io_executor blocking() { return blocking_.get_executor(); }

    // Triggered once shut_down() begins. Long blocking work watches it and
    // ends early: transfers abort, waits return, loops stop between steps.
    std::stop_token stop_token() const { return stop_.get_token(); }

    // Runs `start` unless shut_down() has begun, and tells whether it ran.
    // For steps that must not happen once the application is closing (start
    // the game, replace the launcher): shut_down() waits for one that is
    // running, and none begins after it.
    template <typename Start>
    bool unless_shutting_down(Start&& start) {
        const std::lock_guard lock(starting_);
        if (stop_.stop_requested()) return false;
        std::forward<Start>(start)();
        return true;
    }

    // Cancels the running work (stop_token) and waits for every task on both
    // pools to end. Nothing may be started on the runtime afterwards.
    // Idempotent.
    void shut_down();

    // Starts a task on the worker pool; `done` receives its result, or the
    // failure text when the task ended by an exception. `done` runs on a
    // worker thread.
    template <typename T>
    void spawn(Task<T> task, std::function<void(std::expected<T, std::string>)> done) {
        asio::co_spawn(workers_, std::move(task),
                       [done = std::move(done)](std::exception_ptr failure, auto... value) {
                           if (failure) {
                               done(std::unexpected(task_failure_text(failure)));
                           } else {
                               done(std::expected<T, std::string>(std::move(value)...));
                           }
                       });
    }

    // Runs `work` on the blocking pool with no one awaiting it: tidying that
    // may outlast the task that starts it. shut_down() waits for it, so it
    // watches stop_token(); what it throws is dropped.
    template <typename Work>
    void run_detached(Work work) {
        asio::post(blocking_, [work = std::move(work)]() mutable {
            try {
                work();
            } catch (...) {
            }
        });
    }

private:
    std::stop_source stop_;
    std::mutex starting_;
    asio::thread_pool workers_{WORKER_THREADS};
    asio::thread_pool blocking_{BLOCKING_THREADS};
};

template <typename T>
struct IsExpected : std::false_type {};
template <typename T, typename E>
struct IsExpected<std::expected<T, E>> : std::true_type {};

// Runs `function` as one task on the blocking pool and awaits its outcome, a
// std::expected: the function's own, or, when it ended by an exception (or
// the task could not run), `failed` of the runtime's text. Callers name their
// function object before the co_await (see below).
template <typename Function, typename Failed>
auto run_blocking(Runtime& runtime, Function function, Failed failed)
    -> Task<std::invoke_result_t<Function&>> {
    using Outcome = std::invoke_result_t<Function&>;
    static_assert(IsExpected<Outcome>::value, "a blocking function returns its outcome");
    // g++ 12 may destroy a temporary with a non-trivial destructor twice
    // when it lives in a co_await expression; every object here is named.
    auto on_blocking_pool = [function = std::move(function)]() mutable -> Task<Outcome> {
        co_return function();
    };
    try {
        co_return co_await asio::co_spawn(runtime.blocking(), std::move(on_blocking_pool),
                                          asio::use_awaitable);
    } catch (...) {
        co_return std::unexpected(failed(task_failure_text(std::current_exception())));
    }
}

// The same for an outcome whose failure can be told by a text (the
// runtime's text is then the failure), or for a plain value, which comes as
// std::expected<value, std::string>.
template <typename Function>
auto run_blocking(Runtime& runtime, Function function) {
    using Outcome = std::invoke_result_t<Function&>;
    static_assert(!std::is_void_v<Outcome>, "a blocking function returns its outcome");
    if constexpr (IsExpected<Outcome>::value) {
        return run_blocking(runtime, std::move(function), [](std::string text) {
            return typename Outcome::error_type(std::move(text));
        });
    } else {
        auto valued = [function =
                           std::move(function)]() mutable -> std::expected<Outcome, std::string> {
            return function();
        };
        return run_blocking(runtime, std::move(valued), [](std::string text) { return text; });
    }
}

}  // namespace larkspur::platform
