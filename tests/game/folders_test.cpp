/*
 * Exercises, on real folders, how a release becomes the installed one: the record text is written
 * and parsed, renames are retried, and commit_release swaps game.new into game by way of game.old
 * before it writes the record. Tests lay out releases whose data.pak holds a marker, run one step,
 * then read markers and record back, which shows which release ended up where. Failures come from
 * the system itself, through missing paths, immutable folders and a full tmpfs, and are compared
 * with the system's own text for the errno. Tables of cases drive the parser, missing-executable,
 * leftover and restore tests.
 */
#include "game/folders.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include "platform/rename.hpp"
#include "support/immutable_folder.hpp"
#include "support/small_tmpfs.hpp"
#include "support/temp_dir.hpp"

namespace larkspur::game {
namespace {

namespace fs = std::filesystem;
using larkspur::fixtures::ImmutableFolder;
using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

// Takes the expected message from the system category at run time, so the tests compare errno
// values and do not depend on a copied wording.
std::string system_text(int error) {
    return std::error_code(error, std::system_category()).message();
}

// Makes the parent folders and replaces any earlier content. A failed ASSERT here returns from
// this helper only: the failure is recorded, but the calling test goes on.
void write_file(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // The bytes may still sit in the stream's buffer, so they are flushed before the state is
    // checked; otherwise a write error would go unnoticed.
    ASSERT_TRUE(out.flush()) << path;
}

// The file's bytes, or "<missing>" when it cannot be read as a file.
std::string read_file(const fs::path& path) {
    std::error_code error;
    // The overload with an error_code does not throw, so an absent path and a folder both end
    // here. An empty file gives an empty string and stays distinct from "<missing>".
    if (!fs::is_regular_file(path, error)) return "<missing>";
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool present(const fs::path& path) {
    std::error_code error;
    // symlink_status looks at the name itself, so a dangling link counts as present. Following the
    // link would report it as absent and hide a leftover.
    return fs::exists(fs::symlink_status(path, error));
}

// A release folder: the game executable where the release keeps it, and a
// data file whose content tells releases apart after they have been moved.
void make_release(const fs::path& folder, std::string_view marker,
                  std::string_view executable = "Brindlemoor.exe") {
    // The executable may include a folder, as in "bin/Brindlemoor.exe", which write_file creates.
    // The data file stays at the root in both layouts, so release_in finds it either way.
    write_file(folder / executable, "executable of " + std::string(marker));
    write_file(folder / "data.pak", marker);
}

// Gives "<missing>" both when the folder is absent and when it holds no data.pak, so a test that
// must tell these apart also asks present().
std::string release_in(const fs::path& folder) {
    return read_file(folder / "data.pak");
}

// Does no escaping, so it suits only versions without quotes, backslashes or control characters.
// For "1.3.0" it gives {"version":"1.3.0"}.
std::string record_of(std::string_view version) {
    return R"({"version":")" + std::string(version) + R"("})";
}

// What every successful install step leaves: the release in "game", the
// record naming it byte for byte, and nothing of the swap around.
void expect_committed(const GameFolders& folders, std::string_view marker,
                      std::string_view version) {
    EXPECT_EQ(release_in(folders.game), marker);
    EXPECT_EQ(read_file(folders.record), record_of(version));
    EXPECT_FALSE(present(folders.game_new));
    EXPECT_FALSE(present(folders.game_old));
    // concat appends to the last name without a separator, giving "game.json.tmp", and changes the
    // path in place, hence the copy.
    EXPECT_FALSE(present(fs::path(folders.record).concat(".tmp")));
}

// Fixes the order of the four paths: target, new release, place for the old release, record. They
// share one type, so a mix-up here would not be caught by the compiler.
std::expected<void, std::string> commit(const GameFolders& folders, std::string version) {
    return commit_release(folders.game, folders.game_new, folders.game_old, folders.record,
                          std::move(version), {folders.inventory, std::nullopt});
}

using fixtures::SmallTmpfs;

// Writes to a new file until the file system refuses; the errno it refused with.
int fill_file_system(const fs::path& file) {
    // A failed open is reported as its errno too, so a caller that expects ENOSPC also notices
    // when the file could not be made.
    const int descriptor = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (descriptor < 0) return errno;
    const std::string block(4096, 'x');
    // Whole blocks first, then single bytes for what a partial page may hold.
    while (::write(descriptor, block.data(), block.size()) > 0) {
    }
    while (::write(descriptor, "x", 1) > 0) {
    }
    // Saved before close, which may set errno itself.
    const int error = errno;
    ::close(descriptor);
    return error;
}

// Sets an environment variable for the length of a scope and then puts back its earlier state. The
// environment belongs to the whole process, so no other thread should be reading it while the
// value changes.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
        // getenv returns a pointer into the environment, which setenv may invalidate, so the old
        // value is copied before the new one is set.
        if (const char* previous = std::getenv(name)) previous_ = previous;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnvironment() {
        if (previous_) {
            ::setenv(name_, previous_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    // A copy would restore the variable a second time, at the end of its own scope, and could undo
    // a later change.
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    // Not owned: the name must outlive this object, as a string literal does.
    const char* name_;
    // Empty when the variable was not set. That differs from a variable set to an empty string,
    // which is restored as such.
    std::optional<std::string> previous_;
};

// ---------------------------------------------------------------------------

TEST(Folders, UnderNamesTheFivePlacesWithoutTouchingTheDisk) {
    fixtures::TempDir dir;
    // The parent exists but "data" does not, so anything that under() created would make "data"
    // appear and fail the last check.
    const auto data = dir.path() / "data";
    const auto folders = GameFolders::under(data);
    EXPECT_EQ(folders.game, data / "game");
    EXPECT_EQ(folders.game_new, data / "game.new");
    EXPECT_EQ(folders.game_old, data / "game.old");
    EXPECT_EQ(folders.record, data / "game.json");
    EXPECT_EQ(folders.downloads, data / "downloads");
    EXPECT_FALSE(present(data));
}

TEST(Folders, LauncherDataFolderIsTheIdentifierUnderXdgDataHome) {
    fixtures::TempDir dir;
    // Declared after the temporary folder and so destroyed before it: the variable stops naming
    // the folder before that goes away.
    ScopedEnvironment data_home("XDG_DATA_HOME", dir.path().string());
    const auto folder = launcher_data_folder();
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, dir.path() / "com.brindlemoor.launcher");
    EXPECT_FALSE(present(*folder)) << "naming the folder must not create it";
}

// ---------------------------------------------------------------------------

TEST(RecordText, IsTheCompactObjectWithNothingAround) {
    const auto text = installed_record_text({"1.4.0"});
    EXPECT_EQ(text, R"({"version":"1.4.0"})");
    // 12 characters up to the opening quote of the value, 5 for 1.4.0 and 2 to close make 19,
    // which leaves no room for a line break or a space.
    EXPECT_EQ(text.size(), 19u);
}

TEST(RecordText, EscapesQuotesBackslashesAndControlCharacters) {
    // A hexadecimal escape in C++ takes in every hex digit that follows it, so each one here is
    // followed by a backslash or the closing quote.
    const std::string version = "a\"b\\c\x01\n\x1f";
    const auto text = installed_record_text({version});
    EXPECT_EQ(text, R"({"version":"a\"b\\c\u0001\n\u001f"})");
    // Reading the text back shows that writer and parser agree on the escapes, so such a version
    // survives the trip through the record.
    const auto parsed = parse_installed_record(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->version, version);
}

// One text for the parser and what it must give. The name becomes part of the test's name, so it
// has to be unique and made of letters, digits or underscores.
struct ParseCase {
    const char* name;
    // A std::string because a text may hold a NUL byte: NulByteAfter uses the s suffix, which
    // keeps the bytes after \0 where a plain literal would end the text.
    std::string text;
    // Empty when the text must be rejected. A present but empty string, as in EmptyVersion, means
    // the record is valid.
    std::optional<std::string> version;
};

const ParseCase PARSE_CASES[] = {
    {"Compact", R"({"version":"1.4.0"})", "1.4.0"},
    {"VersionAfterOtherMembers", R"({"channel":"beta","size":12,"version":"1.4.0"})", "1.4.0"},
    {"UnknownMembersOfEveryKind",
     R"({"a":null,"b":true,"c":false,"d":-1.5e3,"e":18446744073709551615,)"
     R"("f":{"version":1,"g":[{"version":["x"]},[]]},"version":"1.4.0","h":[1,"2",{}]})",
     "1.4.0"},
    {"WhiteSpaceAndLineBreaksBetweenTokens",
     " \t\r\n{ \n\"version\"\r\n :\t\"1.4.0\" ,\n \"x\" : [ 1 , 2 ] \n}", "1.4.0"},
    {"TrailingWhiteSpace", "{\"version\":\"1.4.0\"}\r\n\t ", "1.4.0"},
    {"EscapedKey", R"({"\u0076ersion":"1.4.0"})", "1.4.0"},
    {"EscapedValue", R"({"version":"1.4\u002e0-\u00e9"})", "1.4.0-\xc3\xa9"},
    {"EmptyVersion", R"({"version":""})", ""},
    {"OneElementArray", R"(["1.4.0"])", "1.4.0"},
    {"OneElementArrayWithWhiteSpace", " [ \"1.4.0\" ]\n", "1.4.0"},

    {"VersionNumber", R"({"version":140})", std::nullopt},
    {"VersionNull", R"({"version":null})", std::nullopt},
    {"VersionBoolean", R"({"version":true})", std::nullopt},
    {"VersionObject", R"({"version":{"version":"1.4.0"}})", std::nullopt},
    {"VersionArray", R"({"version":["1.4.0"]})", std::nullopt},
    {"VersionMissing", R"({"Version":"1.4.0","x":{"version":"1.4.0"}})", std::nullopt},
    {"EmptyObject", "{}", std::nullopt},
    {"VersionTwiceEqual", R"({"version":"1.4.0","version":"1.4.0"})", std::nullopt},
    {"VersionTwiceDifferent", R"({"version":"1.4.0","x":1,"version":"1.5.0"})", std::nullopt},
    {"VersionTwiceOnceEscaped", R"({"version":"1.4.0","\u0076ersion":"1.4.0"})", std::nullopt},
    {"SecondObjectAfter", R"({"version":"1.4.0"}{"version":"1.5.0"})", std::nullopt},
    {"OtherTextAfter", R"({"version":"1.4.0"} x)", std::nullopt},
    {"NulByteAfter", "{\"version\":\"1.4.0\"}\0{}"s, std::nullopt},
    {"ByteOrderMark", "\xEF\xBB\xBF{\"version\":\"1.4.0\"}", std::nullopt},
    {"EmptyArray", "[]", std::nullopt},
    {"TwoElementArray", R"(["1.4.0","1.5.0"])", std::nullopt},
    {"ArrayOfNumber", "[140]", std::nullopt},
    {"ArrayOfStringThenNumber", R"(["1.4.0",1])", std::nullopt},
    {"ArrayInArray", R"([["1.4.0"]])", std::nullopt},
    {"ObjectInArray", R"([{"version":"1.4.0"}])", std::nullopt},
    {"TopLevelString", R"("1.4.0")", std::nullopt},
    {"TopLevelNumber", "140", std::nullopt},
    {"TopLevelNull", "null", std::nullopt},
    {"Empty", "", std::nullopt},
    {"NotJson", "version=1.4.0", std::nullopt},
    {"CutShort", R"({"version":"1.4.0")", std::nullopt},
    {"SingleQuotes", "{'version':'1.4.0'}", std::nullopt},
    {"Comment", R"(/* installed */{"version":"1.4.0"})", std::nullopt},
    {"InvalidUtf8InVersion", "{\"version\":\"1.4.\xff\"}", std::nullopt},
    {"NumberTooLargeForADouble", R"({"version":"1.4.0","x":1e400})", std::nullopt},
};

// Adds nothing to the base; it ties the suite name to the parameter type that TEST_P and the
// instantiation below use.
class RecordParse : public testing::TestWithParam<ParseCase> {};

TEST_P(RecordParse, ReadsTheVersionOrNothing) {
    const auto& param = GetParam();
    const auto parsed = parse_installed_record(param.text);
    if (param.version) {
        // Must be an ASSERT: the next line reads through parsed, which is only allowed when it
        // holds a value.
        ASSERT_TRUE(parsed) << "expected version " << *param.version;
        EXPECT_EQ(parsed->version, *param.version);
    } else {
        // The message is built only when the expectation fails, which is exactly when parsed holds
        // a version to print.
        EXPECT_FALSE(parsed) << "read as version " << parsed->version;
    }
}

// The last argument replaces the numeric suffix with the case's name, so a failure reads as
// ".../EscapedKey" and can be picked by a filter.
INSTANTIATE_TEST_SUITE_P(Cases, RecordParse, testing::ValuesIn(PARSE_CASES),
                         [](const auto& test) { return std::string(test.param.name); });

// ---------------------------------------------------------------------------

TEST(RecordRead, IsNothingWhenTheRecordIsMissingUnreadableOrInvalid) {
    fixtures::TempDir dir;
    const auto folders = GameFolders::under(dir.path());
    EXPECT_FALSE(read_installed_version(folders)) << "missing";

    // Creating a child makes the record itself a folder with content, so its name exists but
    // cannot be read as a file.
    fs::create_directories(folders.record / "inside");
    EXPECT_FALSE(read_installed_version(folders)) << "a folder named game.json";
    // The folder has to go first, as write_file cannot open a path that is a folder.
    fs::remove_all(folders.record);

    // Well-formed JSON whose version is a number, so it is the parser that refuses it and not the
    // file access.
    write_file(folders.record, R"({"version":1})");
    EXPECT_FALSE(read_installed_version(folders)) << "invalid";
}

TEST(RecordRead, GivesTheVersionUnchanged) {
    fixtures::TempDir dir;
    const auto folders = GameFolders::under(dir.path());
    write_file(folders.record, "{\n  \"version\": \" 1.4.0-\\u03b2 \",\n  \"notes\": [1, 2]\n}\n");
    EXPECT_EQ(read_installed_version(folders), " 1.4.0-\xce\xb2 ");
}

TEST(RecordRead, ReadsARecordLargerThanOneReadChunk) {
    fixtures::TempDir dir;
    const auto folders = GameFolders::under(dir.path());
    // With 200 KiB of notes before the version and 300 KiB of blanks after the object, both the
    // version and the end of the text lie far into the file. A read that stopped early would lose
    // the version or leave the object open.
    const std::string padding(300 * 1024, ' ');
    write_file(folders.record, R"({"notes":")" + std::string(200 * 1024, 'n') +
                                   R"(","version":"1.4.0"})" + padding);
    EXPECT_EQ(read_installed_version(folders), "1.4.0");
}

// ---------------------------------------------------------------------------

TEST(RecordWrite, ReplacesTheRecordThroughTheTemporaryFile) {
    fixtures::TempDir dir;
    const auto folders = GameFolders::under(dir.path());
    write_file(folders.record, record_of("1.3.0"));
    // A longer leftover temporary file must be truncated, not overwritten in part.
    write_file(dir.path() / "game.json.tmp", std::string(100, '#'));

    const auto written = write_installed_record(folders.record, "1.4.0");
    ASSERT_TRUE(written) << written.error();
    // The new text has 19 bytes and the leftover had 100, so without truncation the record would
    // end in 81 "#" characters.
    EXPECT_EQ(read_file(folders.record), R"({"version":"1.4.0"})");
    EXPECT_FALSE(present(dir.path() / "game.json.tmp"));
    EXPECT_EQ(read_installed_version(folders), "1.4.0");
}

TEST(RecordWrite, FailsWithTheSystemsTextWhenTheTemporaryFileCannotBeMade) {
    fixtures::TempDir dir;
    // The folder "absent" does not exist and the write does not create it, so opening the
    // temporary file fails with ENOENT.
    const auto missing_parent = dir.path() / "absent" / "game.json";
    const auto result = write_installed_record(missing_parent, "1.4.0");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), system_text(ENOENT));

    const auto record = dir.path() / "game.json";
    // A folder takes the temporary file's name. Opening a folder for writing gives EISDIR, and the
    // record is never reached.
    fs::create_directories(dir.path() / "game.json.tmp");
    const auto blocked = write_installed_record(record, "1.4.0");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), system_text(EISDIR));
    EXPECT_FALSE(present(record));
}

