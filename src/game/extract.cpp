#include "game/extract.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include "platform/shutdown.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace larkspur::game {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view UNSAFE_PATH_MESSAGE = "unsafe path in archive: ";

// Progress goes out for the first entry, every this many after it, and the last.
constexpr std::uint64_t PROGRESS_INTERVAL = 25;

// The archive file is read through a stdio buffer of this size.
constexpr std::size_t ARCHIVE_READ_BUFFER_SIZE = 8192;
// Entry contents are written in pieces of this size: few calls into libzip
// and the kernel per entry, yet small enough to be still in the CPU's cache
// when the kernel copies them into the file.
constexpr std::size_t PIECE_SIZE = 256 * 1024;
// Deflated data is handed to zlib in pieces of this size. (libzip inflates
// from 8 KiB at a time, which makes zlib copy every byte it produces once
// more into its window and follow more matches through the window.)
constexpr std::size_t INFLATE_INPUT_SIZE = 256 * 1024;

// Unix modes sit in the upper half of the external attributes of entries made on Unix.
constexpr unsigned UNIX_MODE_SHIFT = 16;
constexpr std::uint32_t UNIX_FILE_TYPE_MASK = 0xF000;
constexpr std::uint32_t UNIX_SYMLINK_TYPE = 0xA000;
constexpr std::uint32_t UNIX_ANY_EXECUTE = 0111;

constexpr mode_t FOLDER_MODE = 0777;
constexpr mode_t PLAIN_FILE_MODE = 0666;
constexpr mode_t EXECUTABLE_FILE_MODE = 0777;

std::string system_text(int error) {
    return std::generic_category().message(error);
}

// ---- RAII owners of the C handles -------------------------------------------------------------

struct FileCloser {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
struct SourceFreer {
    void operator()(zip_source_t* source) const noexcept { zip_source_free(source); }
};
// A read-only archive has nothing to write back: discarding it is closing it.
struct ArchiveDiscarder {
    void operator()(zip_t* archive) const noexcept { zip_discard(archive); }
};
struct EntryCloser {
    void operator()(zip_file_t* entry) const noexcept { zip_fclose(entry); }
};

using ArchiveHandle = std::unique_ptr<zip_t, ArchiveDiscarder>;
using EntryHandle = std::unique_ptr<zip_file_t, EntryCloser>;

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

class UniqueFd {
public:
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&&) = delete;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }

    // Closes now and returns close's errno value, 0 on success: for a file
    // just written, a failed close can mean data that never arrived.
    int close() noexcept {
        const int result = ::close(std::exchange(fd_, -1));
        return result == 0 ? 0 : errno;
    }

private:
    int fd_;
};

// A zlib stream for raw deflate data (ZIP entries carry no zlib header),
// reused from entry to entry.
class RawInflater {
public:
    RawInflater() noexcept { ready_ = inflateInit2(&stream_, -MAX_WBITS) == Z_OK; }
    ~RawInflater() {
        if (ready_) inflateEnd(&stream_);
    }
    RawInflater(const RawInflater&) = delete;
    RawInflater& operator=(const RawInflater&) = delete;

    bool ready() const noexcept { return ready_; }
    // The stream, ready for a new entry; null if zlib could not provide one.
    z_stream* fresh() noexcept {
        return ready_ && inflateReset(&stream_) == Z_OK ? &stream_ : nullptr;
    }

private:
    z_stream stream_{};
    bool ready_ = false;
};

// ---- Names as stored ------------------------------------------------------------------------

// libzip hands out every entry name with its NUL bytes turned into spaces, even
// when asked for the raw bytes, so a NUL in a stored name cannot be seen
// through it. For the few names that contain a space, the central directory is
// read again here to find the names that really hold a NUL.

