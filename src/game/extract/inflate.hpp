#pragma once

// The fast path: an entry stored or deflated, not encrypted, with its size and
// CRC known, whose stored bytes are read here and inflated in large pieces,
// then checked against the size and CRC the archive gives. (libzip inflates
// from 8 KiB at a time, which makes zlib copy every byte it produces once more
// into its window and follow more matches through the window.)

#include <memory>

#include <zip.h>
#include <zlib.h>

#include "game/extract/output.hpp"

namespace larkspur::game::extraction {

bool is_plain(const zip_stat_t& stat);

class FastPath {
public:
    FastPath();
    ~FastPath();
    FastPath(const FastPath&) = delete;
    FastPath& operator=(const FastPath&) = delete;

    enum class Outcome {
        matches,       // the declared size and CRC, from one whole stream
        differs,       // anything else: libzip is to read the entry and judge
        failed_write,  // the writer stopped: see its failure()
    };

    // `stored` was opened for its stored bytes (ZIP_FL_COMPRESSED); `writer`
    // was begun on the output file with the declared size.
    Outcome write(zip_file_t* stored, const zip_stat_t& stat, FileWriter& writer);

private:
    // False when reading failed or the writer stopped.
    bool copy(zip_file_t* stored, FileWriter& writer);
    // False when the data is not one complete deflate stream with nothing
    // after it, or the writer stopped.
    bool inflate(zip_file_t* stored, FileWriter& writer);
    // The raw deflate stream (ZIP entries carry no zlib header), reused from
    // entry to entry; null when zlib could not provide one.
    z_stream* fresh_stream();

    std::unique_ptr<unsigned char[]> input_;
    z_stream stream_{};
    bool stream_ready_ = false;
};

}  // namespace larkspur::game::extraction