TEST(RecordWrite, KeepsTheWrittenTemporaryFileWhenTheRenameFails) {
    fixtures::TempDir dir;
    const auto record = dir.path() / "game.json";
    // The record's name is taken by a folder with content. The temporary file can be written
    // beside it, but a file cannot be renamed onto a folder, so the failure falls on the last
    // step.
    write_file(record / "occupied", "a folder where the record belongs");

    const auto result = write_installed_record(record, "1.4.0");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), system_text(EISDIR));
    // The complete new text stays under the temporary name after the failure, and a later write
    // truncates it.
    EXPECT_EQ(read_file(dir.path() / "game.json.tmp"), R"({"version":"1.4.0"})");
    EXPECT_EQ(read_file(record / "occupied"), "a folder where the record belongs");
}

// ---------------------------------------------------------------------------

TEST(RenameWithRetry, RenamesAFolderAndReplacesAFileOfTheNewName) {
    fixtures::TempDir dir;
    make_release(dir.path() / "from", "moved");
    const auto renamed = rename_with_retry(dir.path() / "from", dir.path() / "to");
    ASSERT_TRUE(renamed) << renamed.error();
    EXPECT_EQ(release_in(dir.path() / "to"), "moved");
    EXPECT_FALSE(present(dir.path() / "from"));

    // The record write depends on this second half: its temporary file has to be able to land on a
    // record that already exists.
    write_file(dir.path() / "a", "new");
    write_file(dir.path() / "b", "old");
    const auto replaced = rename_with_retry(dir.path() / "a", dir.path() / "b");
    ASSERT_TRUE(replaced) << replaced.error();
    EXPECT_EQ(read_file(dir.path() / "b"), "new");
}

