/*
 * These tests check that a manifest's JSON text is read strictly and that a signed manifest is
 * accepted only for the release it was made for. The parsing tests start from one valid JSON
 * document; a table of small edits each spoils one thing in it and names the error text expected.
 * The signature tests make a fresh key, write and sign the text on disk, and hand text, signature
 * and public key to the verifier. Refusals come back as error strings, so the tests compare
 * wording as well as failure.
 */
#include <fstream>
#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "game/release/manifest.hpp"
#include "game/release/signed_manifest.hpp"
#include "support/files.hpp"
#include "support/release_key.hpp"
#include "support/temp_dir.hpp"

namespace larkspur::game {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::HasSubstr;

// Sixty-four characters is the one length the parser takes for a hash, and 'a' is a hexadecimal
// digit, so this passes as a well-formed SHA-256.
const std::string HASH_A(64, 'a');
// The first sixteen digits run through upper and lower case, which lets the test below show that
// both are read and that the parsed bytes print in lower case.
const std::string HASH_B = "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef";

// A new document on each call, so a test may edit its copy freely. The hashes are spliced in
// between raw string pieces. The malformed cases address files by index, so the order matters:
// files[0] is data/b.pak and files[1] is Brindlemoor.exe.
json good_manifest() {
    return json::parse(R"({
      "version": "1.2.0", "serial": 1766052000,
      "archive": {"size": 4096, "sha256": ")" +
                       HASH_A + R"("},
      "files": [
        {"path": "data/b.pak", "size": 12, "executable": false, "sha256": ")" +
                       HASH_A + R"("},
        {"path": "Brindlemoor.exe", "size": 4000, "executable": true, "sha256": ")" +
                       HASH_B + R"("}
      ],
      "comment": "other members are ignored"})");
}

TEST(ReleaseManifest, ReadsEveryFileAndFindsThemByPath) {
    const auto manifest = parse_release_manifest(good_manifest().dump());
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(manifest->version, "1.2.0");
    EXPECT_EQ(manifest->serial, 1766052000u);
    EXPECT_EQ(manifest->archive_size, 4096u);
    EXPECT_EQ(platform::hex_text(manifest->archive_sha256), HASH_A);
    ASSERT_EQ(manifest->files.size(), 2u);
    // The lookup gives a pointer into the manifest, or null when no file has that path, hence the
    // check before it is dereferenced.
    const auto* game = manifest->find("Brindlemoor.exe");
    ASSERT_NE(game, nullptr);
    EXPECT_EQ(game->size, 4000u);
    EXPECT_TRUE(game->executable);
    // HASH_B went in with capitals and comes out in lower case: the comparison is of the decoded
    // bytes, not of the text in the manifest.
    EXPECT_EQ(platform::hex_text(game->sha256),
              "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
    EXPECT_NE(manifest->find("data/b.pak"), nullptr);
    // Paths match exactly: a capital B is another file, and the folder "data" is not found
    // although a listed path begins with it.
    EXPECT_EQ(manifest->find("data/B.pak"), nullptr);
    EXPECT_EQ(manifest->find("data"), nullptr);
}

// One way to spoil the valid manifest. `change` edits the JSON in place, and `says` is the part of
// the error that follows the common prefix; it may stop early, as the check is for a substring.
struct Malformed {
    std::string name;
    std::function<void(json&)> change;
    std::string says;
};

class ReleaseManifestMalformed : public testing::TestWithParam<Malformed> {};

TEST_P(ReleaseManifestMalformed, IsRefusedWithWhatIsWrong) {
    json manifest = good_manifest();
    // The edit is made on the JSON value and only then turned into text, so the parser gets valid
    // JSON whose one fault is the edited member.
    GetParam().change(manifest);
    const auto parsed = parse_release_manifest(manifest.dump());
    ASSERT_FALSE(parsed);
    EXPECT_THAT(parsed.error(), HasSubstr("the release manifest is malformed: " + GetParam().says));
}

// Changes the first file only. Giving it "Brindlemoor.exe" therefore makes a duplicate of the
// second entry, while other values test the path rules alone.
void set_path(json& manifest, const std::string& path) {
    manifest["files"][0]["path"] = path;
}

// The path cases cover parent and current folder steps, empty segments, a trailing separator,
// backslashes and drive prefixes. Each name becomes part of a test name, so it must be unique and
// made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReleaseManifestMalformed,
    testing::Values(
        Malformed{"NoVersion", [](json& m) { m.erase("version"); }, "\"version\" is not a text"},
        Malformed{"NegativeSerial", [](json& m) { m["serial"] = -1; },
                  "\"serial\" is not a whole number"},
        Malformed{"FractionalSize", [](json& m) { m["files"][0]["size"] = 1.5; },
                  "\"size\" is not a whole number"},
        Malformed{"NoArchive", [](json& m) { m.erase("archive"); }, "\"archive\" is not an object"},
        Malformed{"ShortHash", [](json& m) { m["files"][1]["sha256"] = "abcd"; },
                  "\"sha256\" is not 64 hexadecimal digits"},
        Malformed{"HashNotHex", [](json& m) { m["archive"]["sha256"] = std::string(64, 'g'); },
                  "\"sha256\" is not 64 hexadecimal digits"},
        Malformed{"ExecuteBitAsText", [](json& m) { m["files"][0]["executable"] = "no"; },
                  "\"executable\" of data/b.pak is not true or false"},
        Malformed{"FilesNotAList", [](json& m) { m["files"] = json::object(); },
                  "\"files\" is not a list"},
        Malformed{"PathTwice", [](json& m) { set_path(m, "Brindlemoor.exe"); },
                  "Brindlemoor.exe is listed twice"},
        Malformed{"ClimbingPath", [](json& m) { set_path(m, "../b.pak"); },
                  "unusable path \"../b.pak\""},
        Malformed{"DotPath", [](json& m) { set_path(m, "./b.pak"); }, "unusable path"},
        Malformed{"DoubledSeparator", [](json& m) { set_path(m, "data//b.pak"); }, "unusable path"},
        Malformed{"LeadingSeparator", [](json& m) { set_path(m, "/data/b.pak"); }, "unusable path"},
        Malformed{"Folder", [](json& m) { set_path(m, "data/"); }, "unusable path"},
        Malformed{"Backslash", [](json& m) { set_path(m, "data\\b.pak"); }, "unusable path"},
        Malformed{"DrivePath", [](json& m) { set_path(m, "C:b.pak"); }, "unusable path"}),
    [](const auto& test) { return test.param.name; });