constexpr std::string_view END_RECORD_SIGNATURE{"PK\x05\x06", 4};
constexpr std::string_view ZIP64_LOCATOR_SIGNATURE{"PK\x06\x07", 4};
constexpr std::string_view ZIP64_END_RECORD_SIGNATURE{"PK\x06\x06", 4};
constexpr std::string_view CENTRAL_HEADER_SIGNATURE{"PK\x01\x02", 4};
constexpr std::size_t END_RECORD_SIZE = 22;
constexpr std::size_t MAX_ARCHIVE_COMMENT_SIZE = 0xFFFF;
constexpr std::size_t ZIP64_LOCATOR_SIZE = 20;
constexpr std::size_t ZIP64_END_RECORD_SIZE = 56;
constexpr std::size_t CENTRAL_HEADER_SIZE = 46;
constexpr std::uint64_t ZIP64_MARK_16 = 0xFFFF;
constexpr std::uint64_t ZIP64_MARK_32 = 0xFFFFFFFF;

using NamesWithNul = std::unordered_map<std::uint64_t, std::string>;

std::uint64_t little_endian(std::string_view bytes, std::size_t at, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = width; i-- > 0;) {
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    }
    return value;
}

std::optional<std::string> read_at(int fd, std::uint64_t offset, std::uint64_t size) {
    std::string bytes(size, '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t got = ::pread(fd, bytes.data() + done, bytes.size() - done,
                                    static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;
        done += static_cast<std::size_t>(got);
    }
    return bytes;
}

struct DirectoryLocation {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint64_t entries = 0;
};

// The central directory named by the end record at `end_offset`, following
// the ZIP64 locator in front of it where the record's fields overflowed.
std::optional<DirectoryLocation> locate_directory(int fd, std::string_view end_record,
                                                  std::uint64_t end_offset) {
    const DirectoryLocation location{little_endian(end_record, 16, 4),
                                     little_endian(end_record, 12, 4),
                                     little_endian(end_record, 10, 2)};
    if (location.entries != ZIP64_MARK_16 && location.size != ZIP64_MARK_32 &&
        location.offset != ZIP64_MARK_32) {
        return location;
    }
    if (end_offset < ZIP64_LOCATOR_SIZE) return std::nullopt;
    const auto locator = read_at(fd, end_offset - ZIP64_LOCATOR_SIZE, ZIP64_LOCATOR_SIZE);
    if (!locator || !locator->starts_with(ZIP64_LOCATOR_SIGNATURE)) return std::nullopt;
    const auto record = read_at(fd, little_endian(*locator, 8, 8), ZIP64_END_RECORD_SIZE);
    if (!record || !record->starts_with(ZIP64_END_RECORD_SIGNATURE)) return std::nullopt;
    return DirectoryLocation{little_endian(*record, 48, 8), little_endian(*record, 40, 8),
                             little_endian(*record, 32, 8)};
}

// Empty when `directory` is not a sequence of exactly `entries` central headers.
std::optional<NamesWithNul> names_with_nul_in(std::string_view directory, std::uint64_t entries) {
    NamesWithNul found;
    std::size_t at = 0;
    for (std::uint64_t index = 0; index < entries; ++index) {
        const std::string_view rest = directory.substr(at);
        if (rest.size() < CENTRAL_HEADER_SIZE || !rest.starts_with(CENTRAL_HEADER_SIGNATURE)) {
            return std::nullopt;
        }
        const std::size_t name_size = little_endian(rest, 28, 2);
        const std::size_t record_size = CENTRAL_HEADER_SIZE + name_size +
                                        little_endian(rest, 30, 2) + little_endian(rest, 32, 2);
        if (rest.size() < record_size) return std::nullopt;
        const std::string_view name = rest.substr(CENTRAL_HEADER_SIZE, name_size);
        if (name.find('\0') != std::string_view::npos) found.emplace(index, name);
        at += record_size;
    }
    return found;
}

