#include "game/extract/output.hpp"

#include <algorithm>

#include <libdeflate.h>

#include "platform/shutdown.hpp"

namespace larkspur::game::extraction {

FileWriter::FileWriter(std::stop_token stop)
    : piece_(std::make_unique_for_overwrite<unsigned char[]>(PIECE_SIZE)), stop_(std::move(stop)) {}

void FileWriter::begin(platform::TreeFile& file, std::optional<std::uint64_t> declared_size) {
    file_ = &file;
    limit_ = declared_size;
    written_ = {std::nullopt, false, 0, 0};
}

bool FileWriter::write(std::span<const unsigned char> bytes) {
    if (stop_.stop_requested()) {
        written_.failure = std::string(platform::SHUTTING_DOWN_TEXT);
        return false;
    }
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
        written_.size += piece.size();
        if (auto wrote = file_->write(piece); !wrote) {
            written_.failure = std::move(wrote.error());
            return false;
        }
    }
    return true;
}

UnpackFailure FileWriter::failure(std::string_view name) const {
    if (written_.past_declared_size)
        return {UnpackFailure::Fault::source,
                "entry " + std::string(name) + ": data longer than its declared size"};
    return {UnpackFailure::Fault::system, written_.failure.value_or(std::string())};
}

}  // namespace larkspur::game::extraction
