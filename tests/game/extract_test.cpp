/*
 * Builds small ZIP archives in memory, damages some of them byte by byte, and checks what
 * extract_release returns, reports and leaves on disk. The bytes go from make_zip, through an
 * optional patch of names or header fields, into a file outside the sandbox folder, and are
 * unpacked to "game" inside it. The listing of the sandbox or target and the contents of the files
 * are then compared with what was put in. Expected error texts are mostly asked of libzip or the
 * system rather than spelled out. Patching has to come after make_zip, because libzip writes its
 * headers, sizes and checksums when the archive is closed.
 */
#include "game/extract.hpp"

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <sys/stat.h>
#include <zip.h>
#include <zlib.h>

#include "support/temp_dir.hpp"

namespace larkspur::game {
namespace {

namespace fs = std::filesystem;
using fixtures::TempDir;

// The upper 16 bits of a ZIP entry's external attributes hold the Unix mode: 0100755 is a regular
// file with rwxr-xr-x, 0x81ED in hex, and becomes 0x81ED0000 once shifted. The u suffix matters,
// since this value does not fit a signed 32-bit int.
constexpr zip_uint32_t UNIX_EXECUTABLE = 0100755u << 16;
constexpr zip_uint32_t UNIX_OWNER_EXECUTABLE = 0100700u << 16;
constexpr zip_uint32_t UNIX_PLAIN = 0100644u << 16;
// The file type 0120000 in place of 0100000 makes the entry a symbolic link, whose data is then
// the path it points to.
constexpr zip_uint32_t UNIX_SYMLINK = 0120777u << 16;
// A DOS attribute lies in the low byte, so it can be joined with a Unix mode in the upper half
// without either changing the other.
constexpr zip_uint32_t DOS_ARCHIVE_BIT = 0x20;

// ---- Archives made here with libzip's writing side ----------------------------------------------

struct Attributes {
    // The system that made the entry decides how the bits are to be read: the same upper half is a
    // Unix mode under ZIP_OPSYS_UNIX and means nothing under ZIP_OPSYS_DOS.
    zip_uint8_t opsys;
    zip_uint32_t bits;
};

// One entry to be written by make_zip. The data is not looked at when folder is set, and without
// attributes the entry keeps what libzip gives it by default.
struct TestEntry {
    std::string name;
    std::string data;
    bool folder = false;
    std::optional<Attributes> attributes;
    bool stored = false;  // no compression, so that the bytes can be found and changed
};

TestEntry file(std::string name, std::string data) {
    TestEntry entry;
    entry.name = std::move(name);
    entry.data = std::move(data);
    return entry;
}
TestEntry folder(std::string name) {
    TestEntry entry;
    entry.name = std::move(name);
    entry.folder = true;
    return entry;
}
TestEntry with_attributes(std::string name, std::string data, Attributes attributes) {
    TestEntry entry = file(std::move(name), std::move(data));
    entry.attributes = attributes;
    return entry;
}

// zip_source_free drops one reference and frees the source when that was the last, so it suits the
// shared buffer in make_zip, which the archive holds as well.
struct SourceFreer {
    void operator()(zip_source_t* source) const noexcept { zip_source_free(source); }
};
// zip_discard closes an archive without writing its changes. It therefore fits both a half-built
// archive abandoned by a throw and one opened just to be read.
struct ArchiveDiscarder {
    void operator()(zip_t* archive) const noexcept { zip_discard(archive); }
};

// The bytes of a ZIP archive holding `entries` in order. Throws on a libzip
// failure, which fails the test that asked.
std::string make_zip(const std::vector<TestEntry>& entries) {
    if (entries.empty()) {
        // libzip writes nothing at all for an archive without entries: this
        // is the bare end-of-central-directory record of an empty one.
        std::string empty("PK\x05\x06", 4);
        // An end record is at least 22 bytes: the 4 of its signature and 18 for counts, sizes,
        // offsets and comment length, all zero here.
        empty.append(18, '\0');
        return empty;
    }
    zip_error_t error;
    zip_error_init(&error);
    std::unique_ptr<zip_source_t, SourceFreer> buffer(
        zip_source_buffer_create(nullptr, 0, 0, &error));
    if (!buffer) throw std::runtime_error(zip_error_strerror(&error));
    // On success the archive takes over the reference that buffer holds; on failure it stays with
    // buffer, which then frees it. ZIP_TRUNCATE starts from an empty archive whatever the source
    // contains.
    std::unique_ptr<zip_t, ArchiveDiscarder> archive(
        zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error));
    if (!archive) throw std::runtime_error(zip_error_strerror(&error));
    // The archive now holds the buffer and releases it on close; one more
    // reference keeps the written bytes readable here.
    zip_source_keep(buffer.get());

    for (const TestEntry& entry : entries) {
        zip_t* za = archive.get();
        zip_int64_t index = -1;
        if (entry.folder) {
            index = zip_dir_add(za, entry.name.c_str(), ZIP_FL_ENC_RAW);
        } else {
            // The last argument, 0, leaves the bytes owned by the entry, and libzip does not copy
            // them. They are read when zip_close compresses them, so the entries must outlive that
            // call; as the caller's vector they do.
            zip_source_t* data = zip_source_buffer(za, entry.data.data(), entry.data.size(), 0);
            index = zip_file_add(za, entry.name.c_str(), data, ZIP_FL_ENC_RAW);
            // zip_file_add takes over the source only when it succeeds. After a failure it still
            // belongs to this code and would leak without this call.
            if (index < 0) zip_source_free(data);
        }
        if (index < 0) throw std::runtime_error(zip_strerror(za));
        // The index is known not to be negative by now, so the conversion to the unsigned type of
        // the calls below cannot wrap.
        const auto at = static_cast<zip_uint64_t>(index);
        if (entry.attributes && zip_file_set_external_attributes(za, at, 0, entry.attributes->opsys,
                                                                 entry.attributes->bits) != 0) {
            throw std::runtime_error(zip_strerror(za));
        }
        if (entry.stored && zip_set_file_compression(za, at, ZIP_CM_STORE, 0) != 0) {
            throw std::runtime_error(zip_strerror(za));
        }
    }
    // Compression and writing happen here. A successful close frees the archive, so the pointer
    // must be released afterwards or it would be discarded a second time. A failed close leaves
    // the archive open, which is why its error text can still be read and the unique_ptr still has
    // to discard it.
    if (zip_close(archive.get()) != 0) throw std::runtime_error(zip_strerror(archive.get()));
    (void)archive.release();

