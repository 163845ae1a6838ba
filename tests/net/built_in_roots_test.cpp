// The roots built into the launcher against the certificates on this machine
// as the tests run: Debian's Mozilla set exactly, and none of the roots the
// machine's store adds to it. And the configure step that assembles the set,
// run as a script over folders of the test's own.
#include "net/built_in_roots.hpp"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace larkspur::net {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

// The reference that the built-in set is compared with; the tests read its files anew on each run.
const fs::path MOZILLA_ROOTS = "/usr/share/ca-certificates/mozilla";
const fs::path PACKAGE_SUMS = "/var/lib/dpkg/info/ca-certificates.md5sums";
// Where an administrator or an interception proxy adds roots to the machine's
// store, and the store's bundle that update-ca-certificates writes.
const fs::path LOCAL_ROOTS = "/usr/local/share/ca-certificates";
const fs::path MACHINE_STORE = "/etc/ssl/certs/ca-certificates.crt";

// The certificates of PEM text, each as its base64 without line breaks,
// sorted.
std::vector<std::string> certificates_in(std::string_view pem) {
    // The match is on the whole marker line, so other kinds of PEM block, such as keys, are passed
    // over.
    constexpr std::string_view BEGIN = "-----BEGIN CERTIFICATE-----";
    constexpr std::string_view END = "-----END CERTIFICATE-----";
    std::vector<std::string> found;
    for (auto start = pem.find(BEGIN); start != std::string_view::npos;
         start = pem.find(BEGIN, start)) {
        start += BEGIN.size();
        const auto end = pem.find(END, start);
        // A certificate whose end marker is missing is dropped, and the scan stops there with what
        // was found before it.
        if (end == std::string_view::npos) break;
        std::string body;
        // Line breaks and blanks are taken out so that the same certificate wrapped at another
        // width still compares equal.
        std::ranges::copy_if(pem.substr(start, end - start), std::back_inserter(body),
                             [](char c) { return c != '\n' && c != '\r' && c != ' '; });
        found.push_back(std::move(body));
        start = end;
    }
    // The callers compare with ==, binary_search and set_difference, which need both sides in the
    // same order.
    std::ranges::sort(found);
    return found;
}

// Gathers the certificates of a folder and its subfolders into one sorted list. Each file's list
// arrives sorted, but the lists placed one after another are not, hence the second sort.
std::vector<std::string> certificates_in_files(const fs::path& folder) {
    std::vector<std::string> found;
    // recursive_directory_iterator throws on a folder that does not exist; here a missing folder
    // counts as one without certificates.
    if (!fs::is_directory(folder)) return found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        std::ranges::move(certificates_in(fixtures::read_file(entry.path())),
                          std::back_inserter(found));
    }
    std::ranges::sort(found);
    return found;
}

// Decides what the built-in roots are measured against: the bundle named to the build, or the
// Mozilla folder. The test on the machine's added roots is skipped when a bundle was named.
bool names_its_own_bundle() {
    return !std::string_view(LARKSPUR_TEST_CA_BUNDLE).empty();
}

TEST(BuiltInRoots, AreTheCertificatesTheBuildWasGiven) {
    const auto built_in = certificates_in(built_in_roots());
    // Two empty lists would compare equal, so an empty built-in set has to fail before the
    // comparison.
    ASSERT_FALSE(built_in.empty());
    if (names_its_own_bundle()) {
        EXPECT_EQ(built_in, certificates_in(fixtures::read_file(LARKSPUR_TEST_CA_BUNDLE)));
        return;
    }
    const auto mozilla = certificates_in_files(MOZILLA_ROOTS);
    // The sizes are compared on their own so that a failure shows both counts. The contents go
    // through EXPECT_TRUE, which keeps the full base64 of every root out of the output.
    EXPECT_EQ(built_in.size(), mozilla.size());
    EXPECT_TRUE(built_in == mozilla) << "the built-in roots are not Debian's Mozilla set";
}

// Works out the machine's own roots as store plus local folder minus the Mozilla set, then looks
// for each of them in the built-in set. With a store of A, B, X, a local folder of X, Y and a
// Mozilla set of A, B, the roots looked for are X and Y.
TEST(BuiltInRoots, HoldNoneOfTheRootsTheMachineAddsToTheMozillaSet) {
    if (names_its_own_bundle()) GTEST_SKIP() << "the build named its own bundle";
    const auto built_in = certificates_in(built_in_roots());
    const auto mozilla = certificates_in_files(MOZILLA_ROOTS);
    auto machine = certificates_in(fixtures::read_file(MACHINE_STORE));
    // The local folder is read as well because a root placed there reaches the store's bundle only
    // when update-ca-certificates runs.
    std::ranges::move(certificates_in_files(LOCAL_ROOTS), std::back_inserter(machine));
    std::ranges::sort(machine);
    // set_difference pairs off equal elements one for one. A Mozilla root held twice in this list
    // and once in the Mozilla set would be left over as an added one, so duplicates go first;
    // unique needs the sort above for that.
    machine.erase(std::ranges::unique(machine).begin(), machine.end());
    std::vector<std::string> added;
    std::ranges::set_difference(machine, mozilla, std::back_inserter(added));
    // Puts the count in the test report: with 0 the loop below has nothing to check, and the pass
    // says little.
    RecordProperty("roots_the_machine_adds", static_cast<int>(added.size()));
    for (const auto& root : added) {
        EXPECT_FALSE(std::ranges::binary_search(built_in, root))
            << "a root of this machine's own is built in: " << root.substr(0, 64) << "...";
    }
}