// How often the calling thread has blocked so far, other than for a page read
// from disk (a busy machine may have paged out what the attempts use). Failed
// renames of a missing file never block; each pause between attempts blocks
// exactly once.
long voluntary_switches() {
    // RUSAGE_THREAD counts the calling thread alone, so this has to run on the thread that makes
    // the attempts; other threads do not disturb the number.
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    // Each fault that needed the disk is taken as one blocking: 13 voluntary switches with 3 such
    // faults give 10.
    return usage.ru_nvcsw - usage.ru_majflt;
}

TEST(RenameWithRetry, AStopEndsTheRetriesAtOnce) {
    fixtures::TempDir dir;
    // Declared before the thread that refers to it, so the thread is joined before the source is
    // destroyed.
    std::stop_source stop;
    // Timed from before the stop's own clock starts.
    const auto start = Clock::now();
    // rename_with_retry blocks this thread, so the stop has to come from another one.
    std::jthread stopper([&stop] {
        std::this_thread::sleep_for(700ms);
        stop.request_stop();
    });
    const auto result =
        rename_with_retry(dir.path() / "absent", dir.path() / "to", stop.get_token());
    const auto elapsed = Clock::now() - start;
    ASSERT_FALSE(result);
    // A stopped call reports the error of its last attempt, not a text about the stop.
    EXPECT_EQ(result.error(), system_text(ENOENT));
    // The lower bound shows that the attempts went on until the stop; the upper bound shows that
    // no further full pause was started after it.
    EXPECT_GE(elapsed, 700ms);
    EXPECT_LT(elapsed, 700ms + RENAME_PAUSE) << "no attempt after the stop";
}