    zip_stat_t stat;
    // The reference kept above lets the buffer outlive the archive; it now holds the finished
    // file, and its size is taken before it is opened for reading.
    if (zip_source_stat(buffer.get(), &stat) != 0 || zip_source_open(buffer.get()) != 0) {
        throw std::runtime_error(zip_error_strerror(zip_source_error(buffer.get())));
    }
    std::string bytes(stat.size, '\0');
    const zip_int64_t got = zip_source_read(buffer.get(), bytes.data(), bytes.size());
    zip_source_close(buffer.get());
    // One read is asked for the whole file. Anything less, a negative result included, counts as a
    // failure, so no partly filled string is handed to a test.
    if (got != static_cast<zip_int64_t>(bytes.size())) throw std::runtime_error("short read");
    return bytes;
}

// Replaces every occurrence (local header and central directory) of `from`
// with `to`, which has the same length.
void patch_all(std::string& bytes, std::string_view from, std::string_view to) {
    // A different length would shift all that follows and break the offsets and name lengths
    // stored in the headers. A failed ASSERT leaves just this function: the calling test goes on,
    // though marked as failed.
    ASSERT_EQ(from.size(), to.size());
    int found = 0;
    for (auto at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + 1)) {
        bytes.replace(at, to.size(), to);
        ++found;
    }
    ASSERT_GT(found, 0) << "not in the archive: " << from;
}

// Replaces a file that is already there, but does not create its folder, which has to exist.
void write_bytes(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

// A missing file reads as an empty string, so a comparison with non-empty contents also proves
// that the file exists.
std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Everything below `root`, as sorted relative paths; folders end with '/'.
std::vector<std::string> tree(const fs::path& root) {
    std::vector<std::string> found;
    // The iterator does not enter folders through symbolic links, so a link is listed but nothing
    // behind it is. It throws when root does not exist, so a listing that comes back empty means
    // an existing, empty folder.
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        std::string relative = item.path().lexically_relative(root).string();
        // is_directory follows links. The second condition keeps a link to a folder from being
        // listed with a '/', as though it were a real folder.
        if (item.is_directory() && !item.is_symlink()) relative += '/';
        found.push_back(std::move(relative));
    }
    // The order of directory iteration is unspecified. Sorting by bytes makes the lists comparable
    // and puts capitals first: "Game Data/" comes before "a/".
    std::ranges::sort(found);
    return found;
}