TEST(ReleaseManifest, TextThatIsNoObjectIsRefused) {
    // Empty and cut-off text is not JSON at all, "[]" and a quoted string are JSON but no object,
    // and "{} {}" has more text after a complete object. All five get the same message.
    for (const std::string text : {"", "[]", "{", "\"1.2.0\"", "{} {}"}) {
        const auto parsed = parse_release_manifest(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error(), "the release manifest is malformed: not a JSON object");
    }
}

// Signatures made by the real minisign, checked as the install checks them.
class ReleaseSignature : public testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so the tests can rely on both keys
    // being set.
    void SetUp() override {
        auto key = fixtures::make_release_key(folder_.path());
        ASSERT_TRUE(key) << key.error();
        key_ = *key;
        public_key_ = *minisign::parse_public_key(key_.public_key_base64, minisign::RELEASE);
    }
    std::string signature_of(const std::string& text, const std::string& comment) {
        const fs::path file = folder_.path() / "manifest.json";
        // The stream is a temporary that closes at the end of this statement, so the bytes are on
        // disk before the file is signed. Binary mode keeps line ends as they are, since the
        // signature covers exact bytes.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
        const auto signed_file = fixtures::sign_file(key_, file, comment);
        // A fatal assertion cannot be used in a function that returns a value, so a failed signing
        // is recorded and the function goes on.
        EXPECT_TRUE(signed_file) << signed_file.error();
        return fixtures::read_file(folder_.path() / "manifest.json.minisig");
    }

    fixtures::TempDir folder_;
    fixtures::ReleaseKey key_;
    minisign::PublicKey public_key_;
};

TEST_F(ReleaseSignature, AcceptsOnlyTheSignedTextOfTheNamedRelease) {
    const std::string text = good_manifest().dump();
    const std::string signature = signature_of(text, "larkspur-release 1.2.0");
    const auto verified = verify_release_manifest(text, signature, public_key_, "1.2.0");
    ASSERT_TRUE(verified) << verified.error();
    EXPECT_EQ(verified->text, text);
    EXPECT_EQ(verified->manifest.files.size(), 2u);

    // The added line feed leaves the JSON meaning the same, so the refusal shows that the
    // signature is checked over the exact text.
    const auto changed = verify_release_manifest(text + "\n", signature, public_key_, "1.2.0");
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error(),
              "release 1.2.0 refused: the release manifest does not match its signature");

    const auto malformed_signature =
        verify_release_manifest(text, "not a signature", public_key_, "1.2.0");
    ASSERT_FALSE(malformed_signature);
    EXPECT_EQ(malformed_signature.error(),
              "release 1.2.0 refused: the release signature is not a minisign signature of four "
              "lines");
}

TEST_F(ReleaseSignature, AManifestSignedForAnotherReleaseIsRefused) {
    const std::string text = good_manifest().dump();
    // Text and signature belong together here; only the trusted comment names another release than
    // the one asked for.
    const auto other_comment = verify_release_manifest(
        text, signature_of(text, "larkspur-release 1.1.0"), public_key_, "1.2.0");
    ASSERT_FALSE(other_comment);
    EXPECT_EQ(other_comment.error(),
              "release 1.2.0 refused: its signature is for \"larkspur-release 1.1.0\", not "
              "\"larkspur-release 1.2.0\"");

    // Now the comment agrees with the release asked for, but the signed text still says version
    // 1.2.0. The version inside the manifest is compared too.
    const auto other_version = verify_release_manifest(
        text, signature_of(text, "larkspur-release 1.3.0"), public_key_, "1.3.0");
    ASSERT_FALSE(other_version);
    EXPECT_EQ(other_version.error(),
              "release 1.3.0 refused: its manifest is the one of release 1.2.0");
}

}  // namespace
}  // namespace larkspur::game
