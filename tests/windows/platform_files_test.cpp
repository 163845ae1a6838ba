// Files and folders on Windows: UTF-8 names in, UTF-16 at the system, paths
// past MAX_PATH, renames that replace, appending writes, and trees removed.
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/data_folder.hpp"
#include "platform/file.hpp"
#include "platform/output_tree.hpp"
#include "platform/rename.hpp"
#include "platform/win32/wide.hpp"
#include "windows/scratch_folder.hpp"

namespace larkspur::platform {
namespace {

namespace fs = std::filesystem;
using fixtures::ScratchFolder;

// A UTF-8 literal as the launcher's code holds its texts.
std::string utf8(std::u8string_view text) {
    return {reinterpret_cast<const char*>(text.data()), text.size()};
}

void write_file(const fs::path& path, std::string_view content,
                OutputFile::Mode mode = OutputFile::Mode::truncate) {
    auto file = OutputFile::open(path, mode);
    ASSERT_TRUE(file) << file.error();
    ASSERT_TRUE(file->write(std::as_bytes(std::span(content))));
    ASSERT_TRUE(file->close());
}

bool present(const fs::path& path) {
    return ::GetFileAttributesW(win32::long_path(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Makes `folder` and every folder above it, whatever its length.
void make_folders(const fs::path& folder) {
    const auto base = folder.root_path();
    auto tree = OutputTree::open(base);
    ASSERT_TRUE(tree) << tree.error();
    ASSERT_TRUE(tree->enter(win32::narrow(folder.lexically_relative(base).generic_wstring())));
}

TEST(WindowsDataFolder, IsTheLocalAppDataKnownFolderJoinedWithTheIdentifier) {
    const auto folder = user_data_folder("com.brindlemoor.launcher");
    ASSERT_TRUE(folder) << folder.error();
    const wchar_t* local = ::_wgetenv(L"LOCALAPPDATA");
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(folder->native(), (fs::path(local) / L"com.brindlemoor.launcher").native());
    EXPECT_TRUE(fs::is_directory(folder->parent_path()));
}

TEST(WindowsFiles, ATreeBelowALongNonAsciiPathIsWrittenAndReadBack) {
    const ScratchFolder scratch;
    const auto root = fixtures::long_folder_below(scratch.path());
    ASSERT_GT(root.native().size(), 400u);
    auto tree = OutputTree::open(scratch.path());
    ASSERT_TRUE(tree) << tree.error();
    const auto relative = win32::narrow(root.lexically_relative(scratch.path()).generic_wstring());
    ASSERT_TRUE(tree->enter(relative + utf8(u8"/données/./x/../ünter/")));
    auto file = tree->create(utf8(u8"Karte ß 地図.txt"), false);
    ASSERT_TRUE(file) << file.error();
    const std::string_view content = "the map";
    ASSERT_TRUE(file->write(
        std::span(reinterpret_cast<const unsigned char*>(content.data()), content.size())));
    ASSERT_TRUE(file->close());

    EXPECT_EQ(fixtures::read_whole(root / fs::path(u8"données/ünter/Karte ß 地図.txt")), content);
    EXPECT_FALSE(present(root / fs::path(u8"données/x")));
}

TEST(WindowsFiles, EnteringAFolderWhereAFileStandsFailsWithTheSystemsText) {
    const ScratchFolder scratch;
    write_file(scratch.path() / L"data", "a file");
    auto tree = OutputTree::open(scratch.path());
    ASSERT_TRUE(tree) << tree.error();
    const auto entered = tree->enter("data/levels");
    ASSERT_FALSE(entered);
    EXPECT_FALSE(entered.error().empty());
    EXPECT_EQ(fixtures::read_whole(scratch.path() / L"data"), "a file");
}

TEST(WindowsFiles, AppendingWritesGoAfterTheEndAndTruncatingStartsOver) {
    const ScratchFolder scratch;
    const auto folder = fixtures::long_folder_below(scratch.path());
    make_folders(folder);
    const auto file = folder / fs::path(u8"téléchargement.part");
    write_file(file, "first ", OutputFile::Mode::append);
    write_file(file, "second", OutputFile::Mode::append);
    EXPECT_EQ(fixtures::read_whole(file), "first second");
    write_file(file, "over", OutputFile::Mode::truncate);
    EXPECT_EQ(fixtures::read_whole(file), "over");
}

TEST(WindowsFiles, OpeningInAMissingFolderFailsWithTheSystemsText) {
    const ScratchFolder scratch;
    const auto opened =
        OutputFile::open(scratch.path() / L"missing" / L"file", OutputFile::Mode::append);
    ASSERT_FALSE(opened);
    EXPECT_FALSE(opened.error().empty());
    const auto read = open_for_reading(scratch.path() / L"missing.txt");
    ASSERT_FALSE(read);
    EXPECT_FALSE(read.error().empty());
}

TEST(WindowsRename, ReplacesAFileAndAFolderMovesWhole) {
    const ScratchFolder scratch;
    const auto folder = fixtures::long_folder_below(scratch.path());
    make_folders(folder / L"release");
    write_file(folder / L"release" / fs::path(u8"Brindlemoor.exe"), "game");
    write_file(folder / fs::path(u8"spiel.json.tmp"), "new");
    write_file(folder / fs::path(u8"spiel.json"), "old");

    ASSERT_TRUE(
        rename_replacing(folder / fs::path(u8"spiel.json.tmp"), folder / fs::path(u8"spiel.json")));
    EXPECT_EQ(fixtures::read_whole(folder / fs::path(u8"spiel.json")), "new");
    EXPECT_FALSE(present(folder / fs::path(u8"spiel.json.tmp")));

    ASSERT_TRUE(rename_replacing(folder / L"release", folder / fs::path(u8"Spiel ü")));
    EXPECT_EQ(fixtures::read_whole(folder / fs::path(u8"Spiel ü/Brindlemoor.exe")), "game");
}

TEST(WindowsRename, FailsWhileTheFileIsOpenWithoutLeaveToDeleteAndChangesNothing) {
    const ScratchFolder scratch;
    const auto from = scratch.path() / L"new.json";
    const auto to = scratch.path() / L"game.json";
    write_file(from, "new");
    write_file(to, "old");
    // As a running program holds its own files: readers welcome, no deleting.
    const win32::Handle held(::CreateFileW(to.c_str(), GENERIC_READ,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(held);
    const auto renamed = rename_replacing(from, to);
    ASSERT_FALSE(renamed);
    EXPECT_FALSE(renamed.error().empty());
    EXPECT_EQ(fixtures::read_whole(to), "old");
    EXPECT_EQ(fixtures::read_whole(from), "new");
}

TEST(WindowsRemoveTree, RemovesALongTreeWithReadOnlyFilesAndNothingIsSuccess) {
    const ScratchFolder scratch;
    const auto top = scratch.path() / L"game.old";
    const auto deep = fixtures::long_folder_below(top);
    make_folders(deep);
    write_file(deep / L"level.dat", "level");
    write_file(top / L"readme.txt", "read me");
    ASSERT_TRUE(::SetFileAttributesW(win32::long_path(top / L"readme.txt").c_str(),
                                     FILE_ATTRIBUTE_READONLY));

    const auto removed = remove_tree(top);
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_FALSE(present(top));
    EXPECT_TRUE(present(scratch.path()));
    EXPECT_TRUE(remove_tree(top));
}

// The file's identity and its count of names, as Windows keeps them.
BY_HANDLE_FILE_INFORMATION identity_of(const fs::path& path) {
    BY_HANDLE_FILE_INFORMATION information{};
    const win32::Handle file(::CreateFileW(win32::long_path(path).c_str(), 0,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file) ::GetFileInformationByHandle(file.get(), &information);
    return information;
}

TEST(WindowsInputFile, ReadsInOrderAndAtOffsetsBelowALongNonAsciiPath) {
    const ScratchFolder scratch;
    const auto folder = fixtures::long_folder_below(scratch.path());
    make_folders(folder / fs::path(u8"données"));
    write_file(folder / fs::path(u8"données/Karte ß.bin"), "0123456789");

    auto file = InputFile::open_below(folder, utf8(u8"données/Karte ß.bin"));
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(file->size(), 10u);
    unsigned char bytes[4];
    ASSERT_EQ(file->read_at(6, bytes), 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 4), "6789");
    EXPECT_EQ(file->read_at(10, bytes), 0u) << "past the end";
    ASSERT_EQ(file->read(bytes), 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 4), "0123");

    const auto missing = InputFile::open(scratch.path() / L"missing.bin");
    ASSERT_FALSE(missing);
    EXPECT_FALSE(missing.error().empty());
    EXPECT_FALSE(InputFile::open(scratch.path())) << "a folder is not a file to read";
}

TEST(WindowsInputFile, AFileWrittenInPlaceHasAnotherIdentity) {
    const ScratchFolder scratch;
    write_file(scratch.path() / L"level.dat", "level");
    auto file = InputFile::open(scratch.path() / L"level.dat");
    ASSERT_TRUE(file) << file.error();
    // Once the clock's tick in which it was written has passed, any later
    // write moves its change time on.
    auto found = file->identity();
    for (int tries = 0; found && !found->settled && tries < 200; ++tries) {
        ::Sleep(10);
        found = file->identity();
    }
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(found->settled);
    EXPECT_EQ(found->size, 5u);
    EXPECT_TRUE(file->identity()->same_as(*found));

    write_file(scratch.path() / L"level.dat", "LEVEL");
    const auto written = file->identity();
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(written->file, found->file);
    EXPECT_EQ(written->size, found->size);
    EXPECT_FALSE(written->same_as(*found));
}

// An installed file and a second name for it in game.new, read-only, as a
// launcher that linked unchanged files left them.
struct LinkedReadOnly {
    fs::path installed;
    fs::path linked;
};

LinkedReadOnly link_read_only(const fs::path& scratch) {
    make_folders(scratch / L"game");
    make_folders(scratch / L"game.new" / fs::path(u8"données"));
    LinkedReadOnly files{scratch / L"game/level.dat",
                         scratch / L"game.new" / fs::path(u8"données/level.dat")};
    write_file(files.installed, "installed");
    EXPECT_TRUE(::CreateHardLinkW(win32::long_path(files.linked).c_str(),
                                  win32::long_path(files.installed).c_str(), nullptr));
    EXPECT_TRUE(
        ::SetFileAttributesW(win32::long_path(files.installed).c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(identity_of(files.installed).nNumberOfLinks, 2u);
    return files;
}

TEST(WindowsRemoveTree, AReadOnlyFileLinkedFromAnotherTreeStaysReadOnlyThere) {
    const ScratchFolder scratch;
    const auto files = link_read_only(scratch.path());

    const auto removed = remove_tree(scratch.path() / L"game.new");
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_FALSE(present(scratch.path() / L"game.new"));
    const auto installed = identity_of(files.installed);
    EXPECT_EQ(installed.nNumberOfLinks, 1u);
    EXPECT_NE(installed.dwFileAttributes & FILE_ATTRIBUTE_READONLY, 0u);
    EXPECT_EQ(fixtures::read_whole(files.installed), "installed");
}

TEST(WindowsFlush, PassesOverAReadOnlyFileLinkedFromAnotherTree) {
    const ScratchFolder scratch;
    const auto files = link_read_only(scratch.path());
    write_file(scratch.path() / L"game.new/other.dat", "other");

    const auto flushed = flush_file_system(scratch.path() / L"game.new");
    EXPECT_TRUE(flushed) << flushed.error();
    EXPECT_NE(identity_of(files.installed).dwFileAttributes & FILE_ATTRIBUTE_READONLY, 0u);
}

TEST(WindowsFlush, FlushesEveryFileBelowAFolder) {
    const ScratchFolder scratch;
    const auto deep = fixtures::long_folder_below(scratch.path() / L"game.new");
    make_folders(deep);
    write_file(deep / L"level.dat", "level");
    const auto flushed = flush_file_system(scratch.path() / L"game.new");
    EXPECT_TRUE(flushed) << flushed.error();
}

}  // namespace
}  // namespace larkspur::platform