// The stored names with a NUL byte, by entry index; empty when the central
// directory of `entries` entries cannot be found the plain way.
std::optional<NamesWithNul> read_names_with_nul(const fs::path& archive, std::uint64_t entries) {
    const UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0) return std::nullopt;
    const auto file_size = static_cast<std::uint64_t>(info.st_size);
    const std::uint64_t tail_size =
        std::min<std::uint64_t>(file_size, END_RECORD_SIZE + MAX_ARCHIVE_COMMENT_SIZE);
    const std::uint64_t tail_offset = file_size - tail_size;
    const auto tail = read_at(fd.get(), tail_offset, tail_size);
    if (!tail) return std::nullopt;

    // From the back: the archive comment that follows the end record may
    // itself contain the signature.
    for (std::size_t at = tail->rfind(END_RECORD_SIGNATURE); at != std::string::npos;
         at = at == 0 ? std::string::npos : tail->rfind(END_RECORD_SIGNATURE, at - 1)) {
        if (tail->size() - at < END_RECORD_SIZE) continue;
        const auto location = locate_directory(
            fd.get(), std::string_view(*tail).substr(at, END_RECORD_SIZE), tail_offset + at);
        if (!location || location->entries != entries || location->offset > file_size ||
            location->size > file_size - location->offset) {
            continue;
        }
        const auto directory = read_at(fd.get(), location->offset, location->size);
        if (!directory) return std::nullopt;
        if (auto names = names_with_nul_in(*directory, entries)) return names;
    }
    return std::nullopt;
}

// ---- Opening the archive --------------------------------------------------------------------

struct OpenArchive {
    // The archive's stdio buffer; declared first so that it outlives the
    // stream, which the archive closes.
    std::unique_ptr<char[]> read_buffer;
    ArchiveHandle archive;
};

std::expected<OpenArchive, std::string> open_archive(const fs::path& path) {
    OpenArchive opened;
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rbe"));
    if (!file) return std::unexpected(system_text(errno));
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

// ---- Unpacking --------------------------------------------------------------------------------

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

// Unix permissions and file type, for entries made on Unix only.
std::optional<std::uint32_t> unix_mode(zip_uint8_t opsys, zip_uint32_t attributes) {
    if (opsys != ZIP_OPSYS_UNIX || attributes == 0) return std::nullopt;
    return attributes >> UNIX_MODE_SHIFT;
}

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
        return std::hash<std::string_view>{}(text);
    }
};

// Writes `size` bytes; returns 0 or the errno value of the failed write.
int write_all(int fd, const unsigned char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return 0;
}

// ---- CRC-32 ---------------------------------------------------------------------------------

// zlib's CRC-32 runs at a quarter of the speed at which this processor can
// fold the data with carry-less multiplication, and every byte unpacked goes
// through it: folding saves about a tenth of the time of a large release.
//
// Folding keeps 128-bit values congruent modulo the CRC polynomial P to the
// data so far. With bit-reflected data (bit i of a 16-byte block is the
// coefficient of x^(127 - i)), a block X = x^64 * H + L is moved T bits on by
// multiplying its halves with x^(64 + T - 1) and x^(T - 1) modulo P (the
// reflected carry-less product carries one extra factor x). The final 16
// bytes and any remainder go through zlib, which reduces them to the CRC.

#if defined(__x86_64__)

constexpr std::uint64_t CRC32_POLYNOMIAL = 0x1'04C1'1DB7;  // P, with its x^32 term

// x^n modulo P, bit-reflected into the upper half of 64 bits as the
// carry-less multiplication wants it.
constexpr std::uint64_t folding_constant(unsigned n) {
    std::uint64_t remainder = 1;
    for (unsigned i = 0; i < n; ++i) {
        remainder <<= 1;
        if ((remainder >> 32) != 0) remainder ^= CRC32_POLYNOMIAL;
    }
    std::uint64_t reflected = 0;
    for (unsigned degree = 0; degree < 32; ++degree) {
        if (((remainder >> degree) & 1) != 0) reflected |= std::uint64_t{1} << (63 - degree);
    }
    return reflected;
}

// x^32 modulo P is P without its top term; reflected, that is the
// polynomial as zlib writes it.
static_assert(folding_constant(32) == std::uint64_t{0xEDB88320} << 32);

__attribute__((target("pclmul,sse2"))) __m128i load_block(const unsigned char* data) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(data));
}

// `block` moved on by the distance `by` stands for.
__attribute__((target("pclmul,sse2"))) __m128i fold(__m128i block, __m128i by) {
    return _mm_xor_si128(_mm_clmulepi64_si128(block, by, 0x00),
                         _mm_clmulepi64_si128(block, by, 0x11));
}