TEST(RenameWithRetrySlow, GivesUpAfterElevenAttemptsWithTheLastAttemptsText) {
    fixtures::TempDir dir;
    const auto from = dir.path() / "absent";
    const auto to = dir.path() / "to";
    // Code and data the attempts use are paged in first, so that a page fault
    // cannot block the thread and pass for a pause.
    ASSERT_FALSE(platform::rename_replacing(from, to));
    // One short sleep ahead of the measurement brings in the code for pausing as well.
    std::this_thread::sleep_for(1ms);

    // Only the difference counts, as the thread has already blocked before, for example in the
    // sleep above.
    const auto switches_before = voluntary_switches();
    const auto start = Clock::now();
    const auto result = rename_with_retry(from, to);
    const auto elapsed = Clock::now() - start;
    const auto pauses = voluntary_switches() - switches_before;

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), system_text(ENOENT));
    EXPECT_EQ(pauses, RENAME_ATTEMPTS - 1) << "eleven attempts have ten pauses between them";
    // A sleep can last longer than asked but not shorter, so the time has a lower bound only and
    // the exact number of attempts is taken from the pauses.
    EXPECT_GE(elapsed, (RENAME_ATTEMPTS - 1) * RENAME_PAUSE);
    RecordProperty(
        "elapsed_ms",
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
}

