/*
 * Checks the verification of minisign signatures and public keys against files made by the real
 * minisign tool. A signature or key arrives as a whole text file wrapped in base64, is split into
 * lines and parsed, and only then used to check the package. The tests start from valid files and
 * change one thing at a time, so the exact error text shows which check refused the input. Keys,
 * package and signatures are made once per suite and only read by the tests, each of which edits
 * its own copy.
 */
#include "platform/minisign.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "build_config.hpp"
#include "platform/base64.hpp"
#include "shell/updater/minisign_tool.hpp"
#include "support/temp_dir.hpp"
#include "support/text_lines.hpp"

namespace larkspur::minisign {
namespace {

using fixtures::lines_of;
using fixtures::to_base64;
// A short local name for the fixture helper that puts edited lines back together into a file's
// text.
constexpr auto joined = fixtures::joined_lines;

// A view of the same bytes without a copy, so the text must outlive the span.
std::span<const std::byte> bytes_of(std::string_view text) {
    return std::as_bytes(std::span(text.data(), text.size()));
}

// Decodes the line, overwrites as many bytes as the replacement has and encodes it again. The
// length stays the same, so a later refusal is due to the changed bytes and not to the size. With
// offset 0 it reaches the two algorithm bytes, with offset 2 the key id behind them.
std::string reencoded(std::string_view base64, std::size_t offset, std::string_view replacement) {
    auto bytes = platform::decode_base64(base64).value();
    bytes.replace(offset, replacement.size(), replacement);
    return to_base64(bytes);
}

// One key pair, a second one, and a package signed both ways, made by the real
// minisign once for the whole suite.
class MinisignSignatures : public testing::Test {
protected:
    // Running the tool for every test would be slow, so the results are shared through static
    // pointers. MalformedSignature inherits this function, and GoogleTest runs it again for that
    // suite, with a folder and keys of its own.
    static void SetUpTestSuite() {
        folder_ = new fixtures::TempDir("larkspur-minisign");
        std::filesystem::create_directory(folder_->path() / "a");
        std::filesystem::create_directory(folder_->path() / "b");
        key_ = new fixtures::MinisignKey(fixtures::make_minisign_key(folder_->path() / "a"));
        other_key_ = new fixtures::MinisignKey(fixtures::make_minisign_key(folder_->path() / "b"));
        const auto package = folder_->path() / "package";
        std::string bytes;
        // Gives 0, 138, 25 and so on, a pattern that repeats after 251 bytes. That is no multiple
        // of a hash block's size, so blocks differ from each other. The product stays below 800
        // million and fits an int.
        for (int i = 0; i < 100000; ++i)
            bytes += static_cast<char>(i * 7919 % 251);
        // The tool signs a file, while verification takes bytes in memory, so the same content is
        // kept both ways.
        fixtures::write_file(package, bytes);
        package_ = new std::string(bytes);
        prehashed_ =
            new std::string(fixtures::minisign_sign(*key_, package, "timestamp:1 file:package"));
        // The last argument asks for the older form, which signs the package itself and not its
        // hash.
        legacy_ = new std::string(fixtures::minisign_sign(*key_, package, "legacy comment", true));
        by_other_key_ = new std::string(fixtures::minisign_sign(*other_key_, package, "other"));
    }
    // Released in the reverse order of creation, the folder last. The pointers are not reset, as
    // the next suite that uses this fixture assigns them anew before its tests run.
    static void TearDownTestSuite() {
        delete by_other_key_;
        delete legacy_;
        delete prehashed_;
        delete package_;
        delete other_key_;
        delete key_;
        delete folder_;
    }

    // Parsed afresh on each call. A key that does not parse makes value() throw, which fails the
    // test at that point.
    static PublicKey public_key() { return parse_public_key(key_->public_key_base64()).value(); }

    // Takes the signature file's plain text and wraps it in base64 itself, so that tests can edit
    // readable lines. Errors from parsing and from verification come back in the same way, and the
    // text tells them apart.
    static std::expected<void, std::string> check(const std::string& signature_file,
                                                  std::string_view package) {
        auto signature = parse_signature(to_base64(signature_file));
        if (!signature) return std::unexpected(signature.error());
        return verify(public_key(), *signature, bytes_of(package));
    }

