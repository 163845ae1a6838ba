// scripts/make-release.sh --sign: the manifest it writes lists the archive as
// the launcher reads it, minisign verifies its signature, each signing has a
// larger serial, and nothing is published when the key or the archive is at
// fault. Also the demo's scripts, which sign every demo release.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sodium.h>
#include <zip.h>

#include "support/child_process.hpp"
#include "support/crafted_zip.hpp"
#include "support/files.hpp"
#include "support/release_key.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using larkspur::fixtures::Finished;
using larkspur::fixtures::read_file;
using larkspur::fixtures::TempDir;

// The demo's scripts, demo-release.sh and demo-key.sh, are looked up in the folder that holds
// make-release.sh, so the one configured path locates all three.
const fs::path SCRIPTS = fs::path(LARKSPUR_MAKE_RELEASE).parent_path();

// The script's complaints go to standard error; the test reads them too.
Finished run_script(const fs::path& script, const std::vector<std::string>& arguments,
                    const std::vector<std::string>& environment = {}) {
    // The shell takes the first operand after the command text as $0 and the rest as "$@", so the
    // script path and its arguments arrive unsplit, spaces included. exec replaces the shell,
    // which makes the status in Finished the script's own.
    std::vector<std::string> argv{"/bin/sh", "-c", R"(exec "$0" "$@" 2>&1)", script.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return larkspur::fixtures::run_to_end(std::move(argv), environment);
}

// The manifest's hash: its member name, and the hash computed here by
// another implementation than the launcher's (libsodium's SHA-256).
constexpr const char* HASH = "sha256";
constexpr std::size_t DIGEST_BYTES = crypto_hash_sha256_BYTES;

std::string hash_hex(const std::string& bytes) {
    unsigned char digest[DIGEST_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    // sodium_bin2hex needs two digits for each byte and room for a NUL: 32 bytes of digest take 65
    // characters.
    char hex[DIGEST_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

std::string to_base64(const std::string& bytes) {
    constexpr int VARIANT = sodium_base64_VARIANT_ORIGINAL;
    // The encoded length counts the terminating NUL: 3 bytes give 5, of which 4 are text. The NUL
    // has to come off before the string is compared with a script's output, or the two would
    // differ in length.
    std::string text(sodium_base64_encoded_len(bytes.size(), VARIANT), '\0');
    sodium_bin2base64(text.data(), text.size(),
                      reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), VARIANT);
    text.pop_back();  // the terminating NUL
    return text;
}

// Every path below `folder`, relative, folders with a trailing slash.
std::set<std::string> tree(const fs::path& folder) {
    // A set, since the iterator visits entries in no fixed order; two trees compare equal whenever
    // they hold the same paths. File contents play no part in that comparison.
    std::set<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        // Not fs::relative, which resolves links.
        auto path = entry.path().lexically_relative(folder).string();
        paths.insert(entry.is_directory() ? path + "/" : path);
    }
    return paths;
}

// The file entries of an archive as libzip reads them, in archive order, in
// the manifest's form.
nlohmann::json archive_files(const fs::path& archive) {
    auto files = nlohmann::json::array();
    int error = 0;
    zip_t* zip = zip_open(archive.c_str(), ZIP_RDONLY, &error);
    // An archive that cannot be opened gives an empty list, which then differs from the manifest's
    // and fails the test there.
    if (zip == nullptr) return files;
    for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(zip_get_num_entries(zip, 0)); ++i) {
        // The raw flag returns the name bytes as stored. By default libzip guesses the encoding
        // and may convert a name that lacks the UTF-8 flag, and the path would no longer match the
        // manifest's.
        const std::string name = zip_get_name(zip, i, ZIP_FL_ENC_RAW);
        if (name.ends_with('/')) continue;
        zip_stat_t stat;
        zip_stat_index(zip, i, 0, &stat);
        std::string content(stat.size, '\0');
        zip_file_t* file = zip_fopen_index(zip, i, 0);
        // A failed open or a short read swaps in other content, so the hash disagrees with the
        // manifest instead of the helper stopping. An empty file asks for 0 bytes, gets 0 and
        // passes.
        if (file == nullptr ||
            zip_fread(file, content.data(), content.size()) != static_cast<zip_int64_t>(stat.size))
            content = "unreadable";
        if (file != nullptr) zip_fclose(file);
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        zip_file_get_external_attributes(zip, i, 0, &system, &attributes);
        // For an entry made on Unix the upper 16 bits of the attributes are the file mode. Any one
        // execute bit is enough: 0100750 & 0111 leaves 0110, and 0100700 leaves 0100, both not
        // zero. Entries from other systems count as not executable.
        const bool executable = system == ZIP_OPSYS_UNIX && ((attributes >> 16) & 0111) != 0;
        files.push_back({{"path", name},
                         {"size", stat.size},
                         {"executable", executable},
                         {HASH, hash_hex(content)}});
    }
    // Closes the archive without writing anything back to it.
    zip_discard(zip);
    return files;
}

// Gives each test a small game folder and a fresh release key inside a temporary folder of its
// own. The releases folder is left for the script, or for the test, to create. publish and resign
// run the script; manifest and verified_comment read back what it left under releases_.
class MakeReleaseSigned : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(game_ / "data");
        fs::copy_file(LARKSPUR_FAKE_GAME, game_ / "Brindlemoor.exe");
        std::ofstream(game_ / "data" / "level.txt") << "a level\n";
        auto key = larkspur::fixtures::make_release_key(scratch_.path());
        // A fatal failure in SetUp keeps the test body from running, so no test goes on with an
        // empty key.
        ASSERT_TRUE(key) << key.error();
        key_ = *key;
    }

    Finished publish(const std::string& version, const fs::path& key) {
        return run_script(LARKSPUR_MAKE_RELEASE,
                          {"--sign", key.string(), game_.string(), version, releases_.string()});
    }
    Finished publish(const std::string& version) { return publish(version, key_.secret_key); }
    // Takes no game folder: the script works from the windows.zip already in the version's folder,
    // which a test may also have put there itself.
    Finished resign(const std::string& version, const fs::path& key) {
        return run_script(LARKSPUR_MAKE_RELEASE,
                          {"--sign", key.string(), "--resign", version, releases_.string()});
    }

    nlohmann::json manifest(const std::string& version) const {
        // With exceptions off, text that is not JSON comes back as a discarded value, for which
        // is_object() is false. Calling at() on that value throws, so a test that wants a readable
        // failure checks is_object() first.
        return nlohmann::json::parse(read_file(releases_ / version / "manifest.json"), nullptr,
                                     false);
    }
    // The trusted comment of the version's manifest when its signature
    // verifies with the release key; minisign's complaint otherwise.
    std::string verified_comment(const std::string& version) const {
        // minisign finds the signature by itself, beside the manifest with .minisig added. With -Q
        // a successful check prints just the trusted comment and a newline, which is why the
        // expected texts end in one.
        const auto verified = larkspur::fixtures::run_to_end(
            {LARKSPUR_MINISIGN, "-V", "-Q", "-p", key_.public_key.string(), "-m",
             (releases_ / version / "manifest.json").string()});
        return verified.status == 0 ? verified.output : "not verified: " + verified.output;
    }

    // Must stay the first of these members: they are initialised in the order of declaration, and
    // game_ and releases_ are built from its path.
    TempDir scratch_{"larkspur-signed-release"};
    fs::path game_ = scratch_.path() / "game";
    fs::path releases_ = scratch_.path() / "www";
    larkspur::fixtures::ReleaseKey key_;
};