// libzip's text for an error code, and for the zlib or system error under it.
std::string libzip_text(int code, int detail = 0) {
    zip_error_t error;
    zip_error_init(&error);
    zip_error_set(&error, code, detail);
    // The text belongs to the error object and goes with zip_error_fini, so it is copied into a
    // string first.
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

// The same seed gives the same bytes in each run, so a failure can be repeated. The state wraps at
// 32 bits, which is well defined for unsigned numbers, and its top byte is used because the low
// bits of such a generator repeat after short cycles.
std::string pseudo_random_bytes(std::size_t size, std::uint32_t seed) {
    std::string bytes(size, '\0');
    std::uint32_t state = seed;
    for (char& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

// ---- A channel that keeps what it is sent
// --------------------------------------------------------

class RecordingChannel : public Channel {
public:
    // `on_message` runs inside send_json, while the extraction waits for it.
    explicit RecordingChannel(std::function<void(const nlohmann::json&)> on_message = {})
        : on_message_(std::move(on_message)) {}

    // The callback runs before the message is stored, so a test can look at the disk, or ask for a
    // stop, at the very moment of the report. Text that is not valid JSON throws here.
    void send_json(std::string json) override {
        auto parsed = nlohmann::json::parse(json);
        if (on_message_) on_message_(parsed);
        messages.push_back(std::move(parsed));
    }

    // Gives the (file, count) pairs in the order they were sent. A message of another event fails
    // the test, and one that lacks a field throws.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> extract_indices() const {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> indices;
        for (const auto& message : messages) {
            EXPECT_EQ(message.at("event"), "extract") << message.dump();
            indices.emplace_back(message.at("file"), message.at("count"));
        }
        return indices;
    }

    std::vector<nlohmann::json> messages;

private:
    std::function<void(const nlohmann::json&)> on_message_;
};

// A sandbox folder holding only the target, and the archive kept elsewhere,
// so that anything written outside the target shows up in the sandbox.
class ExtractRelease : public testing::Test {
protected:
    // The target itself is not created, so unless a test puts something there, extract_release has
    // to make it.
    void SetUp() override { fs::create_directory(sandbox_); }

    const fs::path& sandbox() const { return sandbox_; }
    // The target lies one level below the sandbox, so "../evil.txt" would land at sandbox/evil.txt
    // and show up in a listing of the sandbox.
    fs::path target() const { return sandbox_ / "game"; }
    fs::path archive() const { return archives_.path() / "release.zip"; }

    // Writes over the archive of an earlier call, so a test may call this repeatedly; the target
    // is left as it is for extract_release to deal with.
    std::expected<void, UnpackFailure> extract(std::string_view bytes, Channel& channel) {
        write_bytes(archive(), bytes);
        return extract_release(archive(), target(), channel);
    }
    // For tests that do not look at the progress: the messages are recorded in a local channel and
    // dropped with it.
    std::expected<void, UnpackFailure> extract(const std::vector<TestEntry>& entries) {
        RecordingChannel channel;
        return extract(make_zip(entries), channel);
    }

private:
    // Members are initialised in the order they are declared, and sandbox_ is built from root_, so
    // root_ must stay above it.
    TempDir root_;
    TempDir archives_;
    fs::path sandbox_ = root_.path() / "sandbox";
};

using namespace std::string_literals;

// ---- Unsafe names in an archive
// ------------------------------------------------------------------

struct UnsafeCase {
    const char* label;
    // A std::string rather than a C string, because some of the names contain a NUL byte; their
    // literals need the s suffix so as not to end at it.
    std::string stored_name;
};

void PrintTo(const UnsafeCase& c, std::ostream* out) {
    *out << c.label;
}

class ExtractReleaseUnsafe : public ExtractRelease,
                             public testing::WithParamInterface<UnsafeCase> {};

TEST_P(ExtractReleaseUnsafe, RefusesTheEntryAndWritesNothingOutside) {
    const std::string& unsafe = GetParam().stored_name;
    // libzip takes names as C strings, so a NUL is put in afterwards over a
    // placeholder byte of the same length.
    std::string placeholder = unsafe;
    // "evil\0.txt" becomes "evil#.txt" for libzip and is turned back in the finished bytes, in the
    // local and in the central header. Names without a NUL are unchanged and need no patch.
    std::ranges::replace(placeholder, '\0', '#');
    // The entries around the unsafe one show where the extraction stops: the first must be in
    // place afterwards, the last must not appear.
    std::string bytes = make_zip({file("before/first.txt", "written"), file(placeholder, "evil"),
                                  file("after.txt", "never")});
    if (placeholder != unsafe) patch_all(bytes, placeholder, unsafe);
    // The machine may have these paths already, so the test compares before and after instead of
    // demanding that they be absent. "/server" is where the UNC name would lead if its backslashes
    // were taken as separators.
    const bool root_had_evil = fs::exists("/evil.txt");
    const bool root_had_server = fs::exists("/server");

    RecordingChannel channel;
    const auto result = extract(bytes, channel);

    ASSERT_FALSE(result.has_value());
    // Both sides are std::string, so the comparison runs past a NUL: the message has to give the
    // whole name, not just the part before it.
    EXPECT_EQ(result.error().text, "unsafe path in archive: " + unsafe);
    EXPECT_EQ(tree(sandbox()),
              (std::vector<std::string>{"game/", "game/before/", "game/before/first.txt"}));
    EXPECT_EQ(read_bytes(target() / "before/first.txt"), "written");
    EXPECT_EQ(fs::exists("/evil.txt"), root_had_evil);
    EXPECT_EQ(fs::exists("/server"), root_had_server);
}

INSTANTIATE_TEST_SUITE_P(
    Names, ExtractReleaseUnsafe,
    testing::Values(UnsafeCase{"ParentOfTarget", "../evil.txt"}, UnsafeCase{"Rooted", "/evil.txt"},
                    UnsafeCase{"Drive", "C:\\evil.txt"},
                    UnsafeCase{"ClimbsPastTheTop", "a/../../evil.txt"},
                    UnsafeCase{"Unc", "\\\\server\\share\\x"}, UnsafeCase{"Nul", "evil\0.txt"s},
                    UnsafeCase{"NulWithSpace", "my file\0.txt"s},
                    UnsafeCase{"Device", "bin/Con.dll"}, UnsafeCase{"Stream", "a.txt:x"},
                    UnsafeCase{"TrailingDot", "data./x"}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

// ---- Layout
// --------------------------------------------------------------------------------------

TEST_F(ExtractRelease, MakesFoldersForFilesAndFolderEntries) {
    const std::string payload = "game data";
    ASSERT_TRUE(extract({file("bin/data/x.bin", payload), folder("empty/"),
                         folder("nested/deeper/"), file("tools\\win\\run.txt", "run"),
                         file("a/../top.txt", "top"), file("Game Data/file one.txt", "spaced")}));

    // "a/" is there although no file is in it: the entry "a/../top.txt" makes the folder it passes
    // through, while its file lands at the top. The backslashes of "tools\\win\\run.txt" separate
    // folders, as '/' does.
    EXPECT_EQ(tree(target()), (std::vector<std::string>{
                                  "Game Data/", "Game Data/file one.txt", "a/", "bin/", "bin/data/",
                                  "bin/data/x.bin", "empty/", "nested/", "nested/deeper/", "tools/",
                                  "tools/win/", "tools/win/run.txt", "top.txt"}));
    EXPECT_EQ(read_bytes(target() / "bin/data/x.bin"), payload);
    EXPECT_EQ(read_bytes(target() / "tools/win/run.txt"), "run");
    EXPECT_EQ(read_bytes(target() / "top.txt"), "top");
    EXPECT_EQ(read_bytes(target() / "Game Data/file one.txt"), "spaced");
}

TEST_F(ExtractRelease, SkipsSymbolicLinksButMakesTheirFolder) {
    ASSERT_TRUE(
        extract({with_attributes("links/to-passwd", "/etc/passwd", {ZIP_OPSYS_UNIX, UNIX_SYMLINK}),
                 file("after.txt", "after")}));

    EXPECT_TRUE(fs::is_directory(target() / "links"));
    // symlink_status looks at the link itself. A plain fs::exists would follow it, and would
    // overlook a link whose destination is missing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(target() / "links/to-passwd")));
    EXPECT_EQ(read_bytes(target() / "after.txt"), "after");
}

TEST_F(ExtractRelease, TakesLinkBitsFromOtherSystemsAsAFile) {
    // The mode says symbolic link, but the entry claims to come from DOS, so the upper half must
    // not be read as a Unix mode and the data is written as ordinary contents.
    ASSERT_TRUE(extract({with_attributes("not-a-link", "contents",
                                         {ZIP_OPSYS_DOS, UNIX_SYMLINK | DOS_ARCHIVE_BIT})}));

    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target() / "not-a-link")));
    EXPECT_EQ(read_bytes(target() / "not-a-link"), "contents");
}

TEST_F(ExtractRelease, FailsWhereAFileStandsInForAFolder) {
    const std::vector<std::pair<const char*, TestEntry>> below_a_file = {
        {"file below it", file("x/y.txt", "below")},
        {"folder entry of its name", folder("x/")},
        {"folder entry below it", folder("x/sub/")},
    };
    // Each round unpacks into the target left by the one before, which extract_release replaces,
    // so the listing below shows the current round alone.
    for (const auto& [label, entry] : below_a_file) {
        SCOPED_TRACE(label);
        const auto result = extract({file("x", "plain file"), entry});

        // What mkdirat says of the folder x where the file x is.
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().text, std::generic_category().message(EEXIST));
        // The file that was unpacked first keeps its place and its contents; the failure does not
        // clear the target.
        EXPECT_EQ(tree(target()), std::vector<std::string>{"x"});
        EXPECT_EQ(read_bytes(target() / "x"), "plain file");
    }
}

