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

class ZipError {
public:
    ZipError() noexcept { zip_error_init(&error_); }
    ~ZipError() { zip_error_fini(&error_); }
    ZipError(const ZipError&) = delete;
    ZipError& operator=(const ZipError&) = delete;

    zip_error_t* get() noexcept { return &error_; }
    std::string text() { return zip_error_strerror(&error_); }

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
    return [&stored](std::uint64_t offset, std::uint64_t size) -> std::optional<std::string> {
        if (offset > stored.size() || size > stored.size() - offset) return std::nullopt;
        std::string bytes(size, '\0');
        auto* into = reinterpret_cast<unsigned char*>(bytes.data());
        for (std::uint64_t done = 0; done < size;) {
            const auto got = stored.read_at(offset + done, {into + done, size - done});
            if (!got || *got == 0) return std::nullopt;
            done += *got;
        }
        return bytes;
    };
}

std::expected<OpenArchive, std::string> open_archive(const std::filesystem::path& path) {
    OpenArchive opened;
    auto bytes = platform::InputFile::open(path);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    opened.bytes.emplace(std::move(*bytes));
    auto opened_file = platform::open_for_reading(path);
    if (!opened_file) return std::unexpected(std::move(opened_file.error()));
    std::unique_ptr<std::FILE, FileCloser> file(*opened_file);
    opened.read_buffer = std::make_unique_for_overwrite<char[]>(ARCHIVE_READ_BUFFER_SIZE);
    // Cannot fail: a valid mode and buffer, set before the first read.
    std::setvbuf(file.get(), opened.read_buffer.get(), _IOFBF, ARCHIVE_READ_BUFFER_SIZE);

    ZipError error;
    std::unique_ptr<zip_source_t, SourceFreer> source(
        zip_source_filep_create(file.get(), 0, -1, error.get()));
    if (!source) return std::unexpected(error.text());
    (void)file.release();  // the source closes the stream from now on

    opened.archive.reset(zip_open_from_source(source.get(), ZIP_RDONLY, error.get()));
    if (!opened.archive) return std::unexpected(error.text());
    (void)source.release();  // the archive frees the source from now on
    return opened;
}

std::expected<Decoded, std::string> write_decoded(zip_file_t* entry, FileWriter& writer) {
    for (;;) {
        const zip_int64_t got = zip_fread(entry, writer.piece(), FileWriter::PIECE_SIZE);
        if (got < 0) return std::unexpected(zip_file_strerror(entry));
        if (got == 0) return Decoded::complete;
        if (!writer.write(static_cast<std::size_t>(got))) return Decoded::failed_write;
    }
}

}  // namespace larkspur::game::extraction
