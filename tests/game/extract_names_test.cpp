// The names a release may hold: each one judged alone by the name rule, and
// all of them together by what Windows takes for one file or folder. Runs
// in the Windows suite as well: the rule is the same on both systems.
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "game/extract.hpp"
#include "game/extract/name_clashes.hpp"

namespace larkspur::game {
namespace {

using namespace std::string_literals;

// ---- The name rule ------------------------------------------------------------------------------

struct NameCase {
    std::string name;
    bool safe;
};

void PrintTo(const NameCase& c, std::ostream* out) {
    *out << '"';
    for (const char byte : c.name) {
        if (byte == '\0') {
            *out << "\\0";
        } else {
            *out << byte;
        }
    }
    *out << "\" -> " << (c.safe ? "safe" : "unsafe");
}

class EntryNameRule : public testing::TestWithParam<NameCase> {};

TEST_P(EntryNameRule, JudgesTheStoredName) {
    EXPECT_EQ(is_safe_entry_name(GetParam().name), GetParam().safe);
}

INSTANTIATE_TEST_SUITE_P(
    Names, EntryNameRule,
    testing::Values(
        // Inside the target.
        NameCase{"a.txt", true}, NameCase{"bin/data/x.bin", true}, NameCase{"dir/", true},
        NameCase{"a/../b.txt", true}, NameCase{"./x", true}, NameCase{"a//b", true},
        NameCase{"a/./b", true}, NameCase{"a\\b.txt", true}, NameCase{"a/b/../../c", true},
        NameCase{"a/..", true}, NameCase{".", true}, NameCase{"", true}, NameCase{"..a/b", true},
        NameCase{".hidden", true}, NameCase{"a.b.c", true}, NameCase{" leading", true},
        NameCase{"a b/c d.txt", true}, NameCase{"\xc3\xa9t\xc3\xa9/caf\xc3\xa9.txt", true},
        // Climbing out.
        NameCase{"..", false}, NameCase{"../evil.txt", false}, NameCase{"..\\x", false},
        NameCase{"a/../../evil.txt", false}, NameCase{"a\\..\\..\\x", false},
        NameCase{"a/b/../../../c", false}, NameCase{"./../x", false},
        NameCase{"a/../b/../..", false},
        // Rooted, drive, UNC and device names.
        NameCase{"/evil.txt", false}, NameCase{"\\evil.txt", false},
        NameCase{"C:\\evil.txt", false}, NameCase{"c:evil", false}, NameCase{"x:", false},
        NameCase{"Z:/x", false}, NameCase{"\\\\server\\share\\x", false},
        NameCase{"//server/share", false}, NameCase{"\\\\?\\C:\\x", false},
        NameCase{"\\\\.\\COM1", false}, NameCase{"//?/x", false}, NameCase{"//./x", false},
        // NUL bytes, wherever they are.
        NameCase{"nul\0.txt"s, false}, NameCase{"\0"s, false}, NameCase{"a/b\0"s, false},
        // A colon anywhere: a stream of a file, or a drive-relative name.
        NameCase{"ab:c", false}, NameCase{"a/c:x", false}, NameCase{"1:x", false},
        NameCase{"readme.txt:hidden", false}, NameCase{"data/a.pak::$DATA", false},
        NameCase{"a:/b", false}, NameCase{":", false},
        // A component that ends in a dot or a space, which Windows drops.
        NameCase{"...", false}, NameCase{"a../b", false}, NameCase{"file.", false},
        NameCase{"file ", false}, NameCase{"dir./x", false}, NameCase{"dir /x", false},
        NameCase{"a\\b.", false}, NameCase{"x. ", false}, NameCase{"dir. /", false},
        // Devices, in any case, with or without an extension, as any component.
        NameCase{"nul", false}, NameCase{"NUL.txt", false}, NameCase{"bin/Con.dll", false},
        NameCase{"aux.tar.gz", false}, NameCase{"com1 .log", false}, NameCase{"Prn", false},
        NameCase{"lpt9", false}, NameCase{"COM1", false}, NameCase{"LpT1.bin", false},
        NameCase{"data/nul/x.txt", false}, NameCase{"aux\\x", false}, NameCase{"CON/", false},
        NameCase{"com9.", false}, NameCase{"nul  .txt", false},
        // ... with the superscripts ¹ ² ³ as the digit, in UTF-8 or, in a name
        // that is not, as code page 437 has ².
        NameCase{"COM\xc2\xb9", false}, NameCase{"lpt\xc2\xb2.txt", false},
        NameCase{"a/Com\xc2\xb3", false}, NameCase{"COM\xfd", false},
        NameCase{"data/lpt\xfd.bin", false},
        // Names that only begin like a device, or that Windows reads otherwise.
        NameCase{"console.txt", true}, NameCase{"nullable", true}, NameCase{"COM10", true},
        NameCase{"LPT0", true}, NameCase{"COM", true}, NameCase{"lpt", true},
        NameCase{"auxiliary/x", true}, NameCase{"con_fig", true}, NameCase{"com1x.txt", true},
        NameCase{"x.nul", true}, NameCase{".con", true}, NameCase{" nul", true},
        NameCase{"COM\xc2\xb4", true}, NameCase{"COM\xe2\x81\xb4", true},
        NameCase{"COM\xc2\xb9/caf\x82", true}, NameCase{"COM\xfd\xc2", true},
        NameCase{"caf\xc3\xa9/COM\xfd", false}));

// ---- Names Windows takes for one --------------------------------------------------------------

struct ClashCase {
    const char* label;
    std::vector<std::string> paths;
    // The first path that clashes with one before it.
    std::optional<std::size_t> clash;
};

void PrintTo(const ClashCase& c, std::ostream* out) {
    *out << c.label;
}

class NameClashRule : public testing::TestWithParam<ClashCase> {};

TEST_P(NameClashRule, FindsTheFirstPathThatClashes) {
    extraction::NameClashes clashes;
    std::optional<std::size_t> found;
    for (std::size_t index = 0; index < GetParam().paths.size() && !found; ++index) {
        if (!clashes.add(GetParam().paths[index])) found = index;
    }
    EXPECT_EQ(found, GetParam().clash);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, NameClashRule,
    testing::Values(
        ClashCase{"FilesDifferingInCase", {"Data/a.pak", "data/A.pak"}, 1},
        ClashCase{"FoldersDifferingInCase", {"Data/x", "data/y"}, 1},
        ClashCase{"FolderEntryAndFile", {"Data/", "b.txt", "data/x"}, 2},
        ClashCase{"FileAndFolder", {"a", "A/b"}, 1}, ClashCase{"Backslashes", {"a/b", "a\\B"}, 1},
        ClashCase{"DotsAndEmptyComponents", {"a/./b", "a//B"}, 1},
        ClashCase{"ResolvedParent", {"x/../Readme", "README"}, 1},
        ClashCase{"FolderLeftByParent", {"x/../a", "X/b"}, 1},
        ClashCase{"LaterPair", {"a", "b", "c/d", "B"}, 3},
        ClashCase{"RepeatedName", {"data/x", "data/x"}, std::nullopt},
        ClashCase{"SameFolder", {"data/x", "data/y", "data/", "data\\z"}, std::nullopt},
        ClashCase{"SameNameInOtherFolders", {"a/x", "b/X", "X"}, std::nullopt},
        ClashCase{"LatinAccents", {"caf\xc3\xa9", "CAF\xc3\x89"}, 1},
        ClashCase{"LatinExtended", {"\xc4\x81", "\xc4\x80"}, 1},          // ā Ā
        ClashCase{"TitleCaseDigraph", {"\xc7\x85", "\xc7\x86"}, 1},       // ǅ ǆ
        ClashCase{"Greek", {"\xce\xb1\xce\xbb", "\xce\x91\xce\x9b"}, 1},  // αλ ΑΛ
        ClashCase{"Cyrillic", {"\xd0\xb4\xd0\xb0", "\xd0\x94\xd0\x90"}, 1},
        ClashCase{"Armenian", {"\xd5\xa1", "\xd4\xb1"}, 1},            // ա Ա
        ClashCase{"Glagolitic", {"\xe2\xb0\xb0", "\xe2\xb0\x80"}, 1},  // ⰰ Ⰰ
        ClashCase{"Fullwidth", {"\xef\xbd\x81", "\xef\xbc\xa1"}, 1},   // ａ Ａ
        // ß has no capital of its own letter; beyond the Basic Multilingual
        // Plane (Deseret) Windows compares without case; composed and
        // decomposed accents are other names.
        ClashCase{"SharpS",
                  {"stra\xc3\x9f"
                   "e",
                   "STRASSE",
                   "STRA\xe1\xba\x9e"
                   "E"},
                  std::nullopt},
        ClashCase{"BeyondTheBasicPlane", {"\xf0\x90\x90\xa8", "\xf0\x90\x90\x80"}, std::nullopt},
        ClashCase{"Decomposed", {"caf\xc3\xa9", "cafe\xcc\x81"}, std::nullopt}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

TEST(WindowsNameKey, IsTheUpperCaseOfEachCodePoint) {
    EXPECT_EQ(extraction::windows_name_key("data/a.pak"), "DATA/A.PAK");
    EXPECT_EQ(extraction::windows_name_key("caf\xc3\xa9-\xce\xb1"), "CAF\xc3\x89-\xce\x91");
    EXPECT_EQ(extraction::windows_name_key("\xf0\x90\x90\xa8"), "\xf0\x90\x90\xa8");
}

}  // namespace
}  // namespace larkspur::game
