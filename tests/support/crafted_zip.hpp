#pragma once

// ZIP archives that no honest tool makes, written byte by byte: entries whose
// headers say one thing and whose data is another, for the tests and the fuzz
// corpus of the extraction.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace larkspur::fixtures {

struct RawEntry {
    std::string name;
    std::string stored;  // the bytes as stored: deflated when `deflated`
    bool deflated = false;
    // What the headers declare, whatever `stored` holds.
    std::uint32_t crc = 0;
    std::uint32_t size = 0;
    std::uint32_t unix_mode = 0100644;
    // The name is UTF-8 (flag bit 11); otherwise readers take it as CP437.
    bool utf8_name = false;
};

// A file stored as it is, with its true size and CRC.
RawEntry stored_file(std::string name, std::string content, bool utf8_name = false);

// The bytes of an archive of `entries`, in order.
std::string raw_zip(const std::vector<RawEntry>& entries);

// A raw deflate stream of `count` zero bytes, made of repeated pieces so that
// a stream of gigabytes costs only its own few megabytes to make.
std::string deflated_zeros(std::uint64_t count);

// The CRC-32 of `count` zero bytes.
std::uint32_t crc_of_zeros(std::uint64_t count);

// One entry "payload.bin" that declares `declared` bytes (and the CRC of all
// it holds) but inflates to `inflated` zero bytes.
std::string lying_size_archive(std::uint32_t declared, std::uint64_t inflated);

// `entries` files, each named by its number and then "d/" repeated to a name
// of about `name_length` characters, so that none shares a folder with
// another; then one more whose name is `last_name_length` characters long.
std::string deep_names_archive(int entries, std::size_t name_length, std::size_t last_name_length);

// Writes `bytes` to `path`.
void write_archive(const std::filesystem::path& path, const std::string& bytes);

}  // namespace larkspur::fixtures
