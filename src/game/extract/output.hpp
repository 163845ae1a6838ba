#pragma once

// What extraction writes: files, piece by piece, never past the size their
// entry declares, and the folders they go in.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <zlib.h>

#include "game/extract/crc32.hpp"
#include "platform/posix/descriptor.hpp"

namespace larkspur::game::extraction {

std::string system_text(int error);

// Writes one file at a time, keeping its size and CRC.
class FileWriter {
public:
    // Contents are written in pieces of this size: few calls into libzip
    // and the kernel per entry, yet small enough to be still in the CPU's
    // cache when the kernel copies them into the file.
    static constexpr std::size_t PIECE_SIZE = 256 * 1024;

    struct Written {
        int error = 0;  // errno value of the first failed write; ECANCELED for a stop
        bool past_declared_size = false;
        uLong crc = 0;
        std::uint64_t size = 0;
    };

    // `stop` gives up a large file between two pieces.
    explicit FileWriter(std::stop_token stop);

    // Starts a file on `fd`; no more than `declared_size` bytes go into it.
    void begin(int fd, std::optional<std::uint64_t> declared_size);

    // The buffer of PIECE_SIZE bytes to fill next.
    unsigned char* piece() { return piece_.get(); }

    // Writes the first `size` bytes of piece(). False once a write has
    // failed, a piece would pass the declared size (nothing of it is
    // written), or a stop came: the rest of the file is of no use.
    bool write(std::size_t size);

    const Written& written() const { return written_; }

    // Why writing `name` stopped: its data went on past the declared size,
    // or the system's text.
    std::string failure(std::string_view name) const;

private:
    std::unique_ptr<unsigned char[]> piece_;
    std::stop_token stop_;
    Crc32 crc32_;
    int fd_ = -1;
    std::optional<std::uint64_t> limit_;
    Written written_;
};

// The folders below the target, made as entries need them. A folder is
// reached from the target one component at a time, so that a deep path costs
// a step per component rather than a walk of the whole path per component,
// and only the last folder is kept (open, for the entries that follow in it):
// the memory used does not grow with the archive.
class Folders {
public:
    explicit Folders(int target_fd) : target_fd_(target_fd) {}

    // A descriptor of `folder` ('/'-separated, relative to the target; empty
    // for the target itself), made with every missing folder on the way.
    // Fails with the system's text: mkdirat's where something that is not a
    // folder stands in the way.
    std::expected<int, std::string> open(std::string_view folder);

private:
    int target_fd_;
    std::string last_;
    platform::Descriptor last_fd_;
};

}  // namespace larkspur::game::extraction