TEST_F(MakeReleaseSigned, TheManifestListsEveryFileOfTheArchive) {
    fs::create_directories(game_ / "tools");
    std::ofstream(game_ / "tools" / "run.sh") << "#!/bin/sh\n";
    fs::permissions(game_ / "tools" / "run.sh", fs::perms::owner_all);
    // Opening the stream already creates the file, so the archive gets an entry of size 0.
    std::ofstream(game_ / "data" / "empty.bin").flush();
    std::ofstream(game_ / "data" / "M\xC3\xB6rk skog.txt") << "UTF-8 name\n";
    // Links are followed: the level is in the archive twice, as two files.
    fs::create_symlink("level.txt", game_ / "data" / "level-link.txt");

    const auto run = publish("1.4.0");
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(read_file(releases_ / "VERSION"), "1.4.0\n");
    // The whole tree is compared, so a temporary file left behind by the script fails the test as
    // surely as a missing signature.
    EXPECT_EQ(tree(releases_),
              (std::set<std::string>{"1.4.0/", "1.4.0/windows.zip", "1.4.0/manifest.json",
                                     "1.4.0/manifest.json.minisig", "VERSION"}));
    EXPECT_EQ(verified_comment("1.4.0"), "larkspur-release 1.4.0\n");

    const auto archive = releases_ / "1.4.0" / "windows.zip";
    const auto published = manifest("1.4.0");
    ASSERT_TRUE(published.is_object()) << read_file(releases_ / "1.4.0" / "manifest.json");
    EXPECT_EQ(published.at("version"), "1.4.0");
    EXPECT_EQ(published.at("archive"), (nlohmann::json{{"size", fs::file_size(archive)},
                                                       {HASH, hash_hex(read_file(archive))}}));
    const auto& files = published.at("files");
    // JSON arrays compare in order, so the manifest must list the files in archive order, and with
    // exactly these four members apiece.
    EXPECT_EQ(files, archive_files(archive));

    std::set<std::string> listed;
    std::map<std::string, bool> executable;
    for (const auto& file : files) {
        listed.insert(file.at("path").get<std::string>());
        executable[file.at("path")] = file.at("executable");
    }
    // The comparison with the archive would still hold if a file were missing from both sides.
    // Comparing with the game folder catches that; the link counts there under its own path.
    std::set<std::string> game_files;
    for (const auto& path : tree(game_))
        if (!path.ends_with('/')) game_files.insert(path);
    EXPECT_EQ(listed, game_files);
    EXPECT_TRUE(executable.at("Brindlemoor.exe"));
    EXPECT_TRUE(executable.at("tools/run.sh")) << "the owner's execute bit alone counts";
    EXPECT_FALSE(executable.at("data/level.txt"));
}