// ---------------------------------------------------------------------------

class CommitRelease : public testing::Test {
protected:
    // Members are built in the order they are declared: data_ needs dir_ and folders_ needs data_,
    // so the order must stay.
    fixtures::TempDir dir_;
    // One level below the temporary folder, so a test can make it immutable or mount a file system
    // on it without touching the parent.
    fs::path data_ = dir_.path() / "data";
    GameFolders folders_ = GameFolders::under(data_);
};

// There is neither a game folder nor a record yet, so the swap has nothing to move aside.
TEST_F(CommitRelease, FirstInstallMovesTheReleaseIntoPlace) {
    make_release(folders_.game_new, "new");
    const auto result = commit(folders_, "1.4.0");
    ASSERT_TRUE(result) << result.error();
    expect_committed(folders_, "new", "1.4.0");
}

TEST_F(CommitRelease, ReplacesTheInstalledReleaseAndRemovesIt) {
    make_release(folders_.game, "old");
    // A file that the new release does not have: it would survive if the new files were copied
    // over the old ones.
    write_file(folders_.game / "saves" / "only-in-old", "old");
    write_file(folders_.record, record_of("1.3.0"));
    make_release(folders_.game_new, "new");

    const auto result = commit(folders_, "1.4.0");
    ASSERT_TRUE(result) << result.error();
    expect_committed(folders_, "new", "1.4.0");
    EXPECT_FALSE(present(folders_.game / "saves")) << "the old release is replaced, not merged";
}

TEST_F(CommitRelease, AcceptsTheExecutableUnderBin) {
    // Only the place under "bin" holds the executable, so the commit must look beyond the root to
    // accept this release.
    make_release(folders_.game_new, "new", "bin/Brindlemoor.exe");
    const auto result = commit(folders_, "2.0.0-rc.1");
    ASSERT_TRUE(result) << result.error();
    expect_committed(folders_, "new", "2.0.0-rc.1");
}

struct NoExecutableCase {
    const char* name;
    // Prepares game.new and nothing else. A plain function pointer is enough because the lambdas
    // in the table capture nothing.
    void (*make)(const fs::path& game_new);
};