    static inline fixtures::TempDir* folder_ = nullptr;
    static inline fixtures::MinisignKey* key_ = nullptr;
    static inline fixtures::MinisignKey* other_key_ = nullptr;
    static inline std::string* package_ = nullptr;
    static inline std::string* prehashed_ = nullptr;
    static inline std::string* legacy_ = nullptr;
    static inline std::string* by_other_key_ = nullptr;
};

TEST_F(MinisignSignatures, PublicKeyMatchesWhatMinisignPrints) {
    // The id is compared with the tool's own output, which proves both the byte order and the form
    // in which it is printed.
    const auto key = public_key();
    // "untrusted comment: minisign public key <ID>"
    EXPECT_EQ("untrusted comment: minisign public key " + key_id_text(key.key_id),
              lines_of(key_->public_key_text())[0]);
    // One function takes the file's plain text and the other its base64 form. Both must arrive at
    // the same key.
    EXPECT_EQ(parse_public_key_file(key_->public_key_text())->key, key.key);
}

TEST_F(MinisignSignatures, PrehashedSignatureOfThePackageVerifies) {
    EXPECT_TRUE(check(*prehashed_, *package_).has_value());
    // The trusted comment must come back without its label, exactly as it was handed to the tool.
    const auto signature = parse_signature(to_base64(*prehashed_)).value();
    EXPECT_EQ(signature.algorithm, SignatureAlgorithm::prehashed);
    EXPECT_EQ(signature.trusted_comment, "timestamp:1 file:package");
}

TEST_F(MinisignSignatures, LegacySignatureOfThePackageVerifies) {
    EXPECT_TRUE(check(*legacy_, *package_).has_value());
    // The algorithm is read from the signature line itself, so the caller does not have to say
    // which form it holds.
    EXPECT_EQ(parse_signature(to_base64(*legacy_))->algorithm, SignatureAlgorithm::legacy);
}

TEST_F(MinisignSignatures, PackageFedInUnevenPiecesVerifies) {
    for (const auto* signature_file : {prehashed_, legacy_}) {
        auto verifier = PackageVerifier::begin(public_key(),
                                               parse_signature(to_base64(*signature_file)).value());
        ASSERT_TRUE(verifier) << verifier.error();
        std::string_view rest = *package_;
        // The pieces have 1, 4, 13, 40, 121 bytes and so on, with the last one cut to what is
        // left. Their borders fall at odd places inside hash blocks, so the verifier has to carry
        // partial blocks from one update to the next.
        for (std::size_t piece = 1; !rest.empty(); piece = piece * 3 + 1) {
            const auto taken = std::min(piece, rest.size());
            verifier->update(bytes_of(rest.substr(0, taken)));
            rest.remove_prefix(taken);
        }
        EXPECT_TRUE(verifier->finish().has_value());
    }
}

// The ids differ, so the message can name both keys, which is more useful than a plain mismatch
// when the wrong key was used for signing.
TEST_F(MinisignSignatures, SignatureOfAnotherKeyIsRefusedByKeyId) {
    const auto result = check(*by_other_key_, *package_);
    ASSERT_FALSE(result);
    const auto other = parse_public_key(other_key_->public_key_base64()).value();
    EXPECT_EQ(result.error(), "the update was signed with key " + key_id_text(other.key_id) +
                                  ", not with the launcher's update key " +
                                  key_id_text(public_key().key_id));
}

TEST_F(MinisignSignatures, SignatureOfAnotherKeyUnderOurKeyIdIsRefused) {
    // Someone who copies our key id into their signature still cannot sign.
    auto lines = lines_of(*by_other_key_);
    const auto key = public_key();
    const auto key_id = std::string(key.key_id.begin(), key.key_id.end());
    // The id follows the two algorithm bytes, hence offset 2. It now matches ours, so the check by
    // id no longer stops the signature.
    lines[1] = reencoded(lines[1], 2, key_id);
    const auto result = check(joined(lines), *package_);
    ASSERT_FALSE(result);
    // Both signatures in the file were still made by the other key. This text shows that the one
    // over the trusted comment is checked before the one over the package.
    EXPECT_EQ(result.error(), "the update signature's trusted comment was not signed with it");
}

TEST_F(MinisignSignatures, TamperedPackageIsRefused) {
    for (const auto* signature_file : {prehashed_, legacy_}) {
        for (const std::size_t position :
             {std::size_t{0}, package_->size() / 2, package_->size() - 1}) {
            auto tampered = *package_;
            // Flipping the lowest bit always changes the byte, whatever its value, so the tampered
            // package can never equal the original by chance.
            tampered[position] = static_cast<char>(tampered[position] ^ 0x01);
            const auto result = check(*signature_file, tampered);
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), "the update package does not match its signature");
        }
        // Losing the first byte shifts all the others, and the added byte below leaves the signed
        // content intact in front of it. Both must fail, so the length is covered as well as the
        // content.
        const auto shortened = check(*signature_file, std::string_view(*package_).substr(1));
        EXPECT_FALSE(shortened);
        const auto lengthened = check(*signature_file, *package_ + "x");
        EXPECT_FALSE(lengthened);
    }
}