TEST_F(ExtractRelease, FailsWhereAFolderStandsInForAFile) {
    const auto result = extract({folder("x/"), file("x", "file")});

    ASSERT_FALSE(result.has_value());
    // EISDIR is what the system reports when an existing folder is opened for writing.
    EXPECT_EQ(result.error().text, std::generic_category().message(EISDIR));
}

TEST_F(ExtractRelease, LaterEntryOfTheSameNameWins) {
    // libzip refuses to add a name twice, so the second file goes in under another name of equal
    // length and is renamed in the bytes. The first version is the longer one, so a file
    // overwritten without being cut would keep its tail and fail the comparison with "second".
    std::string bytes =
        make_zip({file("dupA.txt", "the first and longer version"), file("dupB.txt", "second")});
    patch_all(bytes, "dupB.txt", "dupA.txt");

    RecordingChannel channel;
    ASSERT_TRUE(extract(bytes, channel));

    EXPECT_EQ(tree(target()), std::vector<std::string>{"dupA.txt"});
    EXPECT_EQ(read_bytes(target() / "dupA.txt"), "second");
}

// ---- What was at the target before -------------------------------------------------------------

TEST_F(ExtractRelease, ReplacesALeftoverTargetBeforeTheFirstEntry) {
    fs::create_directories(target() / "old/nested/deeper");
    write_bytes(target() / "old.txt", "old");
    write_bytes(target() / "new.txt", "old contents of a name the archive has too");
    write_bytes(target() / "old/nested/deeper/file.bin", "old");
    // A link inside the target goes, not what it points to.
    TempDir outside;
    write_bytes(outside.path() / "keep.txt", "keep");
    fs::create_directory_symlink(outside.path(), target() / "link-out");

    // Stays empty until the first message. If none came, the comparison below would fail, since an
    // optional without a value differs from one that holds an empty list.
    std::optional<std::vector<std::string>> tree_at_first_message;
    RecordingChannel channel([&](const nlohmann::json&) {
        if (!tree_at_first_message) tree_at_first_message = tree(target());
    });
    ASSERT_TRUE(extract(make_zip({file("new.txt", "new")}), channel));

    // The old tree was gone, and the new folder in place, before the first entry was announced.
    EXPECT_EQ(tree_at_first_message, std::vector<std::string>{});
    EXPECT_EQ(tree(target()), std::vector<std::string>{"new.txt"});
    EXPECT_EQ(read_bytes(target() / "new.txt"), "new");
    EXPECT_EQ(read_bytes(outside.path() / "keep.txt"), "keep");
}

TEST_F(ExtractRelease, ReplacesAFileOrALinkAtTheTarget) {
    TempDir elsewhere;
    write_bytes(elsewhere.path() / "keep.txt", "keep");
    // A plain file, a link to a folder that exists and a link to nothing. Each is created by its
    // own function because the target has to be cleared before the next can take its place.
    const std::vector<std::function<void()>> leftovers = {
        [&] { write_bytes(target(), "a file where the folder goes"); },
        [&] { fs::create_directory_symlink(elsewhere.path(), target()); },
        [&] { fs::create_symlink(elsewhere.path() / "missing", target()); },
    };
    for (std::size_t i = 0; i < leftovers.size(); ++i) {
        SCOPED_TRACE("leftover " + std::to_string(i));
        std::error_code ignored;
        fs::remove_all(target(), ignored);
        leftovers[i]();

        ASSERT_TRUE(extract({file("game.txt", "game")}));

        // With symlink_status a link to a folder does not pass as a folder: the link must have
        // been replaced, not followed. The next two checks confirm that the game went into the new
        // folder and not into the one the link named.
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(target())));
        EXPECT_EQ(tree(target()), std::vector<std::string>{"game.txt"});
        EXPECT_EQ(tree(elsewhere.path()), std::vector<std::string>{"keep.txt"});
    }
}

// ---- Damaged archives -------------------------------------------------------------------------

TEST_F(ExtractRelease, FailsOnADamagedArchiveBeforeWritingAnything) {
    const std::string whole = make_zip({file("a.txt", "aaaa"), file("b/c.txt", "cccc")});
    // The end-of-central-directory record lies at the very end of a ZIP file, so losing even one
    // byte damages it.
    const std::vector<std::pair<const char*, std::string>> damaged = {
        {"cut short", whole.substr(0, whole.size() / 2)},
        {"without its last byte", whole.substr(0, whole.size() - 1)},
        {"garbage", pseudo_random_bytes(4096, 7)},
        {"empty file", ""},
    };
    for (const auto& [label, bytes] : damaged) {
        SCOPED_TRACE(label);
        // Something to clear away: a damaged archive must still leave the target as an existing,
        // empty folder rather than with its old contents.
        fs::create_directories(target() / "leftover");
        RecordingChannel channel;

        const auto result = extract(bytes, channel);

        // libzip's own verdict on the same file.
        int code = 0;
        // The expected text is not fixed per case: the same file is opened with libzip directly,
        // and the code it gives is turned into text by libzip_text.
        const std::unique_ptr<zip_t, ArchiveDiscarder> opened(
            zip_open(archive().c_str(), ZIP_RDONLY, &code));
        ASSERT_EQ(opened, nullptr);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().text, libzip_text(code));
        EXPECT_TRUE(fs::is_directory(target()));
        EXPECT_EQ(tree(target()), std::vector<std::string>{});
        // The failure comes while the archive is being opened, before any entry is announced.
        EXPECT_TRUE(channel.messages.empty());
    }
}