const NoExecutableCase NO_EXECUTABLE_CASES[] = {
    {"EmptyRelease", [](const fs::path& game_new) { fs::create_directories(game_new); }},
    {"ReleaseMissing", [](const fs::path&) {}},
    {"ExecutableIsAFolder",
     [](const fs::path& game_new) {
         // Both accepted places are taken by folders, so a check for the mere existence of the
         // name would let this release through.
         fs::create_directories(game_new / "Brindlemoor.exe");
         fs::create_directories(game_new / "bin" / "Brindlemoor.exe");
     }},
    {"OtherName",
     [](const fs::path& game_new) {
         // The root has the name in the wrong case, and the correct name sits in a folder that is
         // not one of the two accepted places.
         make_release(game_new, "new", "brindlemoor.exe");
         write_file(game_new / "game" / "Brindlemoor.exe", "one level too deep");
     }},
    {"LinkToNothing",
     [](const fs::path& game_new) {
         fs::create_directories(game_new);
         // The target is resolved from the link's own folder, where no such file exists: the name
         // is there but leads to no executable.
         fs::create_symlink("absent.exe", game_new / "Brindlemoor.exe");
     }},
};

class CommitReleaseWithoutExecutable : public testing::TestWithParam<NoExecutableCase> {};

TEST_P(CommitReleaseWithoutExecutable, FailsBeforeTouchingAnything) {
    fixtures::TempDir dir;
    const auto folders = GameFolders::under(dir.path());
    make_release(folders.game, "old");
    write_file(folders.record, record_of("1.3.0"));
    GetParam().make(folders.game_new);
    // ReleaseMissing creates no folder at all, so the later check compares with this state and
    // does not assume that one exists.
    const bool release_present = present(folders.game_new);

    const auto result = commit(folders, "1.4.0");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              R"(the release has none of ["Brindlemoor.exe", "bin/Brindlemoor.exe"])");
    EXPECT_EQ(release_in(folders.game), "old");
    EXPECT_EQ(read_file(folders.record), record_of("1.3.0"));
    EXPECT_EQ(present(folders.game_new), release_present);
    // No game.old means that the installed release was not moved aside before the executable was
    // looked for.
    EXPECT_FALSE(present(folders.game_old));
}

INSTANTIATE_TEST_SUITE_P(Cases, CommitReleaseWithoutExecutable,
                         testing::ValuesIn(NO_EXECUTABLE_CASES),
                         [](const auto& test) { return std::string(test.param.name); });

struct LeftoverCase {
    const char* name;
    // elsewhere is a folder outside the data folder, for cases in which the leftover points away
    // from it.
    void (*make)(const fs::path& game_old, const fs::path& elsewhere);
};

// A leftover "game.old" of any kind is cleared before "game" is moved there;
// a rename onto a folder with content, or of a folder onto a file, would fail.
const LeftoverCase LEFTOVER_CASES[] = {
    {"FolderWithContent",
     [](const fs::path& game_old, const fs::path&) {
         make_release(game_old, "stale");
         // Nested folders call for a recursive removal; deleting only the top level would fail.
         write_file(game_old / "deep" / "er" / "file", "stale");
     }},
    {"File", [](const fs::path& game_old, const fs::path&) { write_file(game_old, "stale"); }},
    {"LinkToAFolder",
     [](const fs::path& game_old, const fs::path& elsewhere) {
         fs::create_directories(game_old.parent_path());
         // The first argument is the target and the second the link to be made, so game.old points
         // at elsewhere.
         fs::create_directory_symlink(elsewhere, game_old);
     }},
};

class CommitReleaseOverLeftover : public testing::TestWithParam<LeftoverCase> {};

TEST_P(CommitReleaseOverLeftover, RemovesItFirstAndSwaps) {
    fixtures::TempDir dir;
    const auto folders = GameFolders::under(dir.path() / "data");
    const auto elsewhere = dir.path() / "elsewhere";
    // Lies beside the data folder and carries its own marker, so harm done through a link would
    // show at the end.
    make_release(elsewhere, "not ours");
    make_release(folders.game, "old");
    make_release(folders.game_new, "new");
    GetParam().make(folders.game_old, elsewhere);

    const auto result = commit(folders, "1.4.0");
    ASSERT_TRUE(result) << result.error();
    expect_committed(folders, "new", "1.4.0");
    EXPECT_EQ(release_in(elsewhere), "not ours") << "a link is removed, not what it points to";
}

