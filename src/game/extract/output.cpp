/*
 * Writes one entry's contents to a file while counting, checksumming and, if asked, hashing them.
 * begin() sets the file and its limits, write() takes the bytes in order, and finish() checks the
 * hash and closes the file. What stopped a write is kept in written_, and failure() turns it into
 * a fault of the source or of the system.
 */
#include "game/extract/output.hpp"

#include <algorithm>

#include <libdeflate.h>

#include "platform/shutdown.hpp"

namespace larkspur::game::extraction {

FileWriter::FileWriter(std::stop_token stop)
    : piece_(std::make_unique_for_overwrite<unsigned char[]>(PIECE_SIZE)), stop_(std::move(stop)) {}

void FileWriter::begin(platform::TreeFile& file, std::optional<std::uint64_t> declared_size,
                       const platform::Sha256Digest* sha256) {
    file_ = &file;
    limit_ = declared_size;
    // What a file begun again (its data read anew) hashed so far is dropped.
    if (expected_sha256_ != nullptr && written_.size > 0) static_cast<void>(sha256_->finish());
    written_ = {std::nullopt, false, 0, 0};
    expected_sha256_ = sha256;
    // The hasher is made for the first file that needs one, then kept.
    if (sha256 != nullptr && !sha256_) sha256_.emplace();
}

bool FileWriter::write(std::span<const unsigned char> bytes) {
    if (stop_.stop_requested()) {
        written_.failure = std::string(platform::SHUTTING_DOWN_TEXT);
        return false;
    }
    // The size written never exceeds the limit, so the subtraction cannot wrap. With 10 bytes
    // declared and 6 written, a write of 5 is refused whole.
    if (limit_ && bytes.size() > *limit_ - written_.size) {
        written_.past_declared_size = true;
        return false;
    }
    while (!bytes.empty()) {
        const auto piece = bytes.first(std::min(bytes.size(), PIECE_SIZE));
        bytes = bytes.subspan(piece.size());
        // The CRC goes first, while the piece is still in the CPU's cache.
        // libdeflate's CRC-32 is zlib's (same polynomial and start) at about
        // three times its speed, and every byte unpacked goes through it.
        written_.crc = libdeflate_crc32(written_.crc, piece.data(), piece.size());
        if (expected_sha256_ != nullptr) sha256_->update(piece);
        written_.size += piece.size();
        // The piece is already counted, so after a failure the totals may run ahead of the file.
        if (auto wrote = file_->write(piece); !wrote) {
            written_.failure = std::move(wrote.error());
            return false;
        }
    }
    return true;
}

std::expected<void, UnpackFailure> FileWriter::finish(platform::TreeFile& file,
                                                      std::string_view name) {
    if (expected_sha256_ != nullptr) {
        const bool signed_bytes = sha256_->finish() == *expected_sha256_;
        // Cleared so that the next begin() does not finish this hash a second time.
        expected_sha256_ = nullptr;
        if (!signed_bytes) {
            // The wrong hash is what gets reported, so an error in closing is dropped.
            static_cast<void>(file.close());
            return std::unexpected(UnpackFailure{
                UnpackFailure::Fault::source,
                "entry " + std::string(name) +
                    ": not the file the release's signed manifest lists (its SHA-256 differs)"});
        }
    }
    auto closed = stop_.stop_requested() ? file.close() : file.finish();
    if (!closed)
        return std::unexpected(UnpackFailure{UnpackFailure::Fault::system, closed.error()});
    return {};
}

UnpackFailure FileWriter::failure(std::string_view name) const {
    // Only excess data blames the archive; a stop or a failed write counts as the system's.
    if (written_.past_declared_size)
        return {UnpackFailure::Fault::source,
                "entry " + std::string(name) + ": data longer than its declared size"};
    return {UnpackFailure::Fault::system, written_.failure.value_or(std::string())};
}

}  // namespace larkspur::game::extraction
