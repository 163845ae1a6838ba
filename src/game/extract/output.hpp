#pragma once

// Writing an entry's contents into its file, piece by piece, never past the
// size the entry declares, keeping the size and CRC of what was written and,
// for a signed release, checking its SHA-256 against the manifest's.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "game/extract/failure.hpp"
#include "platform/output_tree.hpp"
#include "platform/sha256.hpp"

namespace larkspur::game::extraction {

class FileWriter {
public:
    // Contents are written in pieces of this size: few calls into libzip
    // and the kernel per entry, yet small enough to be still in the CPU's
    // cache when the kernel copies them into the file.
    static constexpr std::size_t PIECE_SIZE = 256 * 1024;

    struct Written {
        // Why writing stopped: the system's text, or the shutdown's.
        std::optional<std::string> failure;
        bool past_declared_size = false;
        std::uint32_t crc = 0;
        std::uint64_t size = 0;

        bool stopped() const { return failure || past_declared_size; }
    };

    // `stop` gives up a large file between two pieces.
    explicit FileWriter(std::stop_token stop);

    // Starts writing `file`; no more than `declared_size` bytes go into it,
    // and when `sha256` is given, they must be the bytes it hashes.
    void begin(platform::TreeFile& file, std::optional<std::uint64_t> declared_size,
               const platform::Sha256Digest* sha256 = nullptr);

    // The buffer of PIECE_SIZE bytes to fill next.
    unsigned char* piece() { return piece_.get(); }

    // Writes the first `size` bytes of piece(). False once a write has
    // failed, a piece would pass the declared size (nothing of it is
    // written), or a stop came: the rest of the file is of no use.
    bool write(std::size_t size) { return write({piece_.get(), size}); }
    // The same for bytes held elsewhere.
    bool write(std::span<const unsigned char> bytes);

    // Counts data that went past the declared size without writing it.
    void refuse_past_declared_size() { written_.past_declared_size = true; }

    const Written& written() const { return written_; }

    // Closes a file whose data is all written, its write-back started
    // (TreeFile::finish); after a stop only closed, so that a close of the
    // launcher never waits for a busy disk. Fails for the archive when the
    // bytes are not those the signed manifest lists for entry `name`.
    std::expected<void, UnpackFailure> finish(platform::TreeFile& file, std::string_view name);

    // Why writing `name` stopped: its data went on past the declared size
    // (the archive's fault), or the system's failure.
    UnpackFailure failure(std::string_view name) const;

private:
    std::unique_ptr<unsigned char[]> piece_;
    std::stop_token stop_;
    platform::TreeFile* file_ = nullptr;
    std::optional<std::uint64_t> limit_;
    Written written_;
    const platform::Sha256Digest* expected_sha256_ = nullptr;
    std::optional<platform::Sha256> sha256_;  // made for the first signed file
};

}  // namespace larkspur::game::extraction