INSTANTIATE_TEST_SUITE_P(Cases, CommitReleaseOverLeftover, testing::ValuesIn(LEFTOVER_CASES),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(CommitRelease, StopsWhenTheLeftoverCannotBeRemoved) {
    make_release(folders_.game, "old");
    write_file(folders_.record, record_of("1.3.0"));
    make_release(folders_.game_new, "new");
    make_release(folders_.game_old, "stale");
    // An immutable folder on Linux refuses to have entries added, removed or renamed, with EPERM.
    // This covers the entries of data_ only, not the files inside its subfolders, so the
    // leftover's own content is not checked below.
    ImmutableFolder immutable(data_);
    MAKE_IMMUTABLE_OR_SKIP(immutable);

    const auto result = commit(folders_, "1.4.0");
    // Lifted as soon as the call is over, since a folder that stayed immutable could not be
    // deleted with the temporary directory.
    immutable.clear();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), system_text(EPERM));
    EXPECT_EQ(release_in(folders_.game), "old");
    EXPECT_EQ(release_in(folders_.game_new), "new");
    EXPECT_EQ(read_file(folders_.record), record_of("1.3.0"));
}

// A swap cut short (a power cut, a crash between the two renames) left the
// previous release in game.old alone: it is put back first, then swapped
// out as any installed release.
TEST_F(CommitRelease, PutsASwapCutShortBackBeforeItsOwnSwap) {
    make_release(folders_.game_old, "previous");
    write_file(folders_.record, record_of("1.3.0"));
    make_release(folders_.game_new, "new");

    const auto result = commit(folders_, "1.4.0");
    ASSERT_TRUE(result) << result.error();
    expect_committed(folders_, "new", "1.4.0");
}

// Shares the fixture but has its own suite name, so a filter can leave out the tests that sit
// through retry pauses.
class CommitReleaseSlow : public CommitRelease {};

// The previous release that a cut-short swap left in game.old is the only
// one there: when it cannot be put back, nothing of it is removed.
TEST_F(CommitReleaseSlow, NeverRemovesTheOnlyReleaseItCannotPutBack) {
    make_release(folders_.game_old, "previous");
    write_file(folders_.record, record_of("1.3.0"));
    make_release(folders_.game_new, "new");
    ImmutableFolder immutable(data_);
    MAKE_IMMUTABLE_OR_SKIP(immutable);

    const auto result = commit(folders_, "1.4.0");
    immutable.clear();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), system_text(EPERM));
    // The files inside game.old are not protected by the immutable parent, so the marker survives
    // only because the commit leaves the folder alone. A successful run ends without game.old in
    // any case, so it takes a failed put-back to show this.
    EXPECT_EQ(release_in(folders_.game_old), "previous");
    EXPECT_EQ(release_in(folders_.game_new), "new");
    EXPECT_FALSE(present(folders_.game));
    EXPECT_EQ(read_file(folders_.record), record_of("1.3.0"));
}

TEST_F(CommitReleaseSlow, GivesUpWhenTheInstalledReleaseCannotBeMovedAside) {
    // There is no game.old here, so neither clearing nor putting back has anything to do and the
    // failure falls on moving "game" aside.
    make_release(folders_.game, "old");
    write_file(folders_.record, record_of("1.3.0"));
    make_release(folders_.game_new, "new");
    ImmutableFolder immutable(data_);
    MAKE_IMMUTABLE_OR_SKIP(immutable);

    const auto start = Clock::now();
    const auto result = commit(folders_, "1.4.0");
    const auto elapsed = Clock::now() - start;
    immutable.clear();

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), system_text(EPERM));
    // Ten pauses between eleven attempts: a shorter run would mean that the call gave up before
    // using them all.
    EXPECT_GE(elapsed, (RENAME_ATTEMPTS - 1) * RENAME_PAUSE) << "the rename was not retried";
    EXPECT_EQ(release_in(folders_.game), "old");
    EXPECT_EQ(release_in(folders_.game_new), "new");
    EXPECT_EQ(read_file(folders_.record), record_of("1.3.0"));
    EXPECT_FALSE(present(folders_.game_old));
    RecordProperty(
        "elapsed_ms",
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
}