// Archives made by other tools: names stored as UTF-8 without the flag that
// says so (as Info-ZIP writes them) are listed as stored, folders are not.
TEST_F(MakeReleaseSigned, ResigningListsAnArchiveAsItIs) {
    using larkspur::fixtures::stored_file;
    auto game = stored_file("Brindlemoor.exe", "MZ");
    game.unix_mode = 0100750;
    // The literal is split because a hex escape takes in all the hex digits that follow it: in one
    // piece, the e after \xA9 would be read as part of the escape.
    const std::string name =
        "donn\xC3\xA9"
        "es/carte.txt";
    auto folder = stored_file(
        "donn\xC3\xA9"
        "es/",
        "");
    // A folder's mode has execute bits too, yet the entry must stay out of the manifest.
    folder.unix_mode = 040755;
    // Nothing has been published here before: the archive is put in place by hand, and signing it
    // must also write VERSION.
    fs::create_directories(releases_ / "2.0.0");
    const auto archive = releases_ / "2.0.0" / "windows.zip";
    larkspur::fixtures::write_archive(
        archive, larkspur::fixtures::raw_zip({game, folder, stored_file(name, "a map\n")}));

    const auto run = resign("2.0.0", key_.secret_key);
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(read_file(releases_ / "VERSION"), "2.0.0\n");
    EXPECT_EQ(verified_comment("2.0.0"), "larkspur-release 2.0.0\n");
    // The sizes are written out by hand: "MZ" is 2 bytes, and "a map\n" is 5 characters and a
    // newline, 6. The folder between the two files is gone and their order is kept.
    EXPECT_EQ(
        manifest("2.0.0").at("files"),
        (nlohmann::json{
            {{"path", "Brindlemoor.exe"},
             {"size", 2},
             {"executable", true},
             {HASH, hash_hex("MZ")}},
            {{"path", name}, {"size", 6}, {"executable", false}, {HASH, hash_hex("a map\n")}}}));
}