// The package and its own signature are untouched here. Only the global signature on the fourth
// line covers the trusted comment, so it alone can reveal the changed timestamp.
TEST_F(MinisignSignatures, TamperedTrustedCommentIsRefused) {
    auto lines = lines_of(*prehashed_);
    lines[2] = "trusted comment: timestamp:2 file:package";
    const auto result = check(joined(lines), *package_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "the update signature's trusted comment was not signed with it");
}

// Neither signature covers the first line, so its text may change freely as long as the label
// stays. Nothing read from it may be relied on.
TEST_F(MinisignSignatures, UntrustedCommentIsNotProtected) {
    auto lines = lines_of(*prehashed_);
    lines[0] = "untrusted comment: anything at all";
    EXPECT_TRUE(check(joined(lines), *package_).has_value());
}

TEST_F(MinisignSignatures, LineEndingsMayBeCrLfAndTheLastMayBeMissing) {
    auto lines = lines_of(*prehashed_);
    std::string crlf;
    for (const auto& line : lines)
        crlf += line + "\r\n";
    EXPECT_TRUE(check(crlf, *package_).has_value());
    // The joined text ends in a line feed, and removing that one character leaves the fourth line
    // without an ending.
    auto without_last = joined(lines);
    without_last.pop_back();
    EXPECT_TRUE(check(without_last, *package_).has_value());
}

// Each case edits the real prehashed signature file into something broken.
struct MalformedCase {
    const char* name;
    // Gets the lines to change in place but returns the text itself, so a case can also alter the
    // number of lines or what stands between them.
    std::function<std::string(std::vector<std::string>&)> edit;  // the whole file text
    const char* error;
};

class MalformedSignature : public MinisignSignatures,
                           public testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedSignature, IsRefusedWithItsReason) {
    // A copy for this case alone, so an edit cannot spread to the shared signature or to other
    // cases.
    auto lines = lines_of(*prehashed_);
    const auto text = GetParam().edit(lines);
    const auto signature = parse_signature(to_base64(text));
    ASSERT_FALSE(signature);
    EXPECT_EQ(signature.error(), GetParam().error);
}

constexpr const char* FOUR_LINES = "the update signature is not a minisign signature of four lines";
constexpr const char* BAD_SIGNATURE_LINE =
    "the update signature's signature line is not a minisign signature";

