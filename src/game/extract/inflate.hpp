#pragma once

// The fast path: an entry stored or deflated, not encrypted, with its size and
// CRC known, whose stored bytes are read here at their offset and inflated,
// then checked against the size and CRC the archive gives. An entry whose data
// and contents both fit WHOLE_ENTRY_LIMIT is inflated whole by libdeflate,
// several times faster than zlib; a larger one streams through zlib in large
// pieces (libzip inflates from 8 KiB at a time, which makes zlib copy every
// byte it produces once more into its window).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <zip.h>
#include <zlib.h>

#include "game/extract/output.hpp"

struct libdeflate_decompressor;

namespace larkspur::game::extraction {

// The stored bytes of an archive, read at their offsets: the archive file,
// or a patch's pieces of it. Read from several threads at once.
class StoredBytes {
public:
    virtual ~StoredBytes() = default;
    // Up to bytes.size() bytes at `offset`: 0 past the end (or where nothing
    // is held), nothing when reading fails.
    virtual std::optional<std::size_t> read_at(std::uint64_t offset,
                                               std::span<unsigned char> bytes) const = 0;
    virtual std::uint64_t size() const = 0;
};

// Where an entry's stored data begins: after its local header, which must
// be there and whose data must lie within the archive; nothing otherwise
// (libzip then reads the entry and says what is wrong).
std::optional<std::uint64_t> data_offset(const StoredBytes& stored,
                                         std::uint64_t local_header_offset,
                                         std::uint64_t compressed_size);

bool is_plain(const zip_stat_t& stat);

class FastPath {
public:
    // Entries whose stored data and contents are no larger are inflated
    // whole: at most twice this much memory per thread.
    static constexpr std::uint64_t WHOLE_ENTRY_LIMIT = 4 * 1024 * 1024;

    FastPath();
    ~FastPath();
    FastPath(const FastPath&) = delete;
    FastPath& operator=(const FastPath&) = delete;

    enum class Outcome {
        matches,       // the declared size and CRC, from one whole stream
        differs,       // anything else: libzip is to read the entry and judge
        failed_write,  // the writer stopped: see its failure()
    };

    // The entry whose stored data begins at `data`; `writer` was begun on
    // the output file with the declared size.
    Outcome write(const StoredBytes& stored, std::uint64_t data, const zip_stat_t& stat,
                  FileWriter& writer);

    // An entry whose sizes come after its data: inflates the deflate stream
    // at `data` until it ends by itself. The stored bytes it took, or nothing
    // when reading failed, the data is no whole stream or the writer stopped.
    std::optional<std::uint64_t> inflate_to_end(const StoredBytes& stored, std::uint64_t data,
                                                FileWriter& writer);

private:
    // False when reading failed or the writer stopped.
    bool copy(const StoredBytes& stored, std::uint64_t data, std::uint64_t size,
              FileWriter& writer);
    // False when the data is not one complete deflate stream with nothing
    // after it, or the writer stopped.
    bool inflate_whole(const StoredBytes& stored, std::uint64_t data, const zip_stat_t& stat,
                       FileWriter& writer);
    bool inflate_stream(const StoredBytes& stored, std::uint64_t data, std::uint64_t size,
                        FileWriter& writer);
    // The raw deflate stream (ZIP entries carry no zlib header), reused from
    // entry to entry; null when zlib could not provide one.
    z_stream* fresh_stream();
    // A buffer of at least `size` bytes, kept for the next entry.
    static unsigned char* at_least(std::unique_ptr<unsigned char[]>& buffer, std::size_t& capacity,
                                   std::size_t size);

    std::unique_ptr<unsigned char[]> input_;
    z_stream stream_{};
    bool stream_ready_ = false;
    libdeflate_decompressor* whole_ = nullptr;
    std::unique_ptr<unsigned char[]> whole_input_;
    std::size_t whole_input_capacity_ = 0;
    std::unique_ptr<unsigned char[]> whole_output_;
    std::size_t whole_output_capacity_ = 0;
};

}  // namespace larkspur::game::extraction