// Within one second as well: a launcher refuses a manifest whose serial is
// lower than its installed release's, so a roll back must carry a larger one.
TEST_F(MakeReleaseSigned, EverySigningHasALargerSerial) {
    // Taken before the first signing and rounded down to whole seconds, so a serial made within
    // the same second still passes the check against it.
    const auto start = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    const auto serial = [&](const std::string& version) {
        return manifest(version).at("serial").get<std::int64_t>();
    };
    ASSERT_EQ(publish("1.0.0").status, 0);
    const auto first = serial("1.0.0");
    EXPECT_GE(first, start) << "the serial is the signing time";
    const auto archive = read_file(releases_ / "1.0.0" / "windows.zip");

    // This follows at once, often within the same second, so the clock alone cannot give a larger
    // serial. If the first was 1000 and the clock still reads 1000, this one has to be at least
    // 1001.
    const auto again = resign("1.0.0", key_.secret_key);
    ASSERT_EQ(again.status, 0) << again.output;
    const auto second = serial("1.0.0");
    EXPECT_GT(second, first);
    EXPECT_EQ(read_file(releases_ / "1.0.0" / "windows.zip"), archive) << "the archive is kept";

    ASSERT_EQ(publish("1.1.0").status, 0);
    EXPECT_GT(serial("1.1.0"), second);
    EXPECT_EQ(read_file(releases_ / "VERSION"), "1.1.0\n");

    // The roll back.
    ASSERT_EQ(resign("1.0.0", key_.secret_key).status, 0);
    // Resigning rewrote the manifest of 1.0.0 and left that of 1.1.0 alone, so the older version
    // now has the larger serial.
    EXPECT_GT(serial("1.0.0"), serial("1.1.0"));
    EXPECT_EQ(read_file(releases_ / "VERSION"), "1.0.0\n");
    EXPECT_EQ(verified_comment("1.0.0"), "larkspur-release 1.0.0\n");
}

// One call the script must turn down. The parameters exist before any fixture does, so paths
// inside the temporary folder stand as placeholders until the test body fills them in.
struct Refusal {
    // Becomes the end of the test's name, so it may hold only letters and digits and must be
    // unique within its suite.
    const char* name;
    std::vector<std::string> arguments;  // after the script; {key}, {public}, {game}, {www}
    int status;
    const char* says;
};

class MakeReleaseSignedRefuses : public MakeReleaseSigned,
                                 public testing::WithParamInterface<Refusal> {};

// The current release stays current, its files as they were, and no partial
// files are left.
TEST_P(MakeReleaseSignedRefuses, AndPublishesNothing) {
    // The signed release is the state to be preserved, and some cases also need it to exist:
    // resigning 1.0.0 with the public key, and publishing 1.0.0 again unsigned.
    ASSERT_EQ(publish("1.0.0").status, 0);
    const auto before = tree(releases_);
    const auto manifest_before = read_file(releases_ / "1.0.0" / "manifest.json");
    std::vector<std::string> arguments;
    // A placeholder is replaced only when it is the whole argument; anything else is passed on as
    // it is.
    for (const auto& argument : GetParam().arguments) {
        if (argument == "{key}")
            arguments.push_back(key_.secret_key.string());
        else if (argument == "{public}")
            arguments.push_back(key_.public_key.string());
        else if (argument == "{game}")
            arguments.push_back(game_.string());
        else if (argument == "{www}")
            arguments.push_back(releases_.string());
        else
            arguments.push_back(argument);
    }
    const auto run = run_script(LARKSPUR_MAKE_RELEASE, arguments);
    EXPECT_EQ(run.status, GetParam().status);
    EXPECT_NE(run.output.find(GetParam().says), std::string::npos) << run.output;
    // tree compares names alone, so the contents of VERSION and of the manifest are checked
    // separately below.
    EXPECT_EQ(tree(releases_), before);
    EXPECT_EQ(read_file(releases_ / "VERSION"), "1.0.0\n");
    EXPECT_EQ(read_file(releases_ / "1.0.0" / "manifest.json"), manifest_before);
}

