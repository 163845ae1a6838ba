#include "platform/sha256.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace larkspur::platform {
namespace {

std::span<const unsigned char> bytes_of(std::string_view text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

std::string digest_text(std::string_view message) {
    return hex_text(sha256_of(bytes_of(message)));
}

struct KnownAnswer {
    const char* name;
    std::string message;
    const char* digest;
};

// FIPS 180's examples: one block, a message whose padding needs a second
// block, and a message of many blocks.
const KnownAnswer KNOWN_ANSWERS[] = {
    {"Empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"Abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"TwoBlocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"AMillionAs", std::string(1'000'000, 'a'),
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

class Sha256KnownAnswer : public testing::TestWithParam<KnownAnswer> {};

TEST_P(Sha256KnownAnswer, IsTheStandardDigest) {
    EXPECT_EQ(digest_text(GetParam().message), GetParam().digest);
}

// Pieces of every length up to a few blocks, cut at every offset within a
// block: the digest does not depend on how the message arrives.
TEST_P(Sha256KnownAnswer, InPiecesIsTheDigestOfTheWhole) {
    const auto message = bytes_of(GetParam().message);
    for (const std::size_t piece : {1u, 3u, 63u, 64u, 65u, 1000u, 65'537u}) {
        Sha256 hash;
        for (std::size_t at = 0; at < message.size(); at += piece)
            hash.update(message.subspan(at, std::min(piece, message.size() - at)));
        hash.update({});
        EXPECT_EQ(hex_text(hash.finish()), GetParam().digest) << "pieces of " << piece;
    }
}

INSTANTIATE_TEST_SUITE_P(Fips180, Sha256KnownAnswer, testing::ValuesIn(KNOWN_ANSWERS),
                         [](const auto& test) { return test.param.name; });

TEST(Sha256, FinishBeginsANewMessage) {
    Sha256 hash;
    hash.update(bytes_of("abc"));
    ASSERT_EQ(hex_text(hash.finish()), digest_text("abc"));
    EXPECT_EQ(hex_text(hash.finish()), digest_text(""));
    hash.update(bytes_of("ab"));
    hash.update(bytes_of("c"));
    EXPECT_EQ(hex_text(hash.finish()), digest_text("abc"));
}

TEST(Sha256, AMovedHashGoesOnWithItsMessage) {
    Sha256 hash;
    hash.update(bytes_of("a"));
    Sha256 moved = std::move(hash);
    moved.update(bytes_of("bc"));
    EXPECT_EQ(hex_text(moved.finish()), digest_text("abc"));
}

// The write pool hashes a file on each of its threads at once.
TEST(Sha256, HashesOnManyThreadsAtOnce) {
    constexpr int THREADS = 8;
    std::vector<std::string> messages;
    std::vector<std::string> expected;
    for (int i = 0; i < THREADS; ++i) {
        messages.push_back(std::string(200'000 + static_cast<std::size_t>(i), char('a' + i)));
        expected.push_back(digest_text(messages.back()));
    }
    std::vector<std::string> digests(THREADS);
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < THREADS; ++i) {
            threads.emplace_back([&, i] {
                for (int round = 0; round < 20; ++round) {
                    Sha256 hash;
                    hash.update(bytes_of(messages[static_cast<std::size_t>(i)]));
                    digests[static_cast<std::size_t>(i)] = hex_text(hash.finish());
                }
            });
        }
    }
    EXPECT_EQ(digests, expected);
}

TEST(Sha256, HexTextReadsBackInEitherCase) {
    const auto digest = sha256_of(bytes_of("abc"));
    EXPECT_EQ(parse_sha256_hex(hex_text(digest)), digest);
    EXPECT_EQ(parse_sha256_hex("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"),
              digest);
    for (const std::string& text : {std::string(63, '0'), std::string(65, '0'),
                                    std::string(63, '0') + "g", std::string(62, '0') + " 0"})
        EXPECT_EQ(parse_sha256_hex(text), std::nullopt) << text;
}

}  // namespace
}  // namespace larkspur::platform
