#pragma once

// The archive as libzip opens and reads it: owners of its handles, opening
// the file, and the slow path that writes an entry as libzip decodes it.

#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include <zip.h>

namespace larkspur::game::extraction {

class FileWriter;

// A read-only archive has nothing to write back: discarding it is closing it.
struct ArchiveDiscarder {
    void operator()(zip_t* archive) const noexcept { zip_discard(archive); }
};
struct EntryCloser {
    void operator()(zip_file_t* entry) const noexcept { zip_fclose(entry); }
};
using ArchiveHandle = std::unique_ptr<zip_t, ArchiveDiscarder>;
using EntryHandle = std::unique_ptr<zip_file_t, EntryCloser>;

struct OpenArchive {
    // The archive's stdio buffer; declared first so that it outlives the
    // stream, which the archive closes.
    std::unique_ptr<char[]> read_buffer;
    ArchiveHandle archive;
};

// Opens the file (the system's text on failure) behind a read buffer of
// 8192 bytes and reads it as a ZIP archive (libzip's text on failure).
std::expected<OpenArchive, std::string> open_archive(const std::filesystem::path& path);

// Writes an entry opened for its contents as libzip decodes and checks them
// (compression methods of every kind, CRC) through `writer`, which was begun
// on the output file. Fails with libzip's text or the writer's failure.
enum class Decoded { complete, failed_write };
std::expected<Decoded, std::string> write_decoded(zip_file_t* entry, FileWriter& writer);

}  // namespace larkspur::game::extraction