// cmake/MozillaRoots.cmake over a folder of the test's own, listed in a file
// list as dpkg keeps it (MD5 sums, paths relative to /, made by md5sum).
class MozillaRootsScript : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(folder_);
        // B is written before A, so the order of creation differs from the order of names that the
        // joined bundle must have.
        fixtures::write_file(folder_ / "B_Root.crt", "second\n");
        // Has no line break at its end, so the bundle shows whether the script adds one between
        // files.
        fixtures::write_file(folder_ / "A_Root.crt", "first");
        // A name with bytes outside ASCII and equals signs. The letter d is written as \x64
        // because a plain d after \xa4 would be read as one more digit of that escape.
        fixtures::write_file(folder_ / "C_R\xc3\xa4\x64_=Root=.crt", "third\n");
    }

    // Lists the folder's files as they are now.
    void list_package() {
        // The shell gets the folder as $0 and the list as $1, so neither path is parsed as shell
        // text. Running from / with the leading slash cut off turns /tmp/t/mozilla into entries
        // like tmp/t/mozilla/A_Root.crt.
        const auto listed =
            fixtures::run_to_end({"/bin/sh", "-c", "cd / && md5sum \"${0#/}\"/* > \"$1\"",
                                  folder_.string(), sums_.string()});
        ASSERT_EQ(listed.status, 0) << listed.output;
    }

    // CMake's messages with their lines joined again: it wraps them.
    fixtures::Finished assemble() const {
        // The shell joins standard error to standard output, then exec replaces it with CMake, so
        // the status is CMake's own. The -D settings stand before -P because CMake requires that
        // order.
        auto outcome = fixtures::run_to_end(
            {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", LARKSPUR_CMAKE,
             "-DFOLDER=" + folder_.string(), "-DPACKAGE_SUMS=" + sums_.string(),
             "-DBUNDLE=" + bundle_.string(), "-P", LARKSPUR_MOZILLA_ROOTS_SCRIPT});
        // Each run of blanks and line breaks becomes one space, and those at the start are
        // dropped: "file\n  list" turns into "file list". Tests can then look for a whole sentence
        // wherever CMake broke it.
        std::string joined;
        for (const char c : outcome.output) {
            const bool blank = c == ' ' || c == '\n';
            if (!blank)
                joined += c;
            else if (!joined.empty() && joined.back() != ' ')
                joined += ' ';
        }
        outcome.output = std::move(joined);
        return outcome;
    }

    // Runs the script and expects a failure that names the file with its reason and leaves no
    // bundle. The bundle must not exist beforehand, so no successful assemble() may come first in
    // the same test.
    void expect_refused(std::string_view file, std::string_view reason) const {
        const auto outcome = assemble();
        EXPECT_NE(outcome.status, 0);
        EXPECT_THAT(outcome.output, HasSubstr("The built-in roots must be Debian's Mozilla set"));
        EXPECT_THAT(outcome.output,
                    HasSubstr((folder_ / file).string() + " (" + std::string(reason) + ")"));
        EXPECT_FALSE(fs::exists(bundle_)) << "a bundle was written all the same";
    }

    // Declared ahead of the paths because their initialisers call dir_.path(), and members are
    // initialised in the order of declaration.
    fixtures::TempDir dir_;
    fs::path folder_ = dir_.path() / "mozilla";
    fs::path sums_ = dir_.path() / "ca-certificates.md5sums";
    fs::path bundle_ = dir_.path() / "roots.pem";
};

TEST_F(MozillaRootsScript, JoinsThePackagesFilesInNameOrder) {
    list_package();
    const auto outcome = assemble();
    ASSERT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_EQ(fixtures::read_file(bundle_), "first\nsecond\nthird\n");
}

TEST_F(MozillaRootsScript, RefusesAFileThePackageDoesNotList) {
    // The list is made before the extra file is written; made afterwards, it would include that
    // file and there would be nothing to refuse.
    list_package();
    fixtures::write_file(folder_ / "Interception_Proxy.crt", "local\n");
    expect_refused("Interception_Proxy.crt", "not a file of the package");
}

TEST_F(MozillaRootsScript, RefusesAFileChangedSinceItWasInstalled) {
    // Listed first, so the recorded sum belongs to the old contents and no longer matches after
    // the write below.
    list_package();
    fixtures::write_file(folder_ / "B_Root.crt", "second\nlocal\n");
    expect_refused("B_Root.crt", "changed since it was installed");
}

TEST_F(MozillaRootsScript, RefusesAnEmptyFolderOrAMissingFileList) {
    // Runs before list_package(), while the file list does not exist yet.
    const auto unlisted = assemble();
    EXPECT_NE(unlisted.status, 0);
    EXPECT_THAT(unlisted.output, HasSubstr("file list " + sums_.string() + " is missing"));

    // Listed while the folder still has files: in an empty one the shell would hand md5sum the
    // unexpanded pattern, and the listing itself would fail.
    list_package();
    for (const auto& entry : fs::directory_iterator(folder_))
        fs::remove(entry.path());
    const auto empty = assemble();
    EXPECT_NE(empty.status, 0);
    EXPECT_THAT(empty.output, HasSubstr(folder_.string() + " holds no certificates"));
    EXPECT_FALSE(fs::exists(bundle_));
}

}  // namespace
}  // namespace larkspur::net