TEST_F(ExtractRelease, FailsOnAMissingArchiveWithTheSystemText) {
    RecordingChannel channel;
    // Nothing was written at archive(), so the path names a missing file in an existing folder.
    const auto result = extract_release(archive(), target(), channel);

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, std::generic_category().message(ENOENT));
    // A missing file says nothing against the archive.
    EXPECT_EQ(result.error().fault, UnpackFailure::Fault::system);
}

// ---- Damaged entries ----------------------------------------------------------------------------

// Offsets of fields in the local and the central header of an entry.
struct HeaderField {
    std::size_t local;
    std::size_t central;
};
// The central header has a two-byte field near its start that the local one lacks, so these fields
// lie two bytes further in: the checksum is at 14 in the local header and at 16 in the central
// one.
constexpr HeaderField CRC_FIELD{14, 16};
constexpr HeaderField COMPRESSED_SIZE_FIELD{18, 20};
constexpr HeaderField SIZE_FIELD{22, 24};
// The fixed part of a local header; the name, the extra field and then the data follow it.
constexpr std::size_t LOCAL_HEADER_SIZE = 30;

std::uint32_t read_u32(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    // ZIP numbers are stored low byte first, so the loop starts at the highest: the bytes 78 56 34
    // 12 give 0x12345678. Without the cast a byte of 0x80 or more would be negative where char is
    // signed, and would set all the bits above it.
    for (std::size_t i = 4; i-- > 0;)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// The inverse of read_u32. It overwrites four bytes in place, so the archive keeps its length and
// its other offsets stay right.
void write_u32(std::string& bytes, std::size_t at, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<char>(value >> (8 * i));
}

// The headers of the last entry of an archive made by make_zip.
struct LastEntry {
    std::size_t local;
    std::size_t central;
    std::size_t data;  // first byte of its stored data
};

std::uint16_t read_u16(const std::string& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      static_cast<unsigned char>(bytes[at + 1]) << 8);
}

LastEntry last_entry(const std::string& bytes) {
    // Searching backwards finds the last entry's headers, provided that its own data does not
    // happen to contain either signature.
    const std::size_t local = bytes.rfind("PK\x03\x04");
    const std::size_t central = bytes.rfind("PK\x01\x02");
    const std::size_t name_size = read_u16(bytes, local + 26);
    // The length of the extra field is taken from the local header, since the central one may
    // carry an extra field of another length. For "data.bin", with 8 bytes of name, the data
    // starts at local + 38 plus this length.
    const std::size_t extra_size = read_u16(bytes, local + 28);
    return {local, central, local + LOCAL_HEADER_SIZE + name_size + extra_size};
}

void change_field(std::string& bytes, const LastEntry& entry, HeaderField field,
                  const std::function<std::uint32_t(std::uint32_t)>& change) {
    // The change is applied to the value in each header separately, so that both tell the same
    // story. It therefore runs twice and must give equal results for equal input.
    write_u32(bytes, entry.local + field.local, change(read_u32(bytes, entry.local + field.local)));
    write_u32(bytes, entry.central + field.central,
              change(read_u32(bytes, entry.central + field.central)));
}

// What libzip itself makes of the entry at `index`: its contents, or the
// text of the error it reports while opening or reading it.
std::expected<std::string, std::string> libzip_verdict(const fs::path& archive,
                                                       zip_uint64_t index) {
    int code = 0;
    const std::unique_ptr<zip_t, ArchiveDiscarder> zip(
        zip_open(archive.c_str(), ZIP_RDONLY, &code));
    if (!zip) return std::unexpected(libzip_text(code));
    // Declared after zip, so it is destroyed first: the entry is closed while its archive is still
    // open.
    const std::unique_ptr<zip_file_t, decltype(&zip_fclose)> entry(
        zip_fopen_index(zip.get(), index, 0), &zip_fclose);
    if (!entry) return std::unexpected(zip_strerror(zip.get()));
    std::string contents;
    char buffer[4096];
    for (;;) {
        // libzip compares the checksum when the data ends, so an entry with wrong data can give
        // many good pieces before the error. The contents count only once a read returns 0.
        const zip_int64_t got = zip_fread(entry.get(), buffer, sizeof buffer);
        if (got < 0) return std::unexpected(zip_file_strerror(entry.get()));
        if (got == 0) return contents;
        contents.append(buffer, static_cast<std::size_t>(got));
    }
}

struct DamageCase {
    const char* label;
    bool deflated;
    // Edits the finished archive in place; the second argument says where the headers and the data
    // of the entry to damage are.
    std::function<void(std::string&, const LastEntry&)> damage;
    std::optional<std::string> libzip_says;  // its error; nullopt when libzip reads the entry
    // Where the launcher is stricter than libzip: data of another size than
    // the entry declares is never a success.
    std::optional<std::string> launcher_says = std::nullopt;
};

void PrintTo(const DamageCase& c, std::ostream* out) {
    *out << c.label;
}

class ExtractReleaseDamagedEntry : public ExtractRelease,
                                   public testing::WithParamInterface<DamageCase> {};

