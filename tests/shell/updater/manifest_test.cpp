#include "shell/updater/manifest.hpp"

#include <gtest/gtest.h>

namespace larkspur::shell::updater {
namespace {

constexpr std::string_view PLATFORM = "linux-x86_64";

struct ManifestCase {
    const char* name;
    const char* json;
    // Expected package "url signature", "" for none, or the error.
    std::string package;
    bool valid = true;
};

class ManifestRead : public testing::TestWithParam<ManifestCase> {};

TEST_P(ManifestRead, FindsThisPlatformsPackage) {
    const auto& param = GetParam();
    const auto manifest = parse_manifest(param.json, PLATFORM);
    if (!param.valid) {
        ASSERT_FALSE(manifest);
        EXPECT_EQ(manifest.error(), param.package);
        return;
    }
    ASSERT_TRUE(manifest) << manifest.error();
    const std::string package =
        manifest->package ? manifest->package->url + " " + manifest->package->signature : "";
    EXPECT_EQ(package, param.package);
}

INSTANTIATE_TEST_SUITE_P(
    Documents, ManifestRead,
    testing::Values(
        ManifestCase{"Direct", R"({"version":"0.2.0","url":"https://h/p","signature":"c2ln"})",
                     "https://h/p c2ln"},
        ManifestCase{"PerPlatform",
                     R"({"version":"0.2.0","platforms":{
                        "windows-x86_64":{"url":"https://h/w","signature":"dw=="},
                        "linux-x86_64":{"url":"https://h/l","signature":"bA=="}}})",
                     "https://h/l bA=="},
        ManifestCase{"PlatformEntryWinsOverDirect",
                     R"({"version":"0.2.0","url":"https://h/d","signature":"ZA==",
                        "platforms":{"linux-x86_64":{"url":"https://h/l","signature":"bA=="}}})",
                     "https://h/l bA=="},
        ManifestCase{"DirectWhenPlatformMissing",
                     R"({"version":"0.2.0","url":"https://h/d","signature":"ZA==",
                        "platforms":{"darwin-aarch64":{"url":"https://h/m","signature":"bQ=="}}})",
                     "https://h/d ZA=="},
        ManifestCase{"OtherPlatformBroken",
                     R"({"version":"0.2.0","platforms":{"windows-x86_64":7,
                        "linux-x86_64":{"url":"https://h/l","signature":"bA=="}}})",
                     "https://h/l bA=="},
        ManifestCase{
            "NoPackageAnywhere",
            R"({"version":"0.2.0","platforms":{"windows-x86_64":{"url":"https://h/w","signature":"dw=="}}})",
            ""},
        ManifestCase{"UnknownMembersAndNulls",
                     R"({"version":"0.2.0","notes":null,"pub_date":null,"extra":[1],
                        "url":"https://h/p","signature":"c2ln"})",
                     "https://h/p c2ln"},
        ManifestCase{"NotJson", "{", "invalid update manifest: not JSON", false},
        ManifestCase{"TrailingData", R"({"version":"0.2.0"} x)",
                     "invalid update manifest: not JSON", false},
        ManifestCase{"Array", "[]", "invalid update manifest: not a JSON object", false},
        ManifestCase{"NoVersion", R"({"url":"https://h/p","signature":"c2ln"})",
                     "invalid update manifest: `version` is missing or not a string", false},
        ManifestCase{"NumericVersion", R"({"version":2})",
                     "invalid update manifest: `version` is missing or not a string", false},
        ManifestCase{"BadVersion", R"({"version":"v0.2"})",
                     "invalid update manifest: invalid semantic version \"v0.2\"", false},
        ManifestCase{"NotesNotText", R"({"version":"0.2.0","notes":["a"]})",
                     "invalid update manifest: `notes` is not a string", false},
        ManifestCase{"DateNotText", R"({"version":"0.2.0","pub_date":20240501})",
                     "invalid update manifest: `pub_date` is not a string", false},
        ManifestCase{"UrlWithoutSignature", R"({"version":"0.2.0","url":"https://h/p"})",
                     "invalid update manifest: the manifest has no `signature`", false},
        ManifestCase{
            "EmptySignature",
            R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"https://h/p","signature":""}}})",
            "invalid update manifest: the entry for linux-x86_64 has no `signature`", false},
        ManifestCase{"SignatureWithoutUrl", R"({"version":"0.2.0","signature":"c2ln"})",
                     "invalid update manifest: the manifest has no `url`", false},
        ManifestCase{"PlatformEntryNotObject",
                     R"({"version":"0.2.0","platforms":{"linux-x86_64":"https://h/p"}})",
                     "invalid update manifest: the entry for linux-x86_64 is not an object", false},
        ManifestCase{"PlatformEntryEmpty", R"({"version":"0.2.0","platforms":{"linux-x86_64":{}}})",
                     "invalid update manifest: the entry for linux-x86_64 has no `url` and "
                     "`signature`",
                     false},
        ManifestCase{"PlatformsNotObject", R"({"version":"0.2.0","platforms":[]})",
                     "invalid update manifest: `platforms` is not an object", false},
        ManifestCase{"UrlNotText", R"({"version":"0.2.0","url":1,"signature":"c2ln"})",
                     "invalid update manifest: `url` is not a string", false}),
    [](const auto& test) { return test.param.name; });

TEST(Manifest, KeepsVersionNotesAndDate) {
    const auto manifest = parse_manifest(
        R"({"version":"1.2.3-rc.1+b7","notes":"Fixes","pub_date":"2024-05-01T12:00:00Z",
            "url":"https://h/p","signature":"c2ln"})",
        PLATFORM);
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(manifest->version_text, "1.2.3-rc.1+b7");
    EXPECT_EQ(manifest->version.pre_release, (std::vector<std::string>{"rc", "1"}));
    EXPECT_EQ(manifest->notes, "Fixes");
    EXPECT_EQ(manifest->pub_date, "2024-05-01T12:00:00Z");
}

TEST(Manifest, ThisPlatformNamesSystemAndMachine) {
#if defined(_WIN32) && defined(__x86_64__)
    EXPECT_EQ(this_platform(), "windows-x86_64");
#elif defined(_WIN32)
    EXPECT_TRUE(this_platform().starts_with("windows-"));
#elif defined(__x86_64__)
    EXPECT_EQ(this_platform(), "linux-x86_64");
#else
    EXPECT_TRUE(this_platform().starts_with("linux-"));
#endif
}

}  // namespace
}  // namespace larkspur::shell::updater
