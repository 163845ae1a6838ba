/*
 * Builds ZIP archives in memory from entries whose declared CRC and size are written as given,
 * without a check against the data. The raw writer puts local headers and data in one string and
 * the central directory in another, then joins them and adds the end record. The functions that
 * make special archives only prepare entries for it. Data and checksum for long runs of zeros are
 * made piece by piece, so the run itself is not held in memory.
 */
#include "support/crafted_zip.hpp"

#include <fstream>
#include <stdexcept>

#include <zlib.h>

namespace larkspur::fixtures {
namespace {

constexpr std::uint16_t STORED = 0;
constexpr std::uint16_t DEFLATED = 8;
// The high byte 3 names Unix as the host, which tells readers to look for a file mode in the upper
// half of the external attributes.
constexpr std::uint16_t VERSION_MADE_ON_UNIX = (3 << 8) | 20;
constexpr std::uint16_t VERSION_NEEDED = 20;
constexpr std::uint16_t UTF8_NAME = 1 << 11;
constexpr std::size_t ZERO_PIECE = 1 << 20;

// ZIP numbers are little-endian, whatever the host's order. Bits above the lowest 16 are dropped.
void put16(std::string& out, std::uint32_t value) {
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>((value >> 8) & 0xFF);
}

// The low half goes first: 0x04034B50 becomes the bytes 50 4B 03 04, which begin with "PK".
void put32(std::string& out, std::uint32_t value) {
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

// What the local and the central header share, from the version needed on.
void common_fields(std::string& out, const RawEntry& entry) {
    put16(out, VERSION_NEEDED);
    put16(out, entry.utf8_name ? UTF8_NAME : 0);
    put16(out, entry.deflated ? DEFLATED : STORED);
    put16(out, 0);     // time
    put16(out, 0x21);  // date: 1980-01-01
    // The CRC and the uncompressed size come from the entry and may be false, while the compressed
    // size is measured from `stored`, so readers can still find where the data ends.
    put32(out, entry.crc);
    put32(out, static_cast<std::uint32_t>(entry.stored.size()));
    put32(out, entry.size);
    put16(out, static_cast<std::uint32_t>(entry.name.size()));
    put16(out, 0);  // extra field
}

// Deflates `input` into `out` with `flush`.
void deflate_into(z_stream& stream, std::string& out, const std::string& input, int flush) {
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream.avail_in = static_cast<uInt>(input.size());
    char buffer[64 * 1024];
    // A completely filled buffer may mean that more output is waiting, so deflate runs until it
    // leaves room. Z_BUF_ERROR only says that no progress was possible and is let through.
    do {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        if (deflate(&stream, flush) == Z_STREAM_ERROR) throw std::runtime_error("deflate");
        out.append(buffer, sizeof buffer - stream.avail_out);
    } while (stream.avail_out == 0);
}

}  // namespace

RawEntry stored_file(std::string name, std::string content, bool utf8_name) {
    const auto crc = static_cast<std::uint32_t>(crc32(
        0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));
    // The CRC and size must be taken before `content` is moved into the entry below.
    const auto size = static_cast<std::uint32_t>(content.size());
    return RawEntry{.name = std::move(name),
                    .stored = std::move(content),
                    .crc = crc,
                    .size = size,
                    .utf8_name = utf8_name};
}

std::string raw_zip(const std::vector<RawEntry>& entries) {
    std::string archive;
    std::string directory;
    for (const auto& entry : entries) {
        // Taken before the header is appended, since the central directory must point to the start
        // of the local header.
        const auto offset = static_cast<std::uint32_t>(archive.size());
        put32(archive, 0x04034B50);
        common_fields(archive, entry);
        archive += entry.name;
        archive += entry.stored;

        put32(directory, 0x02014B50);
        put16(directory, VERSION_MADE_ON_UNIX);
        common_fields(directory, entry);
        put16(directory, 0);  // comment
        put16(directory, 0);  // disk
        put16(directory, 0);  // internal attributes
        // The file mode sits in the upper 16 bits: octal 0100644, which is 0x81A4, becomes
        // 0x81A40000.
        put32(directory, entry.unix_mode << 16);
        put32(directory, offset);
        directory += entry.name;
    }
    // Measured before the directory is appended, so it marks where the directory begins.
    const auto directory_offset = static_cast<std::uint32_t>(archive.size());
    archive += directory;
    put32(archive, 0x06054B50);
    put16(archive, 0);
    put16(archive, 0);
    // The count is written twice, for this disk and for the whole archive. Each field has 16 bits,
    // so it can hold at most 65535 entries.
    put16(archive, static_cast<std::uint32_t>(entries.size()));
    put16(archive, static_cast<std::uint32_t>(entries.size()));
    put32(archive, static_cast<std::uint32_t>(directory.size()));
    put32(archive, directory_offset);
    put16(archive, 0);
    return archive;
}

std::string deflated_zeros(std::uint64_t count) {
    z_stream stream{};
    // Negative window bits give a raw deflate stream without zlib's header and checksum, the form
    // ZIP entries hold.
    if (deflateInit2(&stream, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    const std::string zeros(ZERO_PIECE, '\0');
    std::string out;
    // After a full flush the compressor starts afresh: from the second whole
    // piece of zeros on, every one comes out as the same bytes.
    std::string repeated;
    for (std::uint64_t piece = 0; piece < count / ZERO_PIECE; ++piece) {
        // For five whole pieces, pieces 0 and 1 are compressed and the bytes of piece 1 are copied
        // for pieces 2, 3 and 4.
        if (piece >= 2) {
            out += repeated;
            continue;
        }
        const auto before = out.size();
        deflate_into(stream, out, zeros, Z_FULL_FLUSH);
        repeated = out.substr(before);
    }
    // Runs even when no zeros remain, because Z_FINISH writes the final block that ends the
    // stream. The compressor has not seen the copied pieces, which does no harm as the full flush
    // left it with no references to earlier data.
    deflate_into(stream, out, zeros.substr(0, count % ZERO_PIECE), Z_FINISH);
    deflateEnd(&stream);
    return out;
}

std::uint32_t crc_of_zeros(std::uint64_t count) {
    const std::string zeros(ZERO_PIECE, '\0');
    const auto piece_crc = crc32_z(0, reinterpret_cast<const Bytef*>(zeros.data()), zeros.size());
    uLong crc = crc32_z(0, nullptr, 0);
    // Combining appends a piece's CRC without reading its zeros again. For 2.5 pieces this runs
    // twice, and the remaining half piece is hashed directly below.
    for (; count >= ZERO_PIECE; count -= ZERO_PIECE)
        crc = crc32_combine(crc, piece_crc, ZERO_PIECE);
    crc =
        crc32_z(crc, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<std::size_t>(count));
    return static_cast<std::uint32_t>(crc);
}

std::string lying_size_archive(std::uint32_t declared, std::uint64_t inflated) {
    return raw_zip({{.name = "payload.bin",
                     .stored = deflated_zeros(inflated),
                     .deflated = true,
                     .crc = crc_of_zeros(inflated),
                     .size = declared}});
}

std::string deep_names_archive(int entries, std::size_t name_length, std::size_t last_name_length) {
    const auto crc = static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>("x"), 1));
    // Since "d/" adds two characters at a time, the name comes out at `length` or one short of it:
    // "7" with length 9 gives "7/d/d/d/f", and with length 8 gives "7/d/d/f", 7 characters. A very
    // small length still yields "7/f".
    const auto deep_name = [](const std::string& first, std::size_t length) {
        std::string name = first + "/";
        while (name.size() + 2 < length)
            name += "d/";
        return name + "f";
    };
    std::vector<RawEntry> files;
    for (int i = 0; i < entries; ++i) {
        files.push_back({.name = deep_name(std::to_string(i), name_length),
                         .stored = "x",
                         .crc = crc,
                         .size = 1});
    }
    files.push_back(
        {.name = deep_name("last", last_name_length), .stored = "x", .crc = crc, .size = 1});
    return raw_zip(files);
}

void write_archive(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A failed open leaves the stream in a failed state as well, so this one check covers both
    // opening and writing.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace larkspur::fixtures