// Whatever path the data takes, the outcome is libzip's: the error it reports
// for the entry, or the contents it reads from it; except that a size other
// than the declared one fails, and nothing is written past the declared size.
TEST_P(ExtractReleaseDamagedEntry, EndsAsLibzipReadsTheEntry) {
    // Several pieces long, so that a doubt comes after more than one write.
    std::string contents;
    // Lines are added until the limit is reached, which gives 600,032 bytes. The size cases below
    // depend on this number, DeflatedSizeLarger most of all.
    for (int i = 0; contents.size() < 600'000; ++i) {
        contents += "line " + std::to_string(i) + " of an entry that deflates well\n";
    }
    TestEntry entry = file("data.bin", contents);
    entry.stored = !GetParam().deflated;
    // The entry to damage is last, where last_entry looks for it, and has index 1 for
    // libzip_verdict.
    std::string bytes = make_zip({file("first.txt", "first"), entry});
    GetParam().damage(bytes, last_entry(bytes));
    write_bytes(archive(), bytes);
    const auto verdict = libzip_verdict(archive(), 1);
    // Checks the case table itself first: if the libzip in use judges the damage otherwise than
    // the table says, the test stops here rather than blaming the extraction.
    ASSERT_EQ(verdict.has_value(), !GetParam().libzip_says.has_value());
    if (GetParam().libzip_says) {
        ASSERT_EQ(verdict.error(), *GetParam().libzip_says);
    }

    RecordingChannel channel;
    const auto result = extract_release(archive(), target(), channel);

    EXPECT_EQ(read_bytes(target() / "first.txt"), "first");
    // This comes before the verdict because it overrides it both ways: libzip may have read the
    // entry without complaint, or have failed with another text.
    if (GetParam().launcher_says) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().text, *GetParam().launcher_says);
        // Data that is not what the entry promises is the archive's fault.
        EXPECT_EQ(result.error().fault, UnpackFailure::Fault::source);
        // Read again after the damage, so this is the false size the entry now declares. The part
        // already written may remain, but must not be longer than that.
        const auto declared = read_u32(bytes, last_entry(bytes).central + SIZE_FIELD.central);
        EXPECT_LE(fs::file_size(target() / "data.bin"), declared);
    } else if (verdict) {
        ASSERT_TRUE(result) << result.error().text;
        // Compared inside EXPECT_TRUE, so a mismatch does not print two texts of more than half a
        // megabyte.
        EXPECT_TRUE(read_bytes(target() / "data.bin") == *verdict);
    } else {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().text, verdict.error());
        EXPECT_EQ(result.error().fault, UnpackFailure::Fault::source);
    }
}

// Toggles one bit, so the value moves by 16 up or down. The data's size of 600,032 has that bit
// clear and becomes 600,048, which is what makes DeflatedSizeLarger larger; contents of another
// length could turn it into a smaller size.
std::uint32_t flip_bit(std::uint32_t value) {
    return value ^ 0x10;
}

// A final block of the reserved type 3, which no inflater accepts.
constexpr char RESERVED_DEFLATE_BLOCK = 0x07;

// Needs an entry with more than 1,000 bytes of data. In stored data this changes one byte of the
// contents. In deflated data the case expects the stream to inflate still and fail by its
// checksum, which depends on the exact contents: other text could end in a zlib error instead.
void flip_data_byte(std::string& bytes, const LastEntry& entry) {
    bytes[entry.data + 1000] ^= 0x20;
}

