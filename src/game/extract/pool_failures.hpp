#pragma once

// What the write pool's threads report of the entries they wrote, gathered so
// that the extraction's outcome is the first failing entry's by index, as if
// every entry had been written one after another.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "game/extract/failure.hpp"

namespace larkspur::game::extraction {

// Why an entry written on a thread of the pool did not come out whole.
struct Differs {};  // its data is not what it promises: libzip is to judge
using Failure = std::variant<Differs, UnpackFailure>;

// The failures of the entries written on the pool's threads, by entry index.
class Failures {
public:
    void add(std::uint64_t index, Failure failure) {
        const std::lock_guard lock(mutex_);
        failures_.emplace(index, std::move(failure));
        any_ = true;
    }
    bool any() const { return any_; }
    // The first of them by index, taken out with all after it: nothing was
    // written past it as far as the outcome goes.
    std::optional<std::pair<std::uint64_t, Failure>> take_first() {
        const std::lock_guard lock(mutex_);
        if (failures_.empty()) return std::nullopt;
        auto first = std::move(*failures_.begin());
        failures_.clear();
        any_ = false;
        return first;
    }

private:
    std::mutex mutex_;
    std::map<std::uint64_t, Failure> failures_;
    std::atomic<bool> any_{false};
};

}  // namespace larkspur::game::extraction