__attribute__((target("pclmul,sse2"))) uLong crc32_folded(uLong crc, const unsigned char* data,
                                                          std::size_t size) {
    constexpr std::size_t BLOCK = 16;
    constexpr std::size_t LANES = 4;
    if (size < BLOCK * LANES) return crc32_z(crc, data, size);
    const auto constant = [](unsigned n) { return static_cast<long long>(folding_constant(n)); };
    const __m128i by_four_blocks = _mm_set_epi64x(constant(511), constant(575));
    const __m128i by_one_block = _mm_set_epi64x(constant(127), constant(191));

    // The running CRC is the complement of the register, which enters as the
    // first 32 bits of data.
    __m128i lanes[LANES];  // (std::array would drop the vector type's alignment attribute)
    for (std::size_t lane = 0; lane < LANES; ++lane)
        lanes[lane] = load_block(data + lane * BLOCK);
    lanes[0] = _mm_xor_si128(lanes[0], _mm_cvtsi32_si128(static_cast<int>(~crc & 0xFFFFFFFF)));
    data += BLOCK * LANES;
    size -= BLOCK * LANES;
    for (; size >= BLOCK * LANES; data += BLOCK * LANES, size -= BLOCK * LANES) {
        for (std::size_t lane = 0; lane < LANES; ++lane) {
            lanes[lane] =
                _mm_xor_si128(fold(lanes[lane], by_four_blocks), load_block(data + lane * BLOCK));
        }
    }
    __m128i folded = lanes[0];
    for (std::size_t lane = 1; lane < LANES; ++lane) {
        folded = _mm_xor_si128(fold(folded, by_one_block), lanes[lane]);
    }
    for (; size >= BLOCK; data += BLOCK, size -= BLOCK) {
        folded = _mm_xor_si128(fold(folded, by_one_block), load_block(data));
    }
    std::array<unsigned char, BLOCK> last{};
    _mm_storeu_si128(reinterpret_cast<__m128i*>(last.data()), folded);
    // The folded block stands for all data so far, the register included:
    // its CRC from an empty register (zlib's complement of 0xFFFFFFFF).
    return crc32_z(crc32_z(0xFFFFFFFF, last.data(), BLOCK), data, size);
}

#endif

// CRC-32 as zlib computes it, folded where the processor can.
class Crc32 {
public:
    Crc32() {
#if defined(__x86_64__)
        folds_ = __builtin_cpu_supports("pclmul");
#endif
    }

    uLong update(uLong crc, const unsigned char* data, std::size_t size) const {
#if defined(__x86_64__)
        if (folds_) return crc32_folded(crc, data, size);
#endif
        return crc32_z(crc, data, size);
    }

private:
    bool folds_ = false;
};

// Writes the contents of one file at a time, piece by piece, keeping their
// size and CRC.
class FileWriter {
public:
    struct Written {
        int error = 0;  // errno value of the first failed write
        uLong crc = 0;
        std::uint64_t size = 0;
    };

    explicit FileWriter(std::stop_token stop)
        : piece_(std::make_unique_for_overwrite<unsigned char[]>(PIECE_SIZE)),
          stop_(std::move(stop)) {}

    void begin(int fd) {
        fd_ = fd;
        written_ = {0, crc32_z(0, nullptr, 0), 0};
    }

    // The buffer of PIECE_SIZE bytes to fill next.
    unsigned char* piece() { return piece_.get(); }

    // Writes the first `size` bytes of piece(). False once a write has
    // failed: the rest of the file is of no use.
    bool write(std::size_t size) {
        // A large entry is given up between two pieces, not only after it.
        if (stop_.stop_requested()) {
            written_.error = ECANCELED;
            return false;
        }
        // The CRC goes first, while the piece is still in the CPU's cache.
        written_.crc = crc32_.update(written_.crc, piece_.get(), size);
        written_.size += size;
        written_.error = write_all(fd_, piece_.get(), size);
        return written_.error == 0;
    }

    const Written& written() const { return written_; }

private:
    std::unique_ptr<unsigned char[]> piece_;
    std::stop_token stop_;
    Crc32 crc32_;
    int fd_ = -1;
    Written written_;
};