// The cases follow the file from top to bottom: the number of lines, the first label, the
// signature line, its algorithm, the trusted comment and the global signature. Each edit breaks
// one of these and leaves the parts before it valid, so the expected text names the check that has
// to catch it.
INSTANTIATE_TEST_SUITE_P(
    Edits, MalformedSignature,
    testing::Values(MalformedCase{"Empty", [](auto&) { return std::string(); }, FOUR_LINES},
                    MalformedCase{"ThreeLines",
                                  [](auto& l) {
                                      l.pop_back();
                                      return joined(l);
                                  },
                                  FOUR_LINES},
                    MalformedCase{"FiveLines",
                                  [](auto& l) {
                                      l.push_back("x");
                                      return joined(l);
                                  },
                                  FOUR_LINES},
                    MalformedCase{"TrailingBlankLine", [](auto& l) { return joined(l) + "\n"; },
                                  FOUR_LINES},
                    MalformedCase{"NoUntrustedComment",
                                  [](auto& l) {
                                      l[0] = "comment: x";
                                      return joined(l);
                                  },
                                  "the update signature does not start with an untrusted comment"},
                    MalformedCase{"SignatureLineNotBase64",
                                  [](auto& l) {
                                      // The asterisk is not a base64 digit, and it replaces one
                                      // character so that the length stays right.
                                      l[1][5] = '*';
                                      return joined(l);
                                  },
                                  BAD_SIGNATURE_LINE},
                    MalformedCase{"SignatureLineWithoutPadding",
                                  [](auto& l) {
                                      // The line encodes 74 bytes: two for the algorithm, eight
                                      // for the key id and 64 for the signature. That leaves two
                                      // bytes after 24 groups of three, so the text ends in one
                                      // equals sign, the character removed here.
                                      l[1].pop_back();
                                      return joined(l);
                                  },
                                  BAD_SIGNATURE_LINE},
                    MalformedCase{"SignatureLineShort",
                                  [](auto& l) {
                                      // Starts with a valid algorithm mark and is valid base64, so
                                      // only its seven bytes are wrong.
                                      l[1] = to_base64("EDshort");
                                      return joined(l);
                                  },
                                  BAD_SIGNATURE_LINE},
                    MalformedCase{"SignatureLineLong",
                                  [](auto& l) {
                                      // One byte more than the 74 of a real line, so the length
                                      // must match exactly and extra bytes are not ignored.
                                      l[1] = to_base64(platform::decode_base64(l[1]).value() + "x");
                                      return joined(l);
                                  },
                                  BAD_SIGNATURE_LINE},
                    MalformedCase{"UnknownAlgorithm",
                                  [](auto& l) {
                                      // The length and key id stay valid, so the line passes as a
                                      // signature line and fails on its first two bytes.
                                      l[1] = reencoded(l[1], 0, "Ex");
                                      return joined(l);
                                  },
                                  "the update signature uses an unknown algorithm"},
                    MalformedCase{"NoTrustedComment",
                                  [](auto& l) {
                                      l[2] = "untrusted comment: x";
                                      return joined(l);
                                  },
                                  "the update signature has no trusted comment"},
                    MalformedCase{"GlobalSignatureShort",
                                  [](auto& l) {
                                      // Valid base64 again, but it holds five bytes where a
                                      // signature has 64.
                                      l[3] = to_base64("short");
                                      return joined(l);
                                  },
                                  "the update signature's global signature is malformed"},
                    MalformedCase{"GlobalSignatureNotBase64",
                                  [](auto& l) {
                                      l[3] = "!" + l[3].substr(1);
                                      return joined(l);
                                  },
                                  "the update signature's global signature is malformed"},
                    MalformedCase{"LinesSwapped",
                                  [](auto& l) {
                                      // Both lines are valid base64, but the global signature has
                                      // no algorithm or key id in front, so it is too short for
                                      // the second line, which is checked before the fourth.
                                      std::swap(l[1], l[3]);
                                      return joined(l);
                                  },
                                  BAD_SIGNATURE_LINE}),
    [](const auto& test) { return test.param.name; });

TEST(SignatureText, NotBase64IsRefused) {
    // These fail in the outer wrapping, before any line is looked at. The decoder forgives neither
    // line feeds nor spaces nor missing padding, and QR== is refused for its spare bits: the
    // second digit is 17, or 010001, and its last four bits are not zero.
    for (const char* text : {"not base64!", "QUJD\n", " QUJD", "QUJDRA", "QUJDRA=x", "QR=="}) {
        const auto signature = parse_signature(text);
        ASSERT_FALSE(signature) << text;
        EXPECT_EQ(signature.error(), "the update signature is not valid base64") << text;
    }
}