INSTANTIATE_TEST_SUITE_P(
    Damage, ExtractReleaseDamagedEntry,
    testing::Values(DamageCase{"StoredDataChanged", false, flip_data_byte, libzip_text(ZIP_ER_CRC)},
                    DamageCase{"DeflatedCrcChanged", true,
                               [](std::string& bytes, const LastEntry& entry) {
                                   // The data stays intact and the promised checksum changes, in
                                   // both headers.
                                   change_field(bytes, entry, CRC_FIELD, flip_bit);
                               },
                               libzip_text(ZIP_ER_CRC)},
                    DamageCase{"DeflatedDataChanged", true, flip_data_byte,
                               libzip_text(ZIP_ER_CRC)},
                    DamageCase{"DeflatedDataInvalid", true,
                               [](std::string& bytes, const LastEntry& entry) {
                                   // Deflate reads bits from the lowest up: in 0x07 the first bit
                                   // marks the final block and the next two give type 3. Inflating
                                   // fails at the first byte, with zlib's own error as the detail.
                                   bytes[entry.data] = RESERVED_DEFLATE_BLOCK;
                               },
                               libzip_text(ZIP_ER_ZLIB, Z_DATA_ERROR)},
                    DamageCase{"DeflatedDataCutShort", true,
                               [](std::string& bytes, const LastEntry& entry) {
                                   // Half the compressed stream is out of reach, so inflating ends
                                   // early. libzip reports this as a wrong checksum, not as an
                                   // error of zlib.
                                   change_field(bytes, entry, COMPRESSED_SIZE_FIELD,
                                                [](std::uint32_t size) { return size / 2; });
                               },
                               libzip_text(ZIP_ER_CRC)},
                    DamageCase{"DeflatedSizeLarger", true,
                               [](std::string& bytes, const LastEntry& entry) {
                                   // The entry now promises 600,048 bytes and delivers 600,032.
                                   // libzip reads it without an error, so the extraction's own
                                   // count has to notice.
                                   change_field(bytes, entry, SIZE_FIELD, flip_bit);
                               },
                               std::nullopt, "entry data.bin: data shorter than its declared size"},
                    DamageCase{"DeflatedSizeSmaller", true,
                               [](std::string& bytes, const LastEntry& entry) {
                                   // A third of 600,032 is 200,010, so the extraction must stop
                                   // there although the stream goes on and libzip would read it
                                   // all.
                                   change_field(bytes, entry, SIZE_FIELD,
                                                [](std::uint32_t size) { return size / 3; });
                               },
                               std::nullopt, "entry data.bin: data longer than its declared size"},
                    DamageCase{"StoredSizeSmaller", false,
                               [](std::string& bytes, const LastEntry& entry) {
                                   // In stored data the compressed and the plain size must be
                                   // equal. One byte less in the plain size makes them disagree,
                                   // which libzip calls inconsistent, while the extraction gives
                                   // its own text.
                                   change_field(bytes, entry, SIZE_FIELD,
                                                [](std::uint32_t size) { return size - 1; });
                               },
                               libzip_text(ZIP_ER_INCONS),
                               "entry data.bin: data longer than its declared size"},
                    DamageCase{"DeflatedDataFollowedByMore", true,
                               [](std::string& bytes, const LastEntry& entry) {
                                   // The eight extra bytes are whatever follows in the archive.
                                   // The deflate stream marks its own end, so they are left unused
                                   // and the contents come out whole: neither libzip nor the
                                   // extraction reports an error.
                                   change_field(bytes, entry, COMPRESSED_SIZE_FIELD,
                                                [](std::uint32_t size) { return size + 8; });
                               },
                               std::nullopt}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

TEST_F(ExtractRelease, FailsOnAnUnsupportedCompressionMethod) {
    TestEntry entry = file("odd.bin", "data in a method nobody knows");
    entry.stored = true;
    std::string bytes = make_zip({entry});
    // The method field sits 10 bytes into the central header and 8 bytes into
    // the local one; method 80 is assigned to nothing.
    constexpr char UNASSIGNED_METHOD = 80;
    const auto central = bytes.find("PK\x01\x02");
    const auto local = bytes.find("PK\x03\x04");
    ASSERT_NE(central, std::string::npos);
    ASSERT_NE(local, std::string::npos);
    // Both headers get the same method, so the entry fails for being unsupported and not because
    // its headers disagree.
    bytes[central + 10] = bytes[local + 8] = UNASSIGNED_METHOD;

    RecordingChannel channel;
    const auto result = extract(bytes, channel);

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, libzip_text(ZIP_ER_COMPNOTSUPP));
    // The entry is refused before a file is made for it, so not even an empty one remains.
    EXPECT_FALSE(fs::exists(target() / "odd.bin"));
}

// ---- Contents and permissions
// --------------------------------------------------------------------

class ExtractReleaseLarge : public ExtractRelease, public testing::WithParamInterface<bool> {};

TEST_P(ExtractReleaseLarge, WritesALargeEntryByteForByte) {
    // Half incompressible, half repetitive, so that inflating and copying
    // both go round many times.
    std::string large = pseudo_random_bytes(10 << 20, 42);
    for (int i = 0; large.size() < (20u << 20); ++i) {
        large += "block " + std::to_string(i) + " of the game data\n";
    }
    TestEntry entry = file("data/large.pak", large);
    // The parameter is true for the deflated run, as the names of the suite below say.
    entry.stored = !GetParam();

    // The small entry behind the large one shows that the extraction goes on correctly after it.
    ASSERT_TRUE(extract({entry, file("small.txt", "small")}));

    EXPECT_EQ(fs::file_size(target() / "data/large.pak"), large.size());
    EXPECT_TRUE(read_bytes(target() / "data/large.pak") == large);
    EXPECT_EQ(read_bytes(target() / "small.txt"), "small");
}

INSTANTIATE_TEST_SUITE_P(Compression, ExtractReleaseLarge, testing::Bool(),
                         [](const auto& param_info) {
                             return std::string(param_info.param ? "Deflated" : "Stored");
                         });

// Lowers the largest file size this process may write, so that a write fails
// as on a full disk; SIGXFSZ is ignored meanwhile so that the write reports
// EFBIG instead of ending the process.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &saved_), 0);
        // Ignored before the limit is lowered, so that at no moment can a write that is too large
        // end the process.
        saved_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        // Just the soft limit is lowered and the hard one kept: a process without privileges
        // cannot raise a hard limit again, and the destructor could not restore it.
        const rlimit lowered{bytes, saved_.rlim_max};
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
    }
    // Undone in reverse order: the limit is lifted first, while the signal is still ignored. Both
    // apply to the whole process, so an object of this class should live no longer than the call
    // under test.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, saved_handler_);
    }
    // A copy would restore the saved state a second time, possibly while the other object still
    // needs the limit.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit saved_{};
    void (*saved_handler_)(int) = SIG_DFL;
};