// Stored or deflated, not encrypted, with the size and CRC known: an entry
// whose stored bytes the unpacker reads itself, inflating them in large
// pieces and checking them against the size and CRC.
bool is_plain(const zip_stat_t& stat) {
    constexpr zip_uint64_t NEEDED =
        ZIP_STAT_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
    return (stat.valid & NEEDED) == NEEDED &&
           (stat.comp_method == ZIP_CM_STORE || stat.comp_method == ZIP_CM_DEFLATE) &&
           stat.encryption_method == ZIP_EM_NONE;
}

// Unpacks the entries of one open archive into the folder `target_fd` refers
// to. Paths are handled relative to that folder and kept in reused buffers,
// so that an entry costs no allocation and no lookup of the target's own path.
class Unpacker {
public:
    Unpacker(zip_t* archive, const fs::path& archive_path, int target_fd, std::stop_token stop)
        : archive_(archive),
          archive_path_(archive_path),
          target_fd_(target_fd),
          inflate_input_(std::make_unique_for_overwrite<unsigned char[]>(INFLATE_INPUT_SIZE)),
          writer_(std::move(stop)) {}

    std::expected<void, std::string> unpack(std::uint64_t index, std::uint64_t count,
                                            Channel& progress) {
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive_, index, 0, &stat) != 0) {
            return std::unexpected(zip_strerror(archive_));
        }
        const bool plain = is_plain(stat);
        EntryHandle entry(zip_fopen_index(archive_, index, plain ? ZIP_FL_COMPRESSED : 0));
        if (!entry) return std::unexpected(zip_strerror(archive_));
        const char* raw_name = zip_get_name(archive_, index, ZIP_FL_ENC_RAW);
        if (raw_name == nullptr) return std::unexpected(zip_strerror(archive_));
        const std::string_view name = stored_name(index, raw_name);
        if (!is_safe_entry_name(name)) {
            return std::unexpected(std::string(UNSAFE_PATH_MESSAGE) + std::string(name));
        }
        path_.assign(name);
        std::ranges::replace(path_, '\\', '/');

        if (index % PROGRESS_INTERVAL == 0 || index == count - 1) {
            send(progress, ExtractProgress{index, count});
        }

        if (path_.ends_with('/')) return make_folders(path_);
        const std::size_t last_separator = path_.rfind('/');
        if (last_separator != std::string::npos) {
            auto made = make_folders(std::string_view(path_).substr(0, last_separator));
            if (!made) return made;
        }
        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(archive_, index, 0, &opsys, &attributes) != 0) {
            return std::unexpected(zip_strerror(archive_));
        }
        const auto mode = unix_mode(opsys, attributes);
        if (mode && (*mode & UNIX_FILE_TYPE_MASK) == UNIX_SYMLINK_TYPE) return {};
        // Stored times and permissions are not applied, with one exception for
        // this platform: a file that was executable on Unix stays executable,
        // so that the game program can be started.
        const bool executable = mode && (*mode & UNIX_ANY_EXECUTE) != 0;
        return write_file(index, stat, std::move(entry), plain,
                          executable ? EXECUTABLE_FILE_MODE : PLAIN_FILE_MODE);
    }

