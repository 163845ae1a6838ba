#pragma once

// The partial download as it grows, for an extraction that follows it: the
// download tells how far the file is written, the extraction waits for the
// bytes it needs and reads them from the file (from the page cache, where
// they still are).

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>

#include "game/extract/inflate.hpp"
#include "platform/file.hpp"

namespace larkspur::game::extraction {

class GrowingFile {
public:
    // The file holds `size` bytes now: the first time, once it is open for
    // the answer's body (what a resumed download kept, or nothing); then
    // after every piece.
    void grew(std::uint64_t size);
    // The size the whole file will have, when the answer states it.
    void expect(std::uint64_t total);
    std::optional<std::uint64_t> expected() const;
    // No more bytes come: the download ended, whole or not.
    void end();
    bool ended() const;

    // Waits until the download has opened the file, or ended first; whether
    // it did.
    bool wait_opened(const std::stop_token& stop);
    // Waits until the file holds more than `offset` bytes, or nothing more
    // comes; the bytes it holds then.
    std::uint64_t wait_beyond(std::uint64_t offset, const std::stop_token& stop);

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<std::uint64_t> size_;
    std::optional<std::uint64_t> total_;
    bool ended_ = false;
};

// The growing file read at offsets: a read waits for its bytes, and finds
// none (0) past the end of what came.
class GrowingBytes : public StoredBytes {
public:
    GrowingBytes(platform::InputFile file, GrowingFile& growing, std::stop_token stop)
        : file_(std::move(file)), growing_(growing), stop_(std::move(stop)) {}

    std::optional<std::size_t> read_at(std::uint64_t offset,
                                       std::span<unsigned char> bytes) const override;
    // Not known while the file grows.
    std::uint64_t size() const override { return UINT64_MAX; }

private:
    platform::InputFile file_;
    GrowingFile& growing_;
    std::stop_token stop_;
};

}  // namespace larkspur::game::extraction