TEST_F(CommitReleaseSlow, SucceedsWhenTheRenameFaultClearsWhileRetrying) {
    make_release(folders_.game, "old");
    write_file(folders_.record, record_of("1.3.0"));
    make_release(folders_.game_new, "new");
    ImmutableFolder immutable(data_);
    MAKE_IMMUTABLE_OR_SKIP(immutable);

    // Attempts come every RENAME_PAUSE from the start; clearing halfway
    // between two of them keeps the outcome independent of small delays.
    static constexpr auto FAULT_CLEARS_AFTER = 2250ms;
    // The thread refers to immutable, which is declared before it, so the join comes before the
    // destruction. The delay is a static constant and needs no capture.
    std::jthread clearer([&immutable] {
        std::this_thread::sleep_for(FAULT_CLEARS_AFTER);
        immutable.clear();
    });
    const auto start = Clock::now();
    const auto result = commit(folders_, "1.4.0");
    const auto elapsed = Clock::now() - start;

    ASSERT_TRUE(result) << result.error();
    // No attempt can succeed before the fault clears. The thread's timer may start slightly before
    // the clock below, and the half pause up to the next attempt makes up for that.
    EXPECT_GE(elapsed, FAULT_CLEARS_AFTER);
    expect_committed(folders_, "new", "1.4.0");
    RecordProperty(
        "elapsed_ms",
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
}

TEST_F(CommitRelease, FailsWithTheSystemsTextWhenTheRecordCannotBeWritten) {
    // Mounted before anything is written, so both releases and the record lie on the small file
    // system.
    SmallTmpfs tmpfs(data_);
    // Only a missing permission skips the test; any other mount error fails it in the next line.
    if (tmpfs.error() == EPERM) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    ASSERT_EQ(tmpfs.error(), 0) << system_text(tmpfs.error());
    make_release(folders_.game, "old");
    write_file(folders_.record, record_of("1.3.0"));
    make_release(folders_.game_new, "new");
    // Renames need no space on a tmpfs, so the swap gets as far as the record.
    ASSERT_EQ(fill_file_system(data_ / "filler"), ENOSPC);

    const auto result = commit(folders_, "1.4.0");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), system_text(ENOSPC));
    // The swap was complete when the record failed: the new release is in place and the record
    // still names 1.3.0. The old release is still in game.old, so it is removed only after the
    // record has been written.
    EXPECT_EQ(release_in(folders_.game), "new");
    EXPECT_EQ(release_in(folders_.game_old), "old");
    EXPECT_FALSE(present(folders_.game_new));
    EXPECT_EQ(read_file(folders_.record), record_of("1.3.0"));
}

// ---------------------------------------------------------------------------

enum class Game { absent, release, empty_folder };

// The state of "game" and "game.old" before the call and what must be found in both afterwards.
struct RestoreCase {
    const char* name;
    Game game;
    bool game_old;
    // The marker that release_in must give. "<missing>" stands for an absent folder and for an
    // empty one alike.
    std::string game_after;
    bool game_old_after;
};

// The previous release may move only in the first row, where "game" is absent and "game.old" is
// there. Where both exist, both stay as they are.
const RestoreCase RESTORE_CASES[] = {
    {"GameMissingPreviousInOld", Game::absent, true, "previous", false},
    {"GameHoldsAReleaseAndOld", Game::release, true, "current", true},
    // A rename would replace an empty folder, so only the check keeps it.
    {"GameIsAnEmptyFolderAndOld", Game::empty_folder, true, "<missing>", true},
    {"GameOnly", Game::release, false, "current", false},
    {"Neither", Game::absent, false, "<missing>", false},
};

class RestoreInterruptedSwap : public testing::TestWithParam<RestoreCase> {};

TEST_P(RestoreInterruptedSwap, PutsThePreviousReleaseBackOnlyWhenGameIsMissing) {
    const auto& param = GetParam();
    fixtures::TempDir dir;
    const auto folders = GameFolders::under(dir.path());
    if (param.game == Game::release) make_release(folders.game, "current");
    if (param.game == Game::empty_folder) fs::create_directories(folders.game);
    if (param.game_old) make_release(folders.game_old, "previous");

    restore_interrupted_swap(folders);
    EXPECT_EQ(release_in(folders.game), param.game_after);
    EXPECT_EQ(present(folders.game_old), param.game_old_after);
    // Needed because the marker cannot tell an empty "game" from none. The folder must exist if it
    // did before or if there was a release to put back: absent with game.old gives true, absent
    // without it gives false.
    EXPECT_EQ(present(folders.game), param.game != Game::absent || param.game_old);
}

INSTANTIATE_TEST_SUITE_P(Cases, RestoreInterruptedSwap, testing::ValuesIn(RESTORE_CASES),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(RestoreInterruptedSwapOverLink, LeavesADanglingLinkNamedGameAlone) {
    fixtures::TempDir dir;
    const auto folders = GameFolders::under(dir.path());
    // A check that followed the link would take "game" for missing and try to move game.old there;
    // the name itself counts as taken.
    fs::create_symlink("absent", folders.game);
    make_release(folders.game_old, "previous");

    restore_interrupted_swap(folders);
    EXPECT_TRUE(fs::is_symlink(folders.game));
    EXPECT_EQ(release_in(folders.game_old), "previous");
}

}  // namespace
}  // namespace larkspur::game
