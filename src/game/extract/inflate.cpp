#include "game/extract/inflate.hpp"

namespace larkspur::game::extraction {
namespace {

// Deflated data is handed to zlib in pieces of this size.
constexpr std::size_t INFLATE_INPUT_SIZE = 256 * 1024;

}  // namespace

bool is_plain(const zip_stat_t& stat) {
    constexpr zip_uint64_t NEEDED =
        ZIP_STAT_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
    return (stat.valid & NEEDED) == NEEDED &&
           (stat.comp_method == ZIP_CM_STORE || stat.comp_method == ZIP_CM_DEFLATE) &&
           stat.encryption_method == ZIP_EM_NONE;
}

FastPath::FastPath() : input_(std::make_unique_for_overwrite<unsigned char[]>(INFLATE_INPUT_SIZE)) {
    stream_ready_ = inflateInit2(&stream_, -MAX_WBITS) == Z_OK;
}

FastPath::~FastPath() {
    if (stream_ready_) inflateEnd(&stream_);
}

z_stream* FastPath::fresh_stream() {
    return stream_ready_ && inflateReset(&stream_) == Z_OK ? &stream_ : nullptr;
}

FastPath::Outcome FastPath::write(zip_file_t* stored, const zip_stat_t& stat, FileWriter& writer) {
    const bool complete =
        stat.comp_method == ZIP_CM_STORE ? copy(stored, writer) : inflate(stored, writer);
    const auto& written = writer.written();
    if (written.stopped()) return Outcome::failed_write;
    return complete && written.size == stat.size && written.crc == stat.crc ? Outcome::matches
                                                                            : Outcome::differs;
}

bool FastPath::copy(zip_file_t* stored, FileWriter& writer) {
    for (;;) {
        const zip_int64_t got = zip_fread(stored, writer.piece(), FileWriter::PIECE_SIZE);
        if (got <= 0) return got == 0;
        if (!writer.write(static_cast<std::size_t>(got))) return false;
    }
}

bool FastPath::inflate(zip_file_t* stored, FileWriter& writer) {
    z_stream* stream = fresh_stream();
    if (stream == nullptr) return false;
    bool input_ended = false;
    stream->next_out = writer.piece();
    stream->avail_out = FileWriter::PIECE_SIZE;
    for (;;) {
        if (stream->avail_in == 0 && !input_ended) {
            const zip_int64_t got = zip_fread(stored, input_.get(), INFLATE_INPUT_SIZE);
            if (got < 0) return false;
            input_ended = got == 0;
            stream->next_in = input_.get();
            stream->avail_in = static_cast<uInt>(got);
        }
        const int result = ::inflate(stream, Z_NO_FLUSH);
        const bool needs_input = result == Z_BUF_ERROR && stream->avail_in == 0 && !input_ended;
        if (result != Z_OK && result != Z_STREAM_END && !needs_input) return false;
        if (stream->avail_out == 0 || result == Z_STREAM_END) {
            if (!writer.write(FileWriter::PIECE_SIZE - stream->avail_out)) return false;
            stream->next_out = writer.piece();
            stream->avail_out = FileWriter::PIECE_SIZE;
        }
        if (result == Z_STREAM_END) break;
    }
    return stream->avail_in == 0 &&
           (input_ended || zip_fread(stored, input_.get(), INFLATE_INPUT_SIZE) == 0);
}

}  // namespace larkspur::game::extraction