TEST_F(ExtractRelease, FailsWithTheSystemTextWhenAWriteFails) {
    constexpr rlim_t LIMIT = 64 * 1024;
    const std::string random = pseudo_random_bytes(3 << 20, 5);
    std::string text;
    for (int i = 0; text.size() < (3u << 20); ++i)
        text += "row " + std::to_string(i) + "\n";
    TestEntry stored = file("big/stored.bin", random);
    stored.stored = true;
    // Each holds more than the limit of 65,536 bytes once unpacked, even the small one with its
    // 200,000.
    const std::vector<std::pair<const char*, TestEntry>> too_big = {
        {"large deflated", file("big/deflated.bin", text)},
        {"large stored", stored},
        {"small", file("big/small.bin", random.substr(0, 200'000))},
    };
    for (const auto& [label, entry] : too_big) {
        SCOPED_TRACE(label);
        // Written before the limit is in force, as the archive itself may be larger than the limit
        // allows.
        write_bytes(archive(), make_zip({file("first.txt", "first"), entry}));
        RecordingChannel channel;

        // The lambda bounds the life of the limit: the result is made first, then the limit is
        // lifted, and the checks below run without it.
        const auto result = [&] {
            const FileSizeLimit limit(LIMIT);
            return extract_release(archive(), target(), channel);
        }();

        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().text, std::generic_category().message(EFBIG));
        EXPECT_EQ(read_bytes(target() / "first.txt"), "first");
        // A write that crosses the limit is cut at it and the next one fails, so exactly 65,536
        // bytes remain.
        EXPECT_EQ(fs::file_size(target() / entry.name), LIMIT);
    }
}

struct PermissionCase {
    const char* label;
    Attributes attributes;
    bool executable;
};

void PrintTo(const PermissionCase& c, std::ostream* out) {
    *out << c.label;
}

class ExtractReleasePermissions : public ExtractRelease,
                                  public testing::WithParamInterface<PermissionCase> {};

TEST_P(ExtractReleasePermissions, KeepsOnlyTheExecuteBitsOfUnixEntries) {
    ASSERT_TRUE(extract({with_attributes("bin/Brindlemoor.exe", "MZ", GetParam().attributes)}));

    struct stat info {};
    ASSERT_EQ(::stat((target() / "bin/Brindlemoor.exe").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // Any of the three execute bits counts, since the umask may have removed some of them.
    EXPECT_EQ((info.st_mode & 0111) != 0, GetParam().executable) << std::oct << info.st_mode;
    // The stored owner-only bits are not applied: the umask decides.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // The umask can be read only by setting it, hence the two calls above. With a umask of 022 an
    // executable entry ends as 0755 and any other as 0644, so an entry stored as 0700 becomes 0755
    // and not 0700.
    const mode_t requested = GetParam().executable ? 0777 : 0666;
    EXPECT_EQ(info.st_mode & 0777, requested & ~mask) << std::oct << info.st_mode;
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ExtractReleasePermissions,
    testing::Values(
        PermissionCase{"UnixExecutable", {ZIP_OPSYS_UNIX, UNIX_EXECUTABLE}, true},
        PermissionCase{"UnixOwnerExecutable", {ZIP_OPSYS_UNIX, UNIX_OWNER_EXECUTABLE}, true},
        PermissionCase{"UnixPlain", {ZIP_OPSYS_UNIX, UNIX_PLAIN}, false},
        PermissionCase{"UnixWithoutAttributes", {ZIP_OPSYS_UNIX, 0}, false},
        PermissionCase{
            "DosWithExecuteBits", {ZIP_OPSYS_DOS, UNIX_EXECUTABLE | DOS_ARCHIVE_BIT}, false}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

// ---- Progress
// ------------------------------------------------------------------------------------

struct ProgressCase {
    std::uint64_t entries;
    // The indexes expected in messages: the first, every 25th and the last. 60 entries give 0, 25,
    // 50 and 59; a single entry is first and last at once and is reported once; an empty archive
    // sends nothing.
    std::vector<std::uint64_t> reported;
};

void PrintTo(const ProgressCase& c, std::ostream* out) {
    *out << c.entries << " entries";
}

class ExtractReleaseProgress : public ExtractRelease,
                               public testing::WithParamInterface<ProgressCase> {};

std::string entry_name(std::uint64_t index) {
    return "files/" + std::to_string(index) + ".txt";
}

TEST_P(ExtractReleaseProgress, ReportsEntriesBeforeWritingThem) {
    const std::uint64_t count = GetParam().entries;
    std::vector<TestEntry> entries;
    for (std::uint64_t i = 0; i < count; ++i) {
        entries.push_back(file(entry_name(i), "entry " + std::to_string(i)));
    }
    std::vector<std::uint64_t> written_before_report;
    // The extraction waits while this runs, so a file found here was created before its own
    // report.
    RecordingChannel channel([&](const nlohmann::json& message) {
        const std::uint64_t index = message.at("file");
        if (fs::exists(target() / entry_name(index))) written_before_report.push_back(index);
    });

    ASSERT_TRUE(extract(make_zip(entries), channel));

    std::vector<std::pair<std::uint64_t, std::uint64_t>> expected;
    for (const std::uint64_t index : GetParam().reported)
        expected.emplace_back(index, count);
    // The pairs carry the total as well, so each message must give the same count, and their order
    // must match.
    EXPECT_EQ(channel.extract_indices(), expected);
    EXPECT_EQ(written_before_report, std::vector<std::uint64_t>{});
    for (std::uint64_t i = 0; i < count; ++i) {
        EXPECT_EQ(read_bytes(target() / entry_name(i)), "entry " + std::to_string(i));
    }
}

// A stop (the launcher closing) ends the extraction before the next entry,
// or within the ones being written (files whose data was still being written
// on the pool's threads are cut where they were).
TEST_F(ExtractRelease, AStopEndsItBeforeTheNextEntry) {
    std::vector<TestEntry> entries;
    for (std::uint64_t i = 0; i < 60; ++i) {
        entries.push_back(file(entry_name(i), "entry " + std::to_string(i)));
    }
    write_bytes(archive(), make_zip(entries));
    std::stop_source stop;
    RecordingChannel channel([&](const nlohmann::json& message) {
        // Entry 25 is used because it is one of those reported. Since the stop is requested during
        // its report, it may or may not be written, so the loops below leave it out.
        if (message.at("file") == 25) stop.request_stop();
    });
    const auto extracted = extract_release(archive(), target(), channel, stop.get_token());
    ASSERT_FALSE(extracted);
    for (std::uint64_t i = 0; i < 25; ++i) {
        ASSERT_TRUE(fs::exists(target() / entry_name(i))) << i;
        // The file must hold a beginning of its contents: complete, cut short or even empty, but
        // without a wrong byte.
        EXPECT_TRUE(
            ("entry " + std::to_string(i)).starts_with(read_bytes(target() / entry_name(i))))
            << i;
    }
    for (std::uint64_t i = 26; i < 60; ++i)
        EXPECT_FALSE(fs::exists(target() / entry_name(i))) << i;
}

INSTANTIATE_TEST_SUITE_P(Counts, ExtractReleaseProgress,
                         testing::Values(ProgressCase{0, {}}, ProgressCase{1, {0}},
                                         ProgressCase{60, {0, 25, 50, 59}},
                                         ProgressCase{100, {0, 25, 50, 75, 99}}),
                         [](const auto& param_info) {
                             return std::to_string(param_info.param.entries) + "Entries";
                         });

}  // namespace
}  // namespace larkspur::game
