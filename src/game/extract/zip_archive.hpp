#pragma once

// The archive as libzip opens and reads it: owners of its handles, opening
// the file, and the slow path that writes an entry as libzip decodes it.

#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <zip.h>

#include "game/extract/failure.hpp"
#include "game/extract/inflate.hpp"
#include "game/zip/format.hpp"
#include "platform/file.hpp"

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

// The archive file's bytes, read at their offsets from any thread.
class ArchiveFileBytes : public StoredBytes {
public:
    explicit ArchiveFileBytes(platform::InputFile file) : file_(std::move(file)) {}

    std::optional<std::size_t> read_at(std::uint64_t offset,
                                       std::span<unsigned char> bytes) const override;
    std::uint64_t size() const override { return file_.size(); }

private:
    platform::InputFile file_;
};

// Exactly `size` bytes of `stored` at `offset`, for the central directory's
// reading; nothing when they cannot all be read.
zip::ReadAt read_at_of(const StoredBytes& stored);

struct OpenArchive {
    // The archive's stdio buffer; declared first so that it outlives the
    // stream, which the archive closes.
    std::unique_ptr<char[]> read_buffer;
    ArchiveHandle archive;
    // The same file, for the fast path's reads and the central directory's.
    std::optional<ArchiveFileBytes> bytes;
};

// Opens the file (the system's text on failure) behind a read buffer of
// 8192 bytes and reads it as a ZIP archive (libzip's text on failure).
std::expected<OpenArchive, UnpackFailure> open_archive(const std::filesystem::path& path);

// libzip's last error on `archive` or `entry`, with its text: the system's
// when libzip could not read, seek, open or allocate, the archive's otherwise.
UnpackFailure libzip_failure(zip_t* archive);
UnpackFailure libzip_failure(zip_file_t* entry);

// Writes an entry opened for its contents as libzip decodes and checks them
// (compression methods of every kind, CRC) through `writer`, which was begun
// on the output file. Fails with libzip's failure; failed_write when the
// writer stopped (see its failure()).
enum class Decoded { complete, failed_write };
std::expected<Decoded, UnpackFailure> write_decoded(zip_file_t* entry, FileWriter& writer);

}  // namespace larkspur::game::extraction