private:
    std::string_view stored_name(std::uint64_t index, const char* libzip_name) {
        const std::string_view name(libzip_name);
        if (name.find(' ') == std::string_view::npos) return name;
        if (!names_with_nul_) {
            names_with_nul_ = read_names_with_nul(archive_path_, zip_get_num_entries(archive_, 0))
                                  .value_or(NamesWithNul{});
        }
        const auto found = names_with_nul_->find(index);
        if (found == names_with_nul_->end()) return name;
        // Only a name that libzip reports as the same bytes with spaces for
        // NULs is the one read here.
        std::string as_libzip_reports = found->second;
        std::ranges::replace(as_libzip_reports, '\0', ' ');
        return as_libzip_reports == name ? std::string_view(found->second) : name;
    }

    // Makes `folder` (relative, '/'-separated) and every missing folder above
    // it. Folders made or found once are remembered: nothing the unpacking
    // writes later can turn them into anything else.
    std::expected<void, std::string> make_folders(std::string_view folder) {
        while (folder.ends_with('/'))
            folder.remove_suffix(1);
        if (folder.empty() || known_folders_.contains(folder)) return {};
        std::size_t end = 0;
        do {
            end = folder.find('/', end + 1);
            const std::string_view step = folder.substr(0, end);
            if (step.ends_with('/') || known_folders_.contains(step)) continue;
            folder_.assign(step);
            if (::mkdirat(target_fd_, folder_.c_str(), FOLDER_MODE) != 0) {
                const int error = errno;
                if (error != EEXIST) return std::unexpected(system_text(error));
                struct stat info {};
                if (::fstatat(target_fd_, folder_.c_str(), &info, 0) != 0) {
                    return std::unexpected(system_text(errno));
                }
                if (!S_ISDIR(info.st_mode)) return std::unexpected(system_text(ENOTDIR));
            }
            known_folders_.emplace(step);
        } while (end != std::string_view::npos);
        return {};
    }

    // `entry` was opened for its stored bytes when `plain`, else for its
    // contents as libzip decodes them.
    std::expected<void, std::string> write_file(std::uint64_t index, const zip_stat_t& stat,
                                                EntryHandle entry, bool plain, mode_t mode) {
        UniqueFd file(::openat(target_fd_, path_.empty() ? "." : path_.c_str(),
                               O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
        if (!file.valid()) return std::unexpected(system_text(errno));
        if (plain) {
            auto checked = write_checked(entry.get(), stat, file.get());
            if (!checked) return std::unexpected(std::move(checked.error()));
            if (*checked) return close_file(file);
            // Data that is not what the entry promises is read again by
            // libzip, which either accepts it or says what is wrong.
            if (::ftruncate(file.get(), 0) != 0 || ::lseek(file.get(), 0, SEEK_SET) != 0) {
                return std::unexpected(system_text(errno));
            }
            entry.reset(zip_fopen_index(archive_, index, 0));
            if (!entry) return std::unexpected(zip_strerror(archive_));
        }
        auto decoded = write_decoded(entry.get(), file.get());
        if (!decoded) return decoded;
        return close_file(file);
    }

    // Writes the stored bytes of a plain entry, inflated where deflated.
    // True when they match the stored size and CRC, false when not (the file
    // then holds whatever came out).
    std::expected<bool, std::string> write_checked(zip_file_t* stored, const zip_stat_t& stat,
                                                   int fd) {
        writer_.begin(fd);
        const bool complete =
            stat.comp_method == ZIP_CM_STORE ? copy_stored(stored) : inflate_stored(stored);
        const FileWriter::Written& written = writer_.written();
        if (written.error != 0) return std::unexpected(system_text(written.error));
        return complete && written.size == stat.size && written.crc == stat.crc;
    }

    // False when reading failed or a write did.
    bool copy_stored(zip_file_t* stored) {
        for (;;) {
            const zip_int64_t got = zip_fread(stored, writer_.piece(), PIECE_SIZE);
            if (got <= 0) return got == 0;
            if (!writer_.write(static_cast<std::size_t>(got))) return false;
        }
    }

    // False when the data is not one complete deflate stream with nothing
    // after it, or a write failed.
    bool inflate_stored(zip_file_t* stored) {
        z_stream* stream = inflater_.fresh();
        if (stream == nullptr) return false;
        bool input_ended = false;
        stream->next_out = writer_.piece();
        stream->avail_out = PIECE_SIZE;
        for (;;) {
            if (stream->avail_in == 0 && !input_ended) {
                const zip_int64_t got = zip_fread(stored, inflate_input_.get(), INFLATE_INPUT_SIZE);
                if (got < 0) return false;
                input_ended = got == 0;
                stream->next_in = inflate_input_.get();
                stream->avail_in = static_cast<uInt>(got);
            }
            const int result = ::inflate(stream, Z_NO_FLUSH);
            const bool needs_input = result == Z_BUF_ERROR && stream->avail_in == 0 && !input_ended;
            if (result != Z_OK && result != Z_STREAM_END && !needs_input) return false;
            if (stream->avail_out == 0 || result == Z_STREAM_END) {
                if (!writer_.write(PIECE_SIZE - stream->avail_out)) return false;
                stream->next_out = writer_.piece();
                stream->avail_out = PIECE_SIZE;
            }
            if (result == Z_STREAM_END) break;
        }
        return stream->avail_in == 0 &&
               (input_ended || zip_fread(stored, inflate_input_.get(), INFLATE_INPUT_SIZE) == 0);
    }

    // Writes the contents as libzip decodes and checks them.
    std::expected<void, std::string> write_decoded(zip_file_t* entry, int fd) {
        writer_.begin(fd);
        for (;;) {
            const zip_int64_t got = zip_fread(entry, writer_.piece(), PIECE_SIZE);
            if (got < 0) return std::unexpected(zip_file_strerror(entry));
            if (got == 0) return {};
            if (!writer_.write(static_cast<std::size_t>(got))) {
                return std::unexpected(system_text(writer_.written().error));
            }
        }
    }

    static std::expected<void, std::string> close_file(UniqueFd& file) {
        if (const int error = file.close(); error != 0) return std::unexpected(system_text(error));
        return {};
    }

    zip_t* archive_;
    const fs::path& archive_path_;
    int target_fd_;
    std::unique_ptr<unsigned char[]> inflate_input_;
    RawInflater inflater_;
    FileWriter writer_;
    std::string path_;    // the current entry's path below the target
    std::string folder_;  // a folder being made, NUL-terminated for the kernel
    std::unordered_set<std::string, StringHash, std::equal_to<>> known_folders_;
    std::optional<NamesWithNul> names_with_nul_;  // read on first need
};

std::expected<void, std::string> replace_with_empty_folder(const fs::path& target) {
    std::error_code error;
    if (fs::exists(fs::symlink_status(target, error))) {
        fs::remove_all(target, error);
        if (error) return std::unexpected(error.message());
    }
    fs::create_directories(target, error);
    if (error) return std::unexpected(error.message());
    return {};
}

}  // namespace

