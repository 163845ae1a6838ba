/*
 * Passes word of a file's growth between threads, so that a reader can sleep until the bytes it
 * needs are written. Changes to size_ and ended_ are made under mutex_ and then wake the waiters
 * through changed_; total_ wakes nobody, since no wait looks at it. GrowingBytes turns such a wait
 * into a read of no more than the file holds.
 */
#include "game/extract/growing_file.hpp"

#include <algorithm>

#include "platform/on_stop.hpp"

namespace larkspur::game::extraction {

void GrowingFile::grew(std::uint64_t size) {
    {
        const std::lock_guard lock(mutex_);
        size_ = size;
    }
    changed_.notify_all();
}

void GrowingFile::expect(std::uint64_t total) {
    const std::lock_guard lock(mutex_);
    total_ = total;
}

std::optional<std::uint64_t> GrowingFile::expected() const {
    const std::lock_guard lock(mutex_);
    return total_;
}

void GrowingFile::end() {
    {
        const std::lock_guard lock(mutex_);
        ended_ = true;
    }
    changed_.notify_all();
}

bool GrowingFile::ended() const {
    const std::lock_guard lock(mutex_);
    return ended_;
}

bool GrowingFile::wait_opened(const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    platform::wait_unless_stopped(changed_, lock, stop,
                                  [this] { return size_.has_value() || ended_; });
    // A size of 0 counts as opened; a stop gives false even when the size is known.
    return size_.has_value() && !stop.stop_requested();
}

std::uint64_t GrowingFile::wait_beyond(std::uint64_t offset, const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    platform::wait_unless_stopped(changed_, lock, stop,
                                  [&] { return ended_ || (size_ && *size_ > offset); });
    return size_.value_or(0);
}

std::optional<std::size_t> GrowingBytes::read_at(std::uint64_t offset,
                                                 std::span<unsigned char> bytes) const {
    const std::uint64_t held = growing_.wait_beyond(offset, stop_);
    // Still nothing past offset: the end or a stop came first.
    if (held <= offset) return 0;
    auto got =
        file_.read_at(offset, bytes.first(std::min<std::uint64_t>(bytes.size(), held - offset)));
    if (!got) return std::nullopt;
    return *got;
}

}  // namespace larkspur::game::extraction
