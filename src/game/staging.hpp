#pragma once

// `game.new`, where a release is put together before the swap. This is the
// one place that makes it afresh, discards it and forces it to stable
// storage; `commit_release` (folders.hpp) then renames it into `game`. The
// extraction, the stream, the patch and the install all go through it, so
// that what happens to the folder is decided here alone.

#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>

#include "platform/durable.hpp"

namespace larkspur::game {

class Staging {
public:
    // `folder`, whose removals stop between two entries once `stop` is
    // triggered (the rest stays for the next time).
    Staging(std::filesystem::path folder, std::stop_token stop)
        : folder_(std::move(folder)), stop_(std::move(stop)) {}

    const std::filesystem::path& folder() const { return folder_; }

    // Whatever is there removed, and an empty folder made (with any missing
    // parents). Fails with the system's text.
    std::expected<void, std::string> make_fresh() const;

    // Removed with all it holds; a failure is ignored (the next make_fresh
    // removes what stayed).
    void discard() const;

    // The folder and what is below it forced to stable storage, through the
    // file system's flush taken before any of it was written.
    std::expected<void, std::string> flush(const platform::FileSystemFlush& file_system) const;

    // Every file in the folder (flushed) moved to the same place below
    // `game`, replacing the file there, each rename forced to stable storage;
    // then the folder removed. How a repair puts back the files it fetched.
    // Fails with the system's text at the first file that cannot be moved.
    std::expected<void, std::string> put_back_into(const std::filesystem::path& game) const;

private:
    std::filesystem::path folder_;
    std::stop_token stop_;
};

}  // namespace larkspur::game