bool is_safe_entry_name(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return false;
    // UNC ("\\server\share", "//server/share") and device prefixes ("\\?\",
    // "\\.\", "//?/", "//./") all begin with a separator, as a rooted name does.
    if (!name.empty() && is_separator(name.front())) return false;
    const bool drive_prefix =
        name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
    if (drive_prefix) return false;

    std::size_t depth = 0;
    std::size_t start = 0;
    while (start <= name.size()) {
        const auto end = std::find_if(name.begin() + static_cast<std::ptrdiff_t>(start), name.end(),
                                      is_separator);
        const std::size_t stop = static_cast<std::size_t>(end - name.begin());
        const std::string_view component = name.substr(start, stop - start);
        if (component == "..") {
            if (depth == 0) return false;
            --depth;
        } else if (!component.empty() && component != ".") {
            ++depth;
        }
        start = stop + 1;
    }
    return true;
}

std::expected<void, std::string> extract_release(const std::filesystem::path& archive,
                                                 const std::filesystem::path& target,
                                                 Channel& progress, std::stop_token stop) {
    if (auto replaced = replace_with_empty_folder(target); !replaced) return replaced;
    auto opened = open_archive(archive);
    if (!opened) return std::unexpected(std::move(opened.error()));
    const UniqueFd target_fd(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!target_fd.valid()) return std::unexpected(system_text(errno));

    zip_t* const zip = opened->archive.get();
    const auto count = static_cast<std::uint64_t>(zip_get_num_entries(zip, 0));
    Unpacker unpacker(zip, archive, target_fd.get(), stop);
    for (std::uint64_t index = 0; index < count; ++index) {
        if (stop.stop_requested())
            return std::unexpected(std::string(platform::SHUTTING_DOWN_TEXT));
        if (auto unpacked = unpacker.unpack(index, count, progress); !unpacked) return unpacked;
    }
    if (zip_close(zip) != 0) return std::unexpected(zip_strerror(zip));
    (void)opened->archive.release();  // closed
    return {};
}

}  // namespace larkspur::game
