/*
 * Opens archive files through libzip and sorts its errors into faults of the system and of the
 * archive. open_archive opens the path twice, once for reads at offsets and once as the stdio
 * stream that libzip reads; ownership of the stream passes to the source, then to the archive.
 * write_decoded copies an opened entry piece by piece into a FileWriter, and read_at_of serves
 * exact ranges of stored bytes.
 */
#include "game/extract/zip_archive.hpp"

#include "game/extract/output.hpp"
#include "platform/file.hpp"

namespace larkspur::game::extraction {
namespace {

// The archive file is read through a stdio buffer of this size.
constexpr std::size_t ARCHIVE_READ_BUFFER_SIZE = 8192;

struct FileCloser {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
struct SourceFreer {
    void operator()(zip_source_t* source) const noexcept { zip_source_free(source); }
};

// What libzip could not do for want of the system rather than because of
// the archive's bytes.
bool is_system_error(int code) {
    switch (code) {
        case ZIP_ER_OPEN:
        case ZIP_ER_READ:
        case ZIP_ER_SEEK:
        case ZIP_ER_MEMORY:
        case ZIP_ER_CLOSE:
        case ZIP_ER_TELL:
            return true;
        default:
            return false;
    }
}

UnpackFailure failure_of(zip_error_t* error) {
    return {is_system_error(zip_error_code_zip(error)) ? UnpackFailure::Fault::system
                                                       : UnpackFailure::Fault::source,
            zip_error_strerror(error)};
}

// Not copyable, because zip_error_fini frees text that the error may hold and two copies would
// free it twice.
class ZipError {
public:
    ZipError() noexcept { zip_error_init(&error_); }
    ~ZipError() { zip_error_fini(&error_); }
    ZipError(const ZipError&) = delete;
    ZipError& operator=(const ZipError&) = delete;

    zip_error_t* get() noexcept { return &error_; }
    UnpackFailure failure() { return failure_of(&error_); }

private:
    zip_error_t error_;
};

}  // namespace

std::optional<std::size_t> ArchiveFileBytes::read_at(std::uint64_t offset,
                                                     std::span<unsigned char> bytes) const {
    auto got = file_.read_at(offset, bytes);
    if (!got) return std::nullopt;
    return *got;
}

zip::ReadAt read_at_of(const StoredBytes& stored) {
    // Holds a reference: `stored` must outlive the returned function.
    return [&stored](std::uint64_t offset, std::uint64_t size) -> std::optional<std::string> {
        // Subtracting avoids the overflow that offset + size could have. With 100 bytes stored,
        // offset 90 and size 20 fail, as 20 > 10. Checking first also keeps the allocation below
        // within the archive's size.
        if (offset > stored.size() || size > stored.size() - offset) return std::nullopt;
        std::string bytes(size, '\0');
        auto* into = reinterpret_cast<unsigned char*>(bytes.data());
        for (std::uint64_t done = 0; done < size;) {
            const auto got = stored.read_at(offset + done, {into + done, size - done});
            // A read may return less than asked, but 0 would repeat forever.
            if (!got || *got == 0) return std::nullopt;
            done += *got;
        }
        return bytes;
    };
}

UnpackFailure libzip_failure(zip_t* archive) {
    return failure_of(zip_get_error(archive));
}

UnpackFailure libzip_failure(zip_file_t* entry) {
    return failure_of(zip_file_get_error(entry));
}

std::expected<OpenArchive, UnpackFailure> open_archive(const std::filesystem::path& path) {
    // Declared before the stream and the source, so that on an early return they close while the
    // read buffer still exists.
    OpenArchive opened;
    auto bytes = platform::InputFile::open(path);
    if (!bytes) return system_fault(std::move(bytes.error()));
    opened.bytes.emplace(std::move(*bytes));
    auto opened_file = platform::open_for_reading(path);
    if (!opened_file) return system_fault(std::move(opened_file.error()));
    std::unique_ptr<std::FILE, FileCloser> file(*opened_file);
    opened.read_buffer = std::make_unique_for_overwrite<char[]>(ARCHIVE_READ_BUFFER_SIZE);
    // Cannot fail: a valid mode and buffer, set before the first read.
    std::setvbuf(file.get(), opened.read_buffer.get(), _IOFBF, ARCHIVE_READ_BUFFER_SIZE);

    ZipError error;
    std::unique_ptr<zip_source_t, SourceFreer> source(
        zip_source_filep_create(file.get(), 0, -1, error.get()));
    if (!source) return std::unexpected(error.failure());
    (void)file.release();  // the source closes the stream from now on

    // On failure libzip leaves the source with the caller, so `source` frees it, which closes the
    // stream.
    opened.archive.reset(zip_open_from_source(source.get(), ZIP_RDONLY, error.get()));
    if (!opened.archive) return std::unexpected(error.failure());
    (void)source.release();  // the archive frees the source from now on
    return opened;
}

std::expected<Decoded, UnpackFailure> write_decoded(zip_file_t* entry, FileWriter& writer) {
    for (;;) {
        // libzip decodes straight into the writer's own buffer, so write() below needs only the
        // count.
        const zip_int64_t got = zip_fread(entry, writer.piece(), FileWriter::PIECE_SIZE);
        if (got < 0) return std::unexpected(libzip_failure(entry));
        // Only a read of 0 ends the entry well: a CRC mismatch arrives as a negative result, after
        // data may already have been written.
        if (got == 0) return Decoded::complete;
        if (!writer.write(static_cast<std::size_t>(got))) return Decoded::failed_write;
    }
}

}  // namespace larkspur::game::extraction