// Status 1 goes with a request that was understood and refused, 2 with a wrong command line.
// Several expected messages stop just before a path, since the temporary folder differs from run
// to run.
INSTANTIATE_TEST_SUITE_P(
    Keys, MakeReleaseSignedRefuses,
    testing::Values(Refusal{"MissingKeyFile",
                            {"--sign", "/nowhere/release.key", "{game}", "1.1.0", "{www}"},
                            1,
                            "make-release: cannot read the secret key file: /nowhere/release.key"},
                    Refusal{"PublicKeyAsSecretKey",
                            {"--sign", "{public}", "{game}", "1.1.0", "{www}"},
                            1,
                            "make-release: minisign could not sign the manifest with"},
                    Refusal{"ResignWithThePublicKey",
                            {"--sign", "{public}", "--resign", "1.0.0", "{www}"},
                            1,
                            "make-release: minisign could not sign the manifest with"},
                    Refusal{"ResignAReleaseNotThere",
                            {"--sign", "{key}", "--resign", "0.9.0", "{www}"},
                            1,
                            "make-release: no release 0.9.0 in"},
                    Refusal{"ResignWithoutAKey", {"--resign", "1.0.0", "{www}"}, 2, "usage:"},
                    Refusal{
                        "UnsignedOverASignedRelease",
                        {"{game}", "1.0.0", "{www}"},
                        1,
                        "make-release: 1.0.0 is published signed: publish it again with --sign"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct BadArchive {
    const char* name;
    std::vector<larkspur::fixtures::RawEntry> entries;
    const char* says;
};

class MakeReleaseSignedRefusesArchive : public MakeReleaseSigned,
                                        public testing::WithParamInterface<BadArchive> {};

TEST_P(MakeReleaseSignedRefusesArchive, AndPublishesNothing) {
    // Gives VERSION a value to keep: the refused 2.0.0 must not become the current release.
    ASSERT_EQ(publish("1.0.0").status, 0);
    fs::create_directories(releases_ / "2.0.0");
    larkspur::fixtures::write_archive(releases_ / "2.0.0" / "windows.zip",
                                      larkspur::fixtures::raw_zip(GetParam().entries));
    const auto run = resign("2.0.0", key_.secret_key);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find(GetParam().says), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("make-release: no manifest for 2.0.0: nothing published"),
              std::string::npos)
        << run.output;
    // The archive placed here by hand is left where it was, with no manifest or signature beside
    // it.
    EXPECT_EQ(tree(releases_ / "2.0.0"), (std::set<std::string>{"windows.zip"}));
    EXPECT_EQ(read_file(releases_ / "VERSION"), "1.0.0\n");
}

larkspur::fixtures::RawEntry with_mode(larkspur::fixtures::RawEntry entry, std::uint32_t mode) {
    entry.unix_mode = mode;
    return entry;
}

// Each archive starts with a sound entry, so the refusal must come from a later one. Mode 0120777
// marks a symbolic link, whose content, "../..", is its target. In the last name, \xE9 would open
// a three-byte UTF-8 sequence, but the t after it cannot continue one.
INSTANTIATE_TEST_SUITE_P(
    Archives, MakeReleaseSignedRefusesArchive,
    testing::Values(BadArchive{"SymbolicLink",
                               {larkspur::fixtures::stored_file("Brindlemoor.exe", "MZ"),
                                with_mode(larkspur::fixtures::stored_file("data/link", "../.."),
                                          0120777)},
                               "data/link is a symbolic link"},
                    BadArchive{"RepeatedName",
                               {larkspur::fixtures::stored_file("Brindlemoor.exe", "MZ"),
                                larkspur::fixtures::stored_file("data/level.txt", "one"),
                                larkspur::fixtures::stored_file("data/level.txt", "two")},
                               "data/level.txt is in the archive twice"},
                    BadArchive{"NameNotUtf8",
                               {larkspur::fixtures::stored_file("Brindlemoor.exe", "MZ"),
                                larkspur::fixtures::stored_file("data/\xE9t\xE9.txt", "summer")},
                               "an entry name is not UTF-8"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The demo signs with a key of its own, made once; a host published before
// the demo signed its releases is signed when the demo starts.
TEST_F(MakeReleaseSigned, TheDemoSignsItsReleases) {
    const auto build = scratch_.path() / "build";
    fs::create_directories(build / "demo");
    fs::copy_file(LARKSPUR_DEMO_GAME, build / "demo" / "brindlemoor-demo");
    // The order matters: the second element, the host, is replaced by index further down.
    const std::vector<std::string> demo{"LARKSPUR_DEMO_BUILD=" + build.string(),
                                        "LARKSPUR_DEMO_HOST=" + (scratch_.path() / "host").string(),
                                        "LARKSPUR_DEMO_RELEASE_MB=1"};
    const auto published = run_script(SCRIPTS / "demo-release.sh", {"1.0.0"}, demo);
    ASSERT_EQ(published.status, 0) << published.output;
    // Runs after the release was signed, so it has to report the key already in use, not make
    // another; the verification below would fail with a different one.
    const auto pubkey = run_script(SCRIPTS / "demo-key.sh", {}, demo);
    ASSERT_EQ(pubkey.status, 0) << pubkey.output;
    const auto public_key = build / "release-key" / "release.pub";
    // What the script prints is the base64 of the whole public key file, not just of the key line
    // in it.
    EXPECT_EQ(pubkey.output, to_base64(read_file(public_key)) + "\n");
    // From here verified_comment and manifest look at the demo's key and host. The secret key in
    // key_ is still the fixture's, so publish and resign would no longer match this public key.
    key_.public_key = public_key;
    releases_ = scratch_.path() / "host" / "www";
    EXPECT_EQ(verified_comment("1.0.0"), "larkspur-release 1.0.0\n");

    // A host of an earlier demo, its release unsigned.
    const auto earlier = scratch_.path() / "earlier";
    // The script is called directly because publish() always passes --sign.
    ASSERT_EQ(
        run_script(LARKSPUR_MAKE_RELEASE, {game_.string(), "1.0.0", (earlier / "www").string()})
            .status,
        0);
    // Only the host changes. The build folder, and the release key in it, stay the same, so the
    // public key set above must verify this host's signature as well.
    auto earlier_demo = demo;
    earlier_demo[1] = "LARKSPUR_DEMO_HOST=" + earlier.string();
    const auto signed_now =
        run_script(SCRIPTS / "demo-release.sh", {"--sign-current"}, earlier_demo);
    ASSERT_EQ(signed_now.status, 0) << signed_now.output;
    releases_ = earlier / "www";
    EXPECT_EQ(verified_comment("1.0.0"), "larkspur-release 1.0.0\n");
    const auto serial = manifest("1.0.0").at("serial");
    // A further signing would have raised the serial, so an equal one shows that the second start
    // left the signed release alone.
    ASSERT_EQ(run_script(SCRIPTS / "demo-release.sh", {"--sign-current"}, earlier_demo).status, 0);
    EXPECT_EQ(manifest("1.0.0").at("serial"), serial) << "signed once";
}

}  // namespace