struct KeyCase {
    const char* name;
    std::string text;  // the decoded key file
    const char* error;
};

// A real key line: "Ed", id 5BECC747.., 32 key bytes.
constexpr const char* KEY_LINE = "RWRb7MdHg5WCI+NrkflPcAx7/cI6uElL1PEJjJSQAKfD3YyuUD0JvrJ0";
// The id is printed with its last stored byte first: the key line's 5B EC C7 47 appears at the end
// as 47C7EC5B.
constexpr const char* COMMENT = "untrusted comment: minisign public key 2382958347C7EC5B";

class MalformedPublicKey : public testing::TestWithParam<KeyCase> {};

// The table holds readable text, which is wrapped here, so the outer base64 layer is valid and the
// refusal comes from the lines inside.
TEST_P(MalformedPublicKey, IsRefusedWithItsReason) {
    const auto key = parse_public_key(to_base64(GetParam().text));
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), GetParam().error);
}

// An additional empty line counts as a third line. In the last case ED marks a prehashed signature
// and is not accepted in a key, whose mark is Ed, even though the key bytes are unchanged.
INSTANTIATE_TEST_SUITE_P(
    Texts, MalformedPublicKey,
    testing::Values(KeyCase{"KeyLineOnly", std::string(KEY_LINE) + "\n",
                            "the update public key is not a minisign public key of two lines"},
                    KeyCase{"ThreeLines", std::string(COMMENT) + "\n" + KEY_LINE + "\n\n",
                            "the update public key is not a minisign public key of two lines"},
                    KeyCase{"NoComment", std::string("comment: x\n") + KEY_LINE + "\n",
                            "the update public key does not start with an untrusted comment"},
                    KeyCase{"ShortKey", std::string(COMMENT) + "\nRWRb7MdHg5WCI+Nr\n",
                            "the update public key's key line is not a minisign key"},
                    KeyCase{"KeyNotBase64", std::string(COMMENT) + "\nRWRb7MdHg5WCI+Nr*\n",
                            "the update public key's key line is not a minisign key"},
                    KeyCase{"PrehashedAlgorithm",
                            std::string(COMMENT) + "\n" + reencoded(KEY_LINE, 0, "ED") + "\n",
                            "the update public key is not an Ed25519 minisign key"}),
    [](const auto& test) { return test.param.name; });

TEST(PublicKey, BuiltInKeyDecodes) {
    const auto key = parse_public_key(config::UPDATE_PUBKEY);
    ASSERT_TRUE(key) << key.error();
    // The length is pinned as well, so a build that changes the configured key to one of another
    // length is noticed here.
    EXPECT_EQ(config::UPDATE_PUBKEY.size(), 152u);
}

TEST(PublicKey, KeyIdIsPrintedAsMinisignDoes) {
    const auto key = parse_public_key_file(std::string(COMMENT) + "\n" + KEY_LINE + "\n");
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(key_id_text(key->key_id), "2382958347C7EC5B");
    // minisign writes no leading zeros.
    EXPECT_EQ(key_id_text({0xA0, 0x16, 0x6B, 0x69, 0xFD, 0x98, 0xF8, 0x0D}), "DF898FD696B16A0");
    // The first stored byte is the lowest, so this id is the number 1, printed as one digit and
    // not padded to sixteen.
    EXPECT_EQ(key_id_text({1, 0, 0, 0, 0, 0, 0, 0}), "1");
}

TEST(PublicKey, NotBase64IsRefused) {
    // The asterisk at the end is outside the base64 alphabet, so the text is refused as a whole
    // and not decoded up to that point.
    const auto key = parse_public_key("dW50cnVzdGVk*");
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), "the update public key is not valid base64");
}

}  // namespace
}  // namespace larkspur::minisign
