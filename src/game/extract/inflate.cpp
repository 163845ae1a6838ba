/*
 * Unpacks plain ZIP entries by reading their stored bytes directly and passing the contents to a
 * FileWriter, which counts and checksums them. data_offset() and is_plain() say whether an entry
 * qualifies and where its data starts; FastPath::write() then copies it, inflates it whole or
 * streams it, and compares the writer's totals with the declared ones. inflate_to_end() serves
 * entries whose sizes are not known beforehand. A FastPath keeps its zlib stream and buffers
 * between entries, so one object can serve only one entry at a time.
 */
#include "game/extract/inflate.hpp"

#include <algorithm>
#include <array>

#include <libdeflate.h>

#include "game/zip/local_header.hpp"

namespace larkspur::game::extraction {
namespace {

// Deflated data is handed to zlib in pieces of this size.
constexpr std::size_t INFLATE_INPUT_SIZE = 256 * 1024;

// Reads exactly `bytes`, or says it could not.
bool read_exactly(const StoredBytes& stored, std::uint64_t offset, std::span<unsigned char> bytes) {
    // A short read is not the end: the rest is asked for again, and only 0 bytes or a failure
    // gives up. An empty span succeeds without a read.
    while (!bytes.empty()) {
        const auto got = stored.read_at(offset, bytes);
        if (!got || *got == 0) return false;
        offset += *got;
        bytes = bytes.subspan(*got);
    }
    return true;
}

}  // namespace

std::optional<std::uint64_t> data_offset(const StoredBytes& stored,
                                         std::uint64_t local_header_offset,
                                         std::uint64_t compressed_size) {
    std::array<unsigned char, zip::LOCAL_HEADER_SIZE> header;
    if (!read_exactly(stored, local_header_offset, header)) return std::nullopt;
    const auto data = zip::local_data_offset(
        {reinterpret_cast<const char*>(header.data()), header.size()}, local_header_offset);
    // Subtracting only after the first test keeps the sum of offset and size from overflowing.
    // With 1000 bytes stored and data at 900, a compressed size of 100 passes and 101 does not.
    if (!data || *data > stored.size() || compressed_size > stored.size() - *data)
        return std::nullopt;
    return data;
}

bool is_plain(const zip_stat_t& stat) {
    constexpr zip_uint64_t NEEDED = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC |
                                    ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
    // libzip marks in valid which fields it filled in, so the bits are tested before the methods
    // are read.
    return (stat.valid & NEEDED) == NEEDED &&
           (stat.comp_method == ZIP_CM_STORE || stat.comp_method == ZIP_CM_DEFLATE) &&
           stat.encryption_method == ZIP_EM_NONE;
}

FastPath::FastPath()
    : input_(std::make_unique_for_overwrite<unsigned char[]>(INFLATE_INPUT_SIZE)),
      whole_(libdeflate_alloc_decompressor()) {
    // Negative window bits tell zlib to expect raw deflate data, without header or trailer.
    stream_ready_ = inflateInit2(&stream_, -MAX_WBITS) == Z_OK;
}

FastPath::~FastPath() {
    // Only a stream that inflateInit2 set up may be ended; libdeflate accepts a null decompressor.
    if (stream_ready_) inflateEnd(&stream_);
    libdeflate_free_decompressor(whole_);
}

// Resetting keeps zlib's allocated state, which spares each entry a new set-up. The caller still
// has to set next_out and avail_out.
z_stream* FastPath::fresh_stream() {
    if (!stream_ready_ || inflateReset(&stream_) != Z_OK) return nullptr;
    // What the last entry's reading left unused is not this entry's.
    stream_.next_in = nullptr;
    stream_.avail_in = 0;
    return &stream_;
}

unsigned char* FastPath::at_least(std::unique_ptr<unsigned char[]>& buffer, std::size_t& capacity,
                                  std::size_t size) {
    // Buffers only grow, and growing drops the old contents along with any pointer handed out
    // before.
    if (capacity < size) {
        buffer = std::make_unique_for_overwrite<unsigned char[]>(size);
        capacity = size;
    }
    return buffer.get();
}

// Both sizes must fit the limit for the whole-entry route: 1 MiB of data declaring 10 MiB of
// contents is streamed. Without a libdeflate decompressor, every deflated entry is streamed.
FastPath::Outcome FastPath::write(const StoredBytes& stored, std::uint64_t data,
                                  const zip_stat_t& stat, FileWriter& writer) {
    bool complete = false;
    if (stat.comp_method == ZIP_CM_STORE) {
        complete = copy(stored, data, stat.comp_size, writer);
    } else if (whole_ != nullptr && stat.size <= WHOLE_ENTRY_LIMIT &&
               stat.comp_size <= WHOLE_ENTRY_LIMIT) {
        complete = inflate_whole(stored, data, stat, writer);
    } else {
        complete = inflate_stream(stored, data, stat.comp_size, writer);
    }
    const auto& written = writer.written();
    // Asked first, because a stopped writer also leaves the entry incomplete, and that would
    // otherwise pass for differing data.
    if (written.stopped()) return Outcome::failed_write;
    return complete && written.size == stat.size && written.crc == stat.crc ? Outcome::matches
                                                                            : Outcome::differs;
}

bool FastPath::copy(const StoredBytes& stored, std::uint64_t data, std::uint64_t size,
                    FileWriter& writer) {
    while (size > 0) {
        const std::size_t wanted = std::min<std::uint64_t>(size, FileWriter::PIECE_SIZE);
        // The bytes land directly in the writer's own buffer, so a stored entry needs no second
        // one. A short read is written as it came.
        const auto got = stored.read_at(data, {writer.piece(), wanted});
        if (!got || *got == 0) return false;
        if (!writer.write(*got)) return false;
        data += *got;
        size -= *got;
    }
    return true;
}

bool FastPath::inflate_whole(const StoredBytes& stored, std::uint64_t data, const zip_stat_t& stat,
                             FileWriter& writer) {
    const std::size_t in_size = stat.comp_size;
    const std::size_t out_size = stat.size;
    // At least one byte is asked for, because a capacity of 0 is not below a size of 0 and an
    // empty first entry would get a null buffer.
    unsigned char* in =
        at_least(whole_input_, whole_input_capacity_, std::max<std::size_t>(in_size, 1));
    unsigned char* out =
        at_least(whole_output_, whole_output_capacity_, std::max<std::size_t>(out_size, 1));
    if (!read_exactly(stored, data, {in, in_size})) return false;
    std::size_t used = 0;
    std::size_t made = 0;
    const auto result =
        libdeflate_deflate_decompress_ex(whole_, in, in_size, out, out_size, &used, &made);
    if (result == LIBDEFLATE_INSUFFICIENT_SPACE) {
        // More than the entry declares: none of it is written.
        writer.refuse_past_declared_size();
        return false;
    }
    if (result != LIBDEFLATE_SUCCESS && result != LIBDEFLATE_SHORT_OUTPUT) return false;
    if (!writer.write({out, made})) return false;
    // Bytes left over after the stream make the entry differ. Contents shorter than declared pass
    // here, but write() then finds the size wrong.
    return result == LIBDEFLATE_SUCCESS && used == in_size;
}

bool FastPath::inflate_stream(const StoredBytes& stored, std::uint64_t data, std::uint64_t size,
                              FileWriter& writer) {
    z_stream* stream = fresh_stream();
    if (stream == nullptr) return false;
    std::uint64_t left = size;
    stream->next_out = writer.piece();
    stream->avail_out = FileWriter::PIECE_SIZE;
    for (;;) {
        if (stream->avail_in == 0 && left > 0) {
            const std::size_t wanted = std::min<std::uint64_t>(left, INFLATE_INPUT_SIZE);
            const auto got = stored.read_at(data, {input_.get(), wanted});
            if (!got || *got == 0) return false;
            data += *got;
            left -= *got;
            stream->next_in = input_.get();
            stream->avail_in = static_cast<uInt>(*got);
        }
        const int result = ::inflate(stream, Z_NO_FLUSH);
        // Z_BUF_ERROR only means that zlib could make no progress. It is harmless while more
        // stored data can be fetched; with none left the stream is cut short, and going on would
        // loop forever.
        const bool needs_input = result == Z_BUF_ERROR && stream->avail_in == 0 && left > 0;
        if (result != Z_OK && result != Z_STREAM_END && !needs_input) return false;
        // Output is written when the buffer is full or the stream ends, so input pieces and output
        // pieces need not line up.
        if (stream->avail_out == 0 || result == Z_STREAM_END) {
            if (!writer.write(FileWriter::PIECE_SIZE - stream->avail_out)) return false;
            stream->next_out = writer.piece();
            stream->avail_out = FileWriter::PIECE_SIZE;
        }
        if (result == Z_STREAM_END) break;
    }
    // The stream must end exactly where the entry's stored data does, with nothing unread in the
    // buffer or in the archive.
    return stream->avail_in == 0 && left == 0;
}

// The stream's own end marker is the only bound here, so the caller learns the data's length from
// the result. Size and CRC are left in the writer for the caller to compare.
std::optional<std::uint64_t> FastPath::inflate_to_end(const StoredBytes& stored, std::uint64_t data,
                                                      FileWriter& writer) {
    z_stream* stream = fresh_stream();
    if (stream == nullptr) return std::nullopt;
    stream->next_out = writer.piece();
    stream->avail_out = FileWriter::PIECE_SIZE;
    // What was handed to zlib (its own count is 32 bits wide on Windows).
    std::uint64_t fed = 0;
    for (;;) {
        if (stream->avail_in == 0) {
            // What follows the stream (its descriptor, the next entry) may be
            // read with it: only what the stream takes counts.
            const auto got = stored.read_at(data + fed, {input_.get(), INFLATE_INPUT_SIZE});
            if (!got || *got == 0) return std::nullopt;
            fed += *got;
            stream->next_in = input_.get();
            stream->avail_in = static_cast<uInt>(*got);
        }
        const int result = ::inflate(stream, Z_NO_FLUSH);
        // Z_BUF_ERROR is let through: the next round fetches more input, and a stream cut short
        // ends there, when the read gives nothing.
        if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) return std::nullopt;
        if (stream->avail_out == 0 || result == Z_STREAM_END) {
            if (!writer.write(FileWriter::PIECE_SIZE - stream->avail_out)) return std::nullopt;
            stream->next_out = writer.piece();
            stream->avail_out = FileWriter::PIECE_SIZE;
        }
        // Input read but not taken is subtracted: with 262144 bytes fed and 100 still unused, the
        // stream was 262044 bytes long.
        if (result == Z_STREAM_END) return fed - stream->avail_in;
    }
}

}  // namespace larkspur::game::extraction
