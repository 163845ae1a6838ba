// scripts/publish-launcher.sh, the way a maintainer signs and publishes a
// launcher update: what it writes is read back with the launcher's own
// manifest reader and signature check, with keys made by the real minisign;
// what it refuses; and that the host folder only ever shows whole files.
// Its Windows installers are stand-ins made by makensis (support/
// windows_programs.hpp) whose version information, and Authenticode signatures
// made by the build's signing script, the script checks.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <ctime>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "platform/minisign.hpp"
#include "shell/updater/download.hpp"
#include "shell/updater/headless_app.hpp"
#include "shell/updater/manifest.hpp"
#include "shell/updater/minisign_tool.hpp"
#include "shell/updater_facility.hpp"
#include "support/child_process.hpp"
#include "support/files.hpp"
#include "support/nginx_server.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"
#include "support/timestamp_authority.hpp"
#include "support/windows_programs.hpp"

namespace {

namespace fs = std::filesystem;
namespace updater = larkspur::shell::updater;
namespace minisign = larkspur::minisign;
using larkspur::fixtures::read_file;
using larkspur::fixtures::TempDir;
using larkspur::fixtures::VersionInformation;
using larkspur::fixtures::write_file;

// These are the platform names passed to parse_manifest, which looks up the package for the one it
// is given.
constexpr const char* WINDOWS = "windows-x86_64";
constexpr const char* LINUX = "linux-x86_64";

// A stand-in for the Linux launcher: it answers its self-check with
// `version`, and carries every byte value so that the copy is checked as
// binary.
std::string linux_package(const std::string& version) {
    // The script exits before the raw bytes that follow, so the shell doesn't try to run them as
    // commands. linux_package("0.1.9") prints 0.1.9 for --self-check and nothing for any other
    // argument, with status 0 either way.
    std::string bytes = "#!/bin/sh\n[ \"$1\" = --self-check ] && echo " + version + "\nexit 0\n";
    // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
    // not end.
    for (int value = 0; value < 256; ++value)
        bytes.push_back(static_cast<char>(value));
    return bytes;
}

// What a Windows build is made of, as its version information says it.
struct WindowsBuild {
    // The installer and the launcher inside it carry separate version information, so that a test
    // can make just one of them disagree with the published version.
    VersionInformation installer;
    VersionInformation launcher;
    // The name the launcher's version information gives it.
    std::string launcher_name = "larkspur-launcher.exe";

    // Both programs get the same version, and launcher_name keeps its default.
    static WindowsBuild of(const std::string& version) {
        return {VersionInformation::of(version), VersionInformation::of(version)};
    }
};

// One command line for the script. Tests usually take a valid one from both() and change a single
// field. An empty secret key or an unset optional leaves its option off the command line, which is
// how missing arguments are tested.
struct Invocation {
    std::string version = "0.2.0";
    std::string base_url = "https://download.example.com/launcher";
    fs::path secret_key;
    std::optional<fs::path> public_key;
    std::optional<std::string> notes;
    std::optional<fs::path> windows;
    std::optional<fs::path> linux;
    // These arguments go after the named options and before the host folder, so a bare path here
    // reaches the script as a second host folder.
    std::vector<std::string> extra;
    fs::path host;
    // What the script reads on standard input (minisign's password).
    std::string input;

    // The version and base URL are passed whatever they hold, so malformed values reach the
    // script's own checks. The host folder goes last because it is the one argument without an
    // option name.
    std::vector<std::string> arguments() const {
        std::vector<std::string> list{"--version", version, "--base-url", base_url};
        if (!secret_key.empty()) list.insert(list.end(), {"--secret-key", secret_key.string()});
        if (public_key) list.insert(list.end(), {"--public-key", public_key->string()});
        if (notes) list.insert(list.end(), {"--notes", *notes});
        if (windows) list.insert(list.end(), {"--windows", windows->string()});
        if (linux) list.insert(list.end(), {"--linux", linux->string()});
        list.insert(list.end(), extra.begin(), extra.end());
        list.push_back(host.string());
        return list;
    }
};

// Runs the script with its complaints on the output too.
larkspur::fixtures::Finished publish(const Invocation& invocation) {
    // The script's path becomes $0 and its arguments "$@", so they pass through the shell
    // unchanged. The input is piped in by printf '%s', which adds no newline, so a password must
    // bring its own. The status of a pipeline is that of its last command, here the script.
    std::vector<std::string> argv{"/bin/sh", "-c",
                                  R"(printf '%s' "$PUBLISH_INPUT" | "$0" "$@" 2>&1)",
                                  LARKSPUR_PUBLISH_LAUNCHER};
    const auto arguments = invocation.arguments();
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // The input travels in the environment, which keeps it apart from the script's arguments.
    return larkspur::fixtures::run_to_end(std::move(argv), {"PUBLISH_INPUT=" + invocation.input});
}

// Every path below `folder`, relative, folders with a trailing slash.
std::set<std::string> tree(const fs::path& folder) {
    std::set<std::string> paths;
    // A missing folder gives an empty set, where the iterator would throw. Comparing with an empty
    // set therefore accepts both a host folder that was not created and one with nothing in it.
    if (!fs::exists(folder)) return paths;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        auto path = fs::relative(entry.path(), folder).string();
        paths.insert(entry.is_directory() ? path + "/" : path);
    }
    return paths;
}

// The span only looks into the string and copies nothing, so the string must outlive it. A
// temporary such as package + "x" lasts until the end of the full expression, which is long enough
// for a verify call.
std::span<const std::byte> bytes_of(const std::string& text) {
    return std::as_bytes(std::span(text.data(), text.size()));
}

// The package a launcher on `platform` is offered, checked as the launcher
// checks it: the manifest read by the launcher's reader, the package found
// at its address below `host` (for `base_url`), its signature made with
// `key` for "larkspur-launcher <version>" and good for exactly these bytes.
void expect_offered(const std::string& manifest_text, const char* platform,
                    const std::string& version, const std::string& base_url, const fs::path& host,
                    const std::string& name, const std::string& package,
                    const larkspur::fixtures::MinisignKey& key) {
    // The trace adds the platform to each failure message, since several tests call this helper
    // once per platform. A failed ASSERT below leaves only this helper, and the calling test goes
    // on.
    SCOPED_TRACE(platform);
    const auto manifest = updater::parse_manifest(manifest_text, platform);
    ASSERT_TRUE(manifest) << manifest.error() << "\n" << manifest_text;
    EXPECT_EQ(manifest->version_text, version);
    ASSERT_TRUE(manifest->package) << manifest_text;
    const auto url = base_url + "/" + version + "/" + name;
    EXPECT_EQ(manifest->package->url, url);
    const auto published = host / "launcher" / version / name;
    // The published copy is compared byte by byte with what was handed to the script, which would
    // show a change such as a converted line ending.
    EXPECT_EQ(read_file(published), package);

    const auto public_key = minisign::parse_public_key(key.public_key_base64());
    ASSERT_TRUE(public_key) << public_key.error();
    const auto signature = minisign::parse_signature(manifest->package->signature);
    ASSERT_TRUE(signature) << signature.error();
    // minisign's signature covers the trusted comment as well, so the version named here is bound
    // to the package and cannot be altered on its own.
    EXPECT_EQ(signature->trusted_comment, "larkspur-launcher " + version);
    EXPECT_EQ(signature->algorithm, minisign::SignatureAlgorithm::prehashed);
    // The manifest carries the whole .minisig file in Base64, comments included, and not just the
    // signature line within it.
    EXPECT_EQ(larkspur::fixtures::to_base64(read_file(published.string() + ".minisig")),
              manifest->package->signature)
        << "the signature file beside the package is the manifest's";

    const auto good = minisign::verify(*public_key, *signature, bytes_of(package));
    EXPECT_TRUE(good) << good.error();
    // One bit is flipped in the first, the middle and the last byte, so a check that covers only
    // part of the package would be noticed. The package must not be empty, because package.size()
    // - 1 would wrap around.
    for (const std::size_t at : {std::size_t{0}, package.size() / 2, package.size() - 1}) {
        auto changed = package;
        changed[at] = static_cast<char>(changed[at] ^ 0x01);
        EXPECT_FALSE(minisign::verify(*public_key, *signature, bytes_of(changed)))
            << "byte " << at << " changed";
    }
    // An added byte leaves the signed bytes as they were, so this catches a check that ignores the
    // length.
    EXPECT_FALSE(minisign::verify(*public_key, *signature, bytes_of(package + "x")));
}

class PublishLauncher : public testing::Test {
protected:
    // The folders must exist before the key is made and before installer() and launcher() write
    // into "build". The host folder is left to the script, so the refusal tests can expect it to
    // be missing or empty.
    void SetUp() override {
        fs::create_directories(scratch_.path() / "keys");
        fs::create_directories(scratch_.path() / "build");
        key_ = larkspur::fixtures::make_minisign_key(scratch_.path() / "keys");
    }

    // The installer of `version` in the build folder: a stand-in of that
    // build, made once, unless another `build` is asked for.
    fs::path installer(const std::string& version, const std::optional<WindowsBuild>& build = {},
                       const std::optional<larkspur::fixtures::Signer>& signer = {}) {
        const auto path =
            scratch_.path() / "build" / ("larkspur-launcher-setup-" + version + ".exe");
        // Without a build or signer the file made earlier is used again, so two calls to both()
        // with one version hand over identical installers. Naming either one rebuilds the file at
        // the same path, and an Invocation that already points there gets the new installer.
        if (fs::exists(path) && !build && !signer) return path;
        const auto made =
            make_windows_build(path, build.value_or(WindowsBuild::of(version)), signer);
        // This is an EXPECT because ASSERT cannot be used in a function that returns a value.
        EXPECT_TRUE(made) << made.error();
        return path;
    }

    // A stand-in launcher and the installer at `path` that holds it; with a
    // signer both are signed as the build signs them.
    std::expected<void, std::string> make_windows_build(
        const fs::path& path, const WindowsBuild& build,
        const std::optional<larkspur::fixtures::Signer>& signer) {
        // The counter gives each build a folder of its own, so a rebuilt launcher doesn't meet the
        // files of an earlier one.
        const auto folder = scratch_.path() / "launchers" / std::to_string(++builds_);
        fs::create_directories(folder);
        // The file name stays the same even when the version information carries another name in
        // build.launcher_name.
        auto launcher = folder / "larkspur-launcher.exe";
        if (auto made = larkspur::fixtures::make_stand_in_launcher(launcher, build.launcher,
                                                                   build.launcher_name);
            !made)
            return made;
        if (signer) {
            // The signed copy goes to a subfolder so that it keeps the name larkspur-launcher.exe
            // while the unsigned file remains as the input.
            const auto signed_launcher = folder / "signed" / "larkspur-launcher.exe";
            fs::create_directories(signed_launcher.parent_path());
            if (auto made = larkspur::fixtures::sign_program(*signer, launcher, signed_launcher);
                !made)
                return made;
            launcher = signed_launcher;
        }
        std::optional<larkspur::fixtures::InstallerSigning> signing;
        // Without a signer this stays empty and the installer is made unsigned.
        if (signer) signing = larkspur::fixtures::InstallerSigning{*signer};
        return larkspur::fixtures::make_stand_in_installer(path, launcher, build.installer,
                                                           signing);
    }

    // The argument is both part of the file name and the answer to --self-check. The file is
    // written anew on each call, which undoes whatever a test did to its content before.
    fs::path launcher(const std::string& answers) {
        const auto path = scratch_.path() / "build" / ("larkspur-launcher-" + answers);
        write_file(path, linux_package(answers));
        // The mode is 0744. The execute bit matters because the script runs the file with
        // --self-check before it publishes it.
        fs::permissions(path,
                        fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
        return path;
    }

    // This is the valid starting point of the tests: both packages, the test's own secret key and
    // a host folder, all for one version. A refusal test then changes one thing, so that thing is
    // what the script must object to. Calling it twice with the same version gives packages with
    // the same bytes.
    Invocation both(const std::string& version = "0.2.0") {
        Invocation invocation;
        invocation.version = version;
        invocation.secret_key = key_.secret_key;
        invocation.windows = installer(version);
        invocation.linux = launcher(version);
        invocation.host = host_;
        return invocation;
    }

    TempDir scratch_{"larkspur-publish-launcher"};
    // The path is built from scratch_, so it must be declared after it.
    fs::path host_ = scratch_.path() / "www";
    larkspur::fixtures::MinisignKey key_;
    int builds_ = 0;
};

TEST_F(PublishLauncher, SignsBothPackagesForTheirVersionAndNamesThemInTheManifest) {
    auto invocation = both();
    // With a public key given, the script also checks its new signatures against it; the test with
    // a key from another pair shows the failing side.
    invocation.public_key = key_.public_key;
    // Quotes, backslashes, control characters and UTF-8 survive as text.
    invocation.notes = "Faster \"Play\"\n\tC:\\Games \x01 caf\xC3\xA9 \xE2\x9C\x93";
    // The bytes are read before the run, so the published copy is compared with what was handed
    // over.
    const auto installer_bytes = read_file(*invocation.windows);
    // The two clock readings enclose the run, and the publication date in the manifest has to lie
    // between them. All three are whole seconds, so the comparisons below include both ends.
    const auto before = std::time(nullptr);
    const auto run = publish(invocation);
    const auto after = std::time(nullptr);
    ASSERT_EQ(run.status, 0) << run.output;

    // The set is the complete content of the host folder, so a leftover partial file would fail
    // here.
    EXPECT_EQ(tree(host_), (std::set<std::string>{
                               "launcher/",
                               "launcher/0.2.0/",
                               "launcher/0.2.0/larkspur-launcher-0.2.0",
                               "launcher/0.2.0/larkspur-launcher-0.2.0.minisig",
                               "launcher/0.2.0/larkspur-launcher-setup-0.2.0.exe",
                               "launcher/0.2.0/larkspur-launcher-setup-0.2.0.exe.minisig",
                               "launcher/latest.json",
                           }));
    const auto manifest = read_file(host_ / "launcher" / "latest.json");
    expect_offered(manifest, WINDOWS, "0.2.0", invocation.base_url, host_,
                   "larkspur-launcher-setup-0.2.0.exe", installer_bytes, key_);
    expect_offered(manifest, LINUX, "0.2.0", invocation.base_url, host_, "larkspur-launcher-0.2.0",
                   linux_package("0.2.0"), key_);

    const auto read = updater::parse_manifest(manifest, LINUX);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->notes, invocation.notes);
    ASSERT_TRUE(read->pub_date);
    // The struct starts at zero because strptime fills in only the fields its format names.
    std::tm date{};
    // The pattern is checked apart from strptime, which also takes numbers without their leading
    // zeros, such as 2024-1-5.
    ASSERT_TRUE(std::regex_match(*read->pub_date, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
        << *read->pub_date;
    ASSERT_NE(strptime(read->pub_date->c_str(), "%Y-%m-%dT%H:%M:%SZ", &date), nullptr);
    // timegm reads the fields as UTC, which the Z in the date stands for. mktime would shift the
    // time by the machine's own time zone.
    const auto published_at = timegm(&date);
    EXPECT_GE(published_at, before);
    EXPECT_LE(published_at, after);

    // Each signature belongs to its own package.
    const auto key = minisign::parse_public_key(key_.public_key_base64());
    const auto windows_signature =
        minisign::parse_signature(updater::parse_manifest(manifest, WINDOWS)->package->signature);
    ASSERT_TRUE(key && windows_signature);
    // The Windows signature is tried on the Linux package. If the script had mixed up the two
    // signatures or signed one file twice, a check of each on its own might not say why.
    EXPECT_FALSE(minisign::verify(*key, *windows_signature, bytes_of(linux_package("0.2.0"))));
}

TEST_F(PublishLauncher, NamesOnlyThePlatformsGiven) {
    auto invocation = both();
    invocation.windows.reset();
    const auto run = publish(invocation);
    ASSERT_EQ(run.status, 0) << run.output;
    const auto manifest = read_file(host_ / "launcher" / "latest.json");
    expect_offered(manifest, LINUX, "0.2.0", invocation.base_url, host_, "larkspur-launcher-0.2.0",
                   linux_package("0.2.0"), key_);
    const auto for_windows = updater::parse_manifest(manifest, WINDOWS);
    // A platform without a package is not an error: the manifest still parses for it and only its
    // package is empty.
    ASSERT_TRUE(for_windows) << for_windows.error();
    EXPECT_FALSE(for_windows->package) << "no package for a platform not given";
    EXPECT_FALSE(for_windows->notes) << "no notes when none are given";
    // The version folder holds the Linux package and its signature alone, so leaving out --windows
    // also leaves no installer behind.
    EXPECT_EQ(
        tree(host_ / "launcher" / "0.2.0"),
        (std::set<std::string>{"larkspur-launcher-0.2.0", "larkspur-launcher-0.2.0.minisig"}));
}

// The base URL as given and the package addresses the manifest names.
struct BaseCase {
    // The name becomes the last part of the test's name, so it may hold only letters, digits and
    // underscores and must not occur twice in one list.
    const char* name;
    std::string base_url;
    std::string package_url;
};

class PublishLauncherBase : public PublishLauncher, public testing::WithParamInterface<BaseCase> {};

TEST_P(PublishLauncherBase, IsWhereThePackagesAreNamed) {
    auto invocation = both();
    // One platform is enough to see how the address is put together, and without an installer
    // there is less for the script to check.
    invocation.windows.reset();
    invocation.base_url = GetParam().base_url;
    const auto run = publish(invocation);
    ASSERT_EQ(run.status, 0) << run.output;
    const auto manifest =
        updater::parse_manifest(read_file(host_ / "launcher" / "latest.json"), LINUX);
    ASSERT_TRUE(manifest && manifest->package);
    EXPECT_EQ(manifest->package->url, GetParam().package_url);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, PublishLauncherBase,
    testing::Values(BaseCase{"Https", "https://download.example.com/launcher",
                             "https://download.example.com/launcher/0.2.0/larkspur-launcher-0.2.0"},
                    BaseCase{"TrailingSlashes", "https://download.example.com/launcher//",
                             "https://download.example.com/launcher/0.2.0/larkspur-launcher-0.2.0"},
                    BaseCase{"HostOnlyWithPort", "https://cdn.example.com:8443",
                             "https://cdn.example.com:8443/0.2.0/larkspur-launcher-0.2.0"},
                    BaseCase{"PlainHttpOnLoopback", "http://127.0.0.1:28411/launcher",
                             "http://127.0.0.1:28411/launcher/0.2.0/larkspur-launcher-0.2.0"},
                    BaseCase{"PlainHttpOnLocalhost", "http://localhost/l",
                             "http://localhost/l/0.2.0/larkspur-launcher-0.2.0"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(PublishLauncher, ANewVersionTakesTheManifestAndTheOldOneStaysPublished) {
    ASSERT_EQ(publish(both("0.2.0")).status, 0);
    // The version has a pre-release part and build metadata. Its dots, hyphen and plus sign must
    // come through unchanged in the folder name, the file names, the address and the signed
    // comment.
    const auto newer = both("0.3.0-rc.1+build.7");
    const auto run = publish(newer);
    ASSERT_EQ(run.status, 0) << run.output;
    const auto manifest = read_file(host_ / "launcher" / "latest.json");
    expect_offered(manifest, LINUX, "0.3.0-rc.1+build.7", "https://download.example.com/launcher",
                   host_, "larkspur-launcher-0.3.0-rc.1+build.7",
                   linux_package("0.3.0-rc.1+build.7"), key_);
    expect_offered(manifest, WINDOWS, "0.3.0-rc.1+build.7", "https://download.example.com/launcher",
                   host_, "larkspur-launcher-setup-0.3.0-rc.1+build.7.exe",
                   read_file(*newer.windows), key_);
    // The older package must remain because a launcher that read the previous manifest may still
    // be downloading it.
    EXPECT_EQ(read_file(host_ / "launcher" / "0.2.0" / "larkspur-launcher-0.2.0"),
              linux_package("0.2.0"));
}

// Publishing the same build again is harmless; another build under a
// published version is refused, and the published one stays.
TEST_F(PublishLauncher, APublishedVersionKeepsItsPackages) {
    ASSERT_EQ(publish(both()).status, 0);
    // both() hands over the same bytes again, so the script finds its own packages in the version
    // folder and accepts them.
    const auto again = publish(both());
    EXPECT_EQ(again.status, 0) << again.output;

    auto other = both();
    write_file(*other.linux, linux_package("0.2.0") + "rebuilt");
    const auto manifest = read_file(host_ / "launcher" / "latest.json");
    const auto run = publish(other);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.output.find("is already published with other content"), std::string::npos)
        << run.output;
    EXPECT_EQ(read_file(host_ / "launcher" / "0.2.0" / "larkspur-launcher-0.2.0"),
              linux_package("0.2.0"));
    // The manifest has to be unchanged down to the byte, which also rules out a rewrite with a
    // newer date.
    EXPECT_EQ(read_file(host_ / "launcher" / "latest.json"), manifest);
}

struct Refusal {
    const char* name;
    // This is a plain function pointer, so the lambdas in the tables cannot capture the fixture.
    // They get the build folder as an argument instead.
    void (*change)(Invocation&, const fs::path& build);
    const char* says;
};

class PublishLauncherRefuses : public PublishLauncher,
                               public testing::WithParamInterface<Refusal> {};

TEST_P(PublishLauncherRefuses, AndWritesNothing) {
    // The valid invocation comes first and the change is applied to it, so its package files exist
    // on disk for the change to move, overwrite or delete.
    auto invocation = both();
    GetParam().change(invocation, scratch_.path() / "build");
    const auto run = publish(invocation);
    // Status 2 stands for input the script turns down before it publishes. The tests where signing
    // itself fails expect status 1.
    EXPECT_EQ(run.status, 2) << run.output;
    EXPECT_NE(run.output.find(GetParam().says), std::string::npos) << run.output;
    EXPECT_EQ(tree(host_), std::set<std::string>{});
}

// The installer is dropped because its file name holds 0.2.0 and would not fit the new version.
// The Linux executable stays and still answers 0.2.0, so the expected message appears only if the
// form of the version is checked before the packages are compared with it.
void set_version(Invocation& invocation, std::string version) {
    invocation.version = std::move(version);
    invocation.windows.reset();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PublishLauncherRefuses,
    testing::Values(
        Refusal{"TwoNumbers", [](Invocation& i, const fs::path&) { set_version(i, "0.2"); },
                "'0.2' is not a semantic version"},
        Refusal{"VPrefix", [](Invocation& i, const fs::path&) { set_version(i, "v0.2.0"); },
                "is not a semantic version"},
        Refusal{"LeadingZero", [](Invocation& i, const fs::path&) { set_version(i, "0.02.0"); },
                "is not a semantic version"},
        Refusal{"EmptyPreRelease", [](Invocation& i, const fs::path&) { set_version(i, "0.2.0-"); },
                "is not a semantic version"},
        Refusal{"PathInVersion",
                [](Invocation& i, const fs::path&) { set_version(i, "0.2.0/../1"); },
                "is not a semantic version"},
        Refusal{"TwoLines", [](Invocation& i, const fs::path&) { set_version(i, "0.2.0\n0.3.0"); },
                "is not a semantic version"},
        Refusal{"NoPackage",
                [](Invocation& i, const fs::path&) {
                    // Everything else stays valid, so the lack of a package is the only thing to
                    // complain about.
                    i.windows.reset();
                    i.linux.reset();
                },
                "nothing to publish"},
        Refusal{"MissingInstaller", [](Invocation& i, const fs::path&) { fs::remove(*i.windows); },
                "no such file: "},
        Refusal{"MissingExecutable",
                [](Invocation& i, const fs::path& build) { i.linux = build / "nowhere"; },
                "no such file: "},
        Refusal{"MissingSecretKey",
                [](Invocation& i, const fs::path& build) { i.secret_key = build / "no.key"; },
                "no such file: "},
        Refusal{"NoSecretKey", [](Invocation& i, const fs::path&) { i.secret_key.clear(); },
                "--secret-key is missing"},
        Refusal{"PlainHttp",
                [](Invocation& i, const fs::path&) {
                    // The address equals the valid default except for the scheme.
                    i.base_url = "http://download.example.com/launcher";
                },
                "the base URL must be https://"},
        Refusal{"HttpLoopbackLookalike",
                [](Invocation& i, const fs::path&) {
                    i.base_url = "http://127.0.0.1.example.com/launcher";
                },
                "the base URL must be https://"},
        Refusal{"Ftp", [](Invocation& i, const fs::path&) { i.base_url = "ftp://example.com/l"; },
                "the base URL must be https://"},
        Refusal{"Query",
                [](Invocation& i, const fs::path&) {
                    // The version and file name are appended to the base URL, so after a query
                    // they would become part of the query and not of the path.
                    i.base_url = "https://download.example.com/l?x=1";
                },
                "the base URL must be https://"},
        Refusal{"NotAnAddress",
                [](Invocation& i, const fs::path&) { i.base_url = "download.example.com"; },
                "the base URL must be https://"},
        Refusal{"InstallerOfAnotherVersion",
                [](Invocation& i, const fs::path&) {
                    // The file is renamed, not rebuilt, so its version information still says
                    // 0.2.0 and only its name is wrong.
                    const auto other =
                        i.windows->parent_path() / "larkspur-launcher-setup-0.1.9.exe";
                    fs::rename(*i.windows, other);
                    i.windows = other;
                },
                "the installer of version 0.2.0 is larkspur-launcher-setup-0.2.0.exe, not "
                "larkspur-launcher-setup-0.1.9.exe"},
        Refusal{"InstallerThatIsNoWindowsProgram",
                [](Invocation& i, const fs::path&) { write_file(*i.windows, "PK\x03\x04"); },
                "is not a Windows program"},
        Refusal{
            "ExecutableOfAnotherVersion",
            [](Invocation& i, const fs::path&) { write_file(*i.linux, linux_package("0.1.9")); },
            "says it is version '0.1.9', not 0.2.0"},
        Refusal{"ExecutableThatDoesNotRun",
                [](Invocation& i, const fs::path&) {
                    // No execute bit is left for anyone, so the file cannot be started even by
                    // root. Shells report 126 for a command that was found but cannot be executed.
                    fs::permissions(*i.linux, fs::perms::owner_read);
                },
                "--self-check failed (status 126)"},
        Refusal{"NotesNotUtf8", [](Invocation& i, const fs::path&) { i.notes = "caf\xE9"; },
                "the notes are not UTF-8 text"},
        Refusal{"UnknownOption", [](Invocation& i, const fs::path&) { i.extra = {"--force"}; },
                "unknown option --force"},
        Refusal{"TwoHostFolders",
                [](Invocation& i, const fs::path& build) { i.extra = {build / "other"}; },
                "one host folder only"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The options that name a signing certificate, checked before any file.
INSTANTIATE_TEST_SUITE_P(
    SigningOptions, PublishLauncherRefuses,
    testing::Values(Refusal{"CertificateWithoutItsPassword",
                            [](Invocation& i, const fs::path& build) {
                                // No publisher.p12 exists in the build folder. The message about
                                // the missing option, and not about a missing file, shows that the
                                // options are compared first.
                                i.extra = {"--sign-pkcs12", build / "publisher.p12"};
                            },
                            "--sign-pkcs12 needs --sign-password-file"},
                    Refusal{"RootsWithoutACertificate",
                            [](Invocation& i, const fs::path& build) {
                                i.extra = {"--sign-ca", build / "roots.pem"};
                            },
                            "--sign-password-file and --sign-ca need --sign-pkcs12"},
                    Refusal{"UnsignedAndACertificate",
                            [](Invocation& i, const fs::path& build) {
                                // Both signing options are complete here, so the contradiction
                                // with --unsigned is the only complaint left.
                                i.extra = {"--unsigned", "--sign-pkcs12", build / "publisher.p12",
                                           "--sign-password-file", build / "password"};
                            },
                            "--unsigned and --sign-pkcs12 say opposite things"},
                    Refusal{"CertificateWithoutAnInstaller",
                            [](Invocation& i, const fs::path& build) {
                                // The Linux package remains, so there is something to publish and
                                // the complaint has to be about the certificate having nothing to
                                // check.
                                i.windows.reset();
                                i.extra = {"--sign-pkcs12", build / "publisher.p12",
                                           "--sign-password-file", build / "password"};
                            },
                            "--sign-pkcs12 checks the Windows installer: give --windows"},
                    Refusal{"MissingCertificate",
                            [](Invocation& i, const fs::path& build) {
                                // The password file is created so that the certificate is the only
                                // file missing.
                                write_file(build / "password", "words\n");
                                i.extra = {"--sign-pkcs12", build / "publisher.p12",
                                           "--sign-password-file", build / "password"};
                            },
                            "no such file: "}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A key with a password: minisign reads it from the script's standard input
// (the terminal, for a maintainer) once for all packages. A wrong one
// publishes nothing and leaves the current manifest current.
TEST_F(PublishLauncher, AsksForThePasswordOnceAndAWrongOnePublishesNothing) {
    const auto folder = scratch_.path() / "keys" / "protected";
    fs::create_directories(folder);
    const larkspur::fixtures::MinisignKey key{folder / "minisign.key", folder / "minisign.pub"};
    // minisign asks for a new password twice, which is why the same line is piped in two times.
    // The key is made here directly because the test has to know its password.
    const auto made = larkspur::fixtures::run_to_end(
        {"/bin/sh", "-c", R"(printf 'secret words\nsecret words\n' | "$0" -G -p "$1" -s "$2")",
         LARKSPUR_MINISIGN, key.public_key, key.secret_key});
    ASSERT_EQ(made.status, 0) << made.output;

    // An earlier version is published first, with the fixture's own key, so there is a current
    // manifest that the failed run could damage.
    ASSERT_EQ(publish(both("0.1.9")).status, 0);
    const auto manifest = read_file(host_ / "launcher" / "latest.json");
    const auto published = tree(host_);

    auto invocation = both();
    invocation.secret_key = key.secret_key;
    // The input is a single line although two packages are to be signed. A script that let
    // minisign ask once per package would find the input at its end the second time.
    invocation.input = "wrong words\n";
    const auto wrong = publish(invocation);
    EXPECT_EQ(wrong.status, 1) << wrong.output;
    EXPECT_NE(wrong.output.find("minisign could not sign"), std::string::npos) << wrong.output;
    EXPECT_EQ(read_file(host_ / "launcher" / "latest.json"), manifest);
    EXPECT_EQ(tree(host_), published) << "no package, partial file or folder is left";

    // The same invocation is repeated with only the password changed, so this run also shows that
    // the failed one left nothing in its way.
    invocation.input = "secret words\n";
    const auto right = publish(invocation);
    ASSERT_EQ(right.status, 0) << right.output;
    const auto now = read_file(host_ / "launcher" / "latest.json");
    // The signatures are checked with the protected key made in this test and not with key_, which
    // signed 0.1.9.
    expect_offered(now, WINDOWS, "0.2.0", invocation.base_url, host_,
                   "larkspur-launcher-setup-0.2.0.exe", read_file(*invocation.windows), key);
    expect_offered(now, LINUX, "0.2.0", invocation.base_url, host_, "larkspur-launcher-0.2.0",
                   linux_package("0.2.0"), key);
}

// A secret key that is not the pair of the launcher's built-in key is caught
// before anything is published.
TEST_F(PublishLauncher, ASignatureTheLauncherWouldRefusePublishesNothing) {
    ASSERT_EQ(publish(both("0.1.9")).status, 0);
    const auto manifest = read_file(host_ / "launcher" / "latest.json");
    const auto published = tree(host_);

    fs::create_directories(scratch_.path() / "keys" / "other");
    const auto other = larkspur::fixtures::make_minisign_key(scratch_.path() / "keys" / "other");
    auto invocation = both();
    // The invocation still signs with the secret key of key_ but names the public key of another
    // pair. The signing itself works, and only the check that follows can find the mismatch.
    invocation.public_key = other.public_key;
    const auto run = publish(invocation);
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("the signature does not verify with"), std::string::npos)
        << run.output;
    EXPECT_EQ(read_file(host_ / "launcher" / "latest.json"), manifest);
    // 0.1.9 is still the only version in the host folder, so the rejected packages did not get
    // into a folder of their own.
    EXPECT_EQ(tree(host_), published);
}

// What a host serving the folder could hand out while the script runs, seen
// through inotify: every published name appears by a rename (never created
// and then written), and the manifest comes last.
TEST_F(PublishLauncher, FilesAppearWholeAndTheManifestLast) {
    // inotify can watch only paths that exist and doesn't descend into subfolders. The folders are
    // therefore made before the script runs, and each gets its own watch.
    const auto version_folder = host_ / "launcher" / "0.2.0";
    fs::create_directories(version_folder);
    // Without IN_NONBLOCK the last read of the loop below would wait for further events for ever.
    // With it, read returns -1 once the queue is empty and the loop ends. IN_CLOEXEC keeps the
    // descriptor out of the script's process.
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // Creation and writing are watched along with renames, so a file made directly under its
    // published name shows up as something other than IN_MOVED_TO.
    constexpr std::uint32_t EVENTS = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO;
    const int launcher_watch = inotify_add_watch(watch, (host_ / "launcher").c_str(), EVENTS);
    const int version_watch = inotify_add_watch(watch, version_folder.c_str(), EVENTS);
    ASSERT_GE(launcher_watch, 0);
    ASSERT_GE(version_watch, 0);

    // The kernel queues the events while the script runs, so it is enough to read them afterwards.
    const auto run = publish(both());
    ASSERT_EQ(run.status, 0) << run.output;

    struct Seen {
        std::uint32_t mask;
        std::string name;
    };
    std::vector<Seen> seen;
    // The buffer is read through inotify_event pointers, so it needs that type's alignment.
    alignas(inotify_event) char buffer[64 * 1024];
    // One read returns several whole events, one after another, so the inner loop walks through
    // them until the length is used up.
    for (ssize_t length; (length = read(watch, buffer, sizeof buffer)) > 0;) {
        for (char* at = buffer; at < buffer + length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            // An event gives only the name within its folder. The watch descriptor tells the two
            // folders apart, so a file in the version folder is recorded as 0.2.0/<name>.
            const std::string folder = event->wd == launcher_watch ? "" : "0.2.0/";
            // An event about the watched folder itself has len 0 and no name. Its recorded name
            // ends up empty or as "0.2.0/", and the filter below skips both because they have no
            // file name.
            seen.push_back({event->mask, folder + (event->len > 0 ? event->name : "")});
            // The length counts the padding after the name, so adding it leads exactly to the next
            // event.
            at += sizeof(inotify_event) + event->len;
        }
    }
    close(watch);

    std::vector<std::string> renamed_in;
    for (const auto& event : seen) {
        const auto base = fs::path(event.name).filename().string();
        if (base.empty() || base.starts_with(".")) continue;  // the script's own partial names
        EXPECT_TRUE(event.mask & IN_MOVED_TO)
            << event.name << " appeared other than by a rename (mask " << std::hex << event.mask
            << ")";
        if (event.mask & IN_MOVED_TO) renamed_in.push_back(event.name);
    }
    // Two packages, their two signatures and the manifest make five. The assertion also guards the
    // use of back() and end() - 1 below, which need a list that isn't empty.
    ASSERT_EQ(renamed_in.size(), 5u) << testing::PrintToString(renamed_in);
    // inotify delivers events in the order they happened, so the last rename is the last thing
    // published. Were the manifest earlier, a launcher could be offered a package that isn't there
    // yet.
    EXPECT_EQ(renamed_in.back(), "latest.json");
    // Only the manifest's place is fixed. The four other files may come in any order, so they are
    // sorted before the comparison and the last element is left where it is.
    std::sort(renamed_in.begin(), renamed_in.end() - 1);
    EXPECT_EQ(renamed_in, (std::vector<std::string>{
                              "0.2.0/larkspur-launcher-0.2.0",
                              "0.2.0/larkspur-launcher-0.2.0.minisig",
                              "0.2.0/larkspur-launcher-setup-0.2.0.exe",
                              "0.2.0/larkspur-launcher-setup-0.2.0.exe.minisig",
                              "latest.json",
                          }));
    // The partial names are gone.
    for (const auto& path : tree(host_))
        EXPECT_FALSE(fs::path(path).filename().string().starts_with(".")) << path;
}

// The published manifest served by nginx, as the launcher's updater reads
// it: an offer of 0.2.0 to a 0.1.2 launcher, and a package at the offered
// address that the offered signature and the built-in key accept.
TEST_F(PublishLauncher, TheUpdaterOffersThePublishedVersion) {
    // nginx is started before anything is published because the manifest has to contain the
    // server's own address, so its folder must be made here.
    fs::create_directories(host_);
    auto nginx = larkspur::fixtures::NginxServer::start(host_);
    ASSERT_TRUE(nginx) << nginx.error();
    auto invocation = both();
    invocation.base_url = nginx->url("/launcher");
    invocation.notes = "Faster downloads.";
    const auto run = publish(invocation);
    ASSERT_EQ(run.status, 0) << run.output;

    larkspur::shell::AppConfig config;
    config.product_name = "Larkspur Launcher";
    // The running version has to be lower than the published 0.2.0, or the updater would have
    // nothing to offer.
    config.version = "0.1.2";
    config.identifier = "com.brindlemoor.launcher.test";
    config.package_name = "larkspur-launcher";
    larkspur::fixtures::HeadlessApp app(config, {"launcher"});
    // The updater gets the address of the published manifest and the public half of the signing
    // key, as a launcher has them built in. Plain HTTP must be allowed explicitly because the test
    // server has no certificate.
    app.add(std::make_unique<larkspur::shell::UpdaterFacility>(
        larkspur::shell::UpdaterConfig{nginx->url("/launcher/latest.json"),
                                       key_.public_key_base64()},
        larkspur::shell::UpdaterOptions{.allow_plain_http = true}));
    // The facilities are started before the updater is prepared, and the check runs as a task on
    // the app's runtime.
    ASSERT_TRUE(app.start_facilities());
    auto prepared = app.facility<larkspur::shell::UpdaterFacility>()->prepare(app);
    ASSERT_TRUE(prepared) << prepared.error();
    const auto checked = larkspur::fixtures::run_task(app.runtime(), prepared->check()).value();
    ASSERT_TRUE(checked) << checked.error();
    // The result has two layers: the outer one holds an error if the check failed, the inner one
    // is empty if there is no newer version. Both are tested before the offer is read through the
    // double dereference.
    ASSERT_TRUE(*checked) << "no offer";
    const auto& offer = **checked;
    EXPECT_EQ(offer.version, "0.2.0");
    EXPECT_EQ(offer.notes, "Faster downloads.");
    EXPECT_EQ(offer.url, nginx->url("/launcher/0.2.0/larkspur-launcher-0.2.0"));

    // The package as the updater fetches and checks it.
    auto client = larkspur::net::Client::create(
        {.user_agent = "publish-test", .connect_timeout = std::chrono::seconds(10)});
    ASSERT_TRUE(client) << client.error();
    const auto key = minisign::parse_public_key(key_.public_key_base64());
    // This is not const because the signature is moved into the verifier below.
    auto signature = minisign::parse_signature(offer.signature);
    ASSERT_TRUE(key && signature);
    auto verifier = minisign::PackageVerifier::begin(*key, std::move(*signature));
    ASSERT_TRUE(verifier) << verifier.error();
    std::string received;
    // Each piece goes to the verifier and into the string as it arrives, so the signature is
    // checked over the same bytes that are then compared with the package. The callback's empty
    // result tells the download to go on.
    const auto downloaded = updater::download_package(
        *client, offer.url, {.stall_timeout = std::chrono::seconds(30), .allow_plain_http = true},
        [&](std::span<const std::byte> piece) -> std::expected<void, std::string> {
            verifier->update(piece);
            received.append(reinterpret_cast<const char*>(piece.data()), piece.size());
            return {};
        },
        [](std::size_t, std::optional<std::uint64_t>) {});
    ASSERT_TRUE(downloaded) << downloaded.error();
    EXPECT_EQ(received, linux_package("0.2.0"));
    // The verdict comes only after the last piece, since the signature covers the whole package.
    const auto verified = verifier->finish();
    EXPECT_TRUE(verified) << verified.error();
}

// The version information of the installer, and of the launcher inside it,
// must be the version published: a launcher that says another version than
// the one it was offered as is offered the same update at every start.
struct VersionRefusal {
    // One case of the table: how the installer is built and which part of the script's message
    // must appear. Each case departs from a valid 0.2.0 build in a single respect.
    const char* name;
    WindowsBuild build;
    // The launcher alone is given as the installer.
    bool launcher_for_installer;
    const char* says;
};

class PublishLauncherWindowsVersion : public PublishLauncher,
                                      public testing::WithParamInterface<VersionRefusal> {};

TEST_P(PublishLauncherWindowsVersion, IsRefusedUnlessItIsThePublishedOne) {
    auto invocation = both();
    const auto& param = GetParam();
    // both() has already put a valid installer at this path. Either branch overwrites it, so its
    // name still fits the version and only its content can be refused.
    const auto installer_path = *invocation.windows;
    if (param.launcher_for_installer) {
        // The launcher takes the installer's place. It is a Windows program and says 0.2.0 itself,
        // so it can be recognised only by having no launcher inside.
        ASSERT_TRUE(larkspur::fixtures::make_stand_in_launcher(installer_path, param.build.launcher,
                                                               param.build.launcher_name));
    } else {
        // Naming a build makes installer() replace the existing file instead of using it again.
        installer("0.2.0", param.build);
    }
    const auto run = publish(invocation);
    EXPECT_EQ(run.status, 2) << run.output;
    EXPECT_NE(run.output.find(param.says), std::string::npos) << run.output;
    EXPECT_EQ(tree(host_), std::set<std::string>{});
}

WindowsBuild build_saying(VersionInformation installer, VersionInformation launcher,
                          std::string launcher_name = "larkspur-launcher.exe") {
    return {std::move(installer), std::move(launcher), std::move(launcher_name)};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PublishLauncherWindowsVersion,
    testing::Values(
        VersionRefusal{"InstallerText",
                       build_saying({"0.1.9", "0.2.0.0"}, VersionInformation::of("0.2.0")), false,
                       "the installer larkspur-launcher-setup-0.2.0.exe says it is version '0.1.9' "
                       "(FileVersion of its version information), not 0.2.0"},
        VersionRefusal{"InstallerNumbers",
                       build_saying({"0.2.0", "0.1.9.0"}, VersionInformation::of("0.2.0")), false,
                       "the installer larkspur-launcher-setup-0.2.0.exe has the version numbers "
                       "0.1.9.0"},
        VersionRefusal{"InstallerBuildNumber",
                       build_saying({"0.2.0", "0.2.0.7"}, VersionInformation::of("0.2.0")), false,
                       "has the version numbers 0.2.0.7"},
        VersionRefusal{"LauncherText",
                       build_saying(VersionInformation::of("0.2.0"), {"0.1.9", "0.2.0.0"}), false,
                       "the launcher inside the installer (larkspur-launcher.exe) says it is "
                       "version '0.1.9'"},
        VersionRefusal{"LauncherNumbers",
                       build_saying(VersionInformation::of("0.2.0"), {"0.2.0", "0.1.9.0"}), false,
                       "the launcher inside the installer (larkspur-launcher.exe) has the version "
                       "numbers 0.1.9.0"},
        VersionRefusal{
            "LauncherOfAPreRelease",
            build_saying(VersionInformation::of("0.2.0"), VersionInformation::of("0.2.0-rc.1")),
            false, "says it is version '0.2.0-rc.1'"},
        VersionRefusal{"NoLauncherInside",
                       build_saying(VersionInformation::of("0.2.0"),
                                    VersionInformation::of("0.2.0"), "brindlemoor.exe"),
                       false, "holds no launcher"},
        VersionRefusal{"LauncherForTheInstaller", WindowsBuild::of("0.2.0"), true,
                       "holds no launcher"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Without a certificate the installer is published as it is, with one line
// that says so unless --unsigned says it is meant.
TEST_F(PublishLauncher, SaysWhenItPublishesAnInstallerWithoutCheckingItsSignature) {
    constexpr const char* LINE =
        "publish-launcher: the Windows installer is published without a checked Authenticode "
        "signature (no --sign-pkcs12)";
    const auto unchecked = publish(both());
    ASSERT_EQ(unchecked.status, 0) << unchecked.output;
    EXPECT_NE(unchecked.output.find(LINE), std::string::npos) << unchecked.output;

    // Each run publishes a version of its own, so the packages of the run before play no part in
    // it.
    auto intended = both("0.2.1");
    intended.extra = {"--unsigned"};
    const auto run = publish(intended);
    ASSERT_EQ(run.status, 0) << run.output;
    // The search is for the one word and not for the whole line, so a differently worded notice
    // would be found too.
    EXPECT_EQ(run.output.find("Authenticode"), std::string::npos) << run.output;

    auto linux_only = both("0.2.2");
    // Without an installer there is no Authenticode signature to speak of, so the line must be
    // absent even without --unsigned.
    linux_only.windows.reset();
    const auto linux_run = publish(linux_only);
    ASSERT_EQ(linux_run.status, 0) << linux_run.output;
    EXPECT_EQ(linux_run.output.find("Authenticode"), std::string::npos) << linux_run.output;
}

// Builds signed by the build's own signing script with a throw-away
// certificate authority's code-signing certificate, timestamped by a
// timestamp authority on loopback; the script is given that certificate
// (and its authority's root) as a maintainer gives theirs.
class PublishLauncherSigned : public PublishLauncher {
protected:
    void SetUp() override {
        // The base class must come first: it creates the build folder and the minisign key that
        // both() relies on.
        PublishLauncher::SetUp();
        for (const auto* name : {"pki", "other-pki"})
            fs::create_directories(scratch_.path() / name);
        auto pki = larkspur::fixtures::make_code_signing_pki(scratch_.path() / "pki");
        // A failed assertion in SetUp makes GoogleTest skip the test body, so the tests can rely
        // on both signers being complete.
        ASSERT_TRUE(pki) << pki.error();
        auto other = larkspur::fixtures::make_code_signing_pki(scratch_.path() / "other-pki",
                                                               "Another Publisher");
        ASSERT_TRUE(other) << other.error();
        // One timestamp authority serves both signers, so signatures by the other publisher differ
        // in their certificate and not in where their timestamps come from.
        auto timestamps = larkspur::fixtures::TimestampAuthority::start(*pki);
        ASSERT_TRUE(timestamps) << timestamps.error();
        // The authority is an optional because it can be started only once the certificates exist.
        // It is kept as a member so that it goes on answering while the test signs programs.
        timestamps_.emplace(std::move(*timestamps));
        signer_ = {*pki, timestamps_->url()};
        other_signer_ = {*other, timestamps_->url()};
        // Roots that both certificates lead to.
        both_roots_ = scratch_.path() / "both-roots.pem";
        // PEM files can simply be joined, and the result is a list of both roots.
        write_file(both_roots_,
                   read_file(pki->root_certificate) + read_file(other->root_certificate));
    }

    // The options of a maintainer who signs with `signer_`.
    std::vector<std::string> certificate_options(const fs::path& roots) const {
        // The roots are a parameter so that a test can give the right certificate together with
        // the wrong authority's root, or with both.
        return {"--sign-pkcs12",
                signer_.pki.pkcs12.string(),
                "--sign-password-file",
                signer_.pki.password_file.string(),
                "--sign-ca",
                roots.string()};
    }

    std::optional<larkspur::fixtures::TimestampAuthority> timestamps_;
    larkspur::fixtures::Signer signer_;
    larkspur::fixtures::Signer other_signer_;
    fs::path both_roots_;
};

TEST_F(PublishLauncherSigned, PublishesAnInstallerSignedWithTheCertificate) {
    auto invocation = both();
    // The unsigned installer from both() is replaced at the same path, so the invocation already
    // points to the signed one.
    installer("0.2.0", WindowsBuild::of("0.2.0"), signer_);
    // The launcher, the uninstaller and the installer, each timestamped.
    EXPECT_EQ(timestamps_->answered(), 3);
    // The bytes are read after signing because the signature is part of the file that gets
    // published.
    const auto bytes = read_file(*invocation.windows);
    invocation.extra = certificate_options(signer_.pki.root_certificate);
    const auto run = publish(invocation);
    ASSERT_EQ(run.status, 0) << run.output;
    // With a certificate given the signature is checked, so the notice about an unchecked one must
    // not appear.
    EXPECT_EQ(run.output.find("Authenticode"), std::string::npos) << run.output;
    expect_offered(read_file(host_ / "launcher" / "latest.json"), WINDOWS, "0.2.0",
                   invocation.base_url, host_, "larkspur-launcher-setup-0.2.0.exe", bytes, key_);
}

// How the installer given to a script that expects signatures was made.
enum class Signing {
    none,                  // nothing signed
    launcher_unsigned,     // the installer and its uninstaller, not the launcher inside
    uninstaller_unsigned,  // the launcher and the installer, not the uninstaller
    changed,               // all signed, then one byte of the installer changed
    other_roots,           // all signed; the script is given another authority's root
    other_certificate,     // all signed by another authority's certificate, both roots given
    wrong_password,        // all signed; the script is given a wrong password
};

struct SignatureRefusal {
    const char* name;
    Signing signing;
    // Unacceptable signatures end with status 2, a certificate that cannot be opened with status
    // 1.
    int status;
    const char* says;
};

class PublishLauncherSignatureRefusal : public PublishLauncherSigned,
                                        public testing::WithParamInterface<SignatureRefusal> {};

TEST_P(PublishLauncherSignatureRefusal, PublishesNothing) {
    auto invocation = both();
    const auto& param = GetParam();
    // The right root is the default, and only the cases about another authority change it.
    auto roots = signer_.pki.root_certificate;
    switch (param.signing) {
        // The installer that both() made is unsigned already.
        case Signing::none:
            break;
        case Signing::launcher_unsigned:
        case Signing::uninstaller_unsigned: {
            auto launcher = scratch_.path() / "larkspur-launcher.exe";
            ASSERT_TRUE(larkspur::fixtures::make_stand_in_launcher(
                launcher, VersionInformation::of("0.2.0")));
            // The two cases mirror each other: exactly one of the launcher and the uninstaller is
            // signed. For launcher_unsigned this is true and the launcher stays as it is; for
            // uninstaller_unsigned it is false and the launcher is signed below.
            const bool uninstaller_signed = param.signing == Signing::launcher_unsigned;
            if (!uninstaller_signed) {
                const auto signed_launcher = scratch_.path() / "signed-larkspur-launcher.exe";
                ASSERT_TRUE(larkspur::fixtures::sign_program(signer_, launcher, signed_launcher));
                launcher = signed_launcher;
            }
            // The installer is made directly and not through installer(), which signs all three
            // parts or none. The outer installer is signed in both cases, so only a look inside it
            // can find the part that isn't.
            const auto made = larkspur::fixtures::make_stand_in_installer(
                *invocation.windows, launcher, VersionInformation::of("0.2.0"),
                larkspur::fixtures::InstallerSigning{signer_, uninstaller_signed});
            ASSERT_TRUE(made) << made.error();
            break;
        }
        case Signing::changed: {
            installer("0.2.0", WindowsBuild::of("0.2.0"), signer_);
            // In the program's DOS stub, which the signature covers and the
            // installer's own check does not.
            const auto flipped = larkspur::fixtures::flip_byte(*invocation.windows, 0x50);
            ASSERT_TRUE(flipped) << flipped.error();
            break;
        }
        case Signing::other_roots:
            installer("0.2.0", WindowsBuild::of("0.2.0"), signer_);
            // The installer and the certificate belong together, but the root given comes from the
            // other authority, so the chain doesn't end at a trusted root.
            roots = other_signer_.pki.root_certificate;
            break;
        case Signing::other_certificate:
            installer("0.2.0", WindowsBuild::of("0.2.0"), other_signer_);
            // With both roots given the other publisher's certificate leads to an accepted one.
            // What is left to refuse is that it isn't the certificate named by --sign-pkcs12.
            roots = both_roots_;
            break;
        case Signing::wrong_password:
            installer("0.2.0", WindowsBuild::of("0.2.0"), signer_);
            break;
    }
    invocation.extra = certificate_options(roots);
    // The whole list is replaced, with the same certificate and roots but another password file.
    // The installer itself is signed correctly, so the failure comes from opening the certificate.
    if (param.signing == Signing::wrong_password) {
        const auto wrong = scratch_.path() / "wrong-password";
        write_file(wrong, "other words\n");
        invocation.extra = {"--sign-pkcs12",
                            signer_.pki.pkcs12.string(),
                            "--sign-password-file",
                            wrong.string(),
                            "--sign-ca",
                            roots.string()};
    }
    const auto run = publish(invocation);
    EXPECT_EQ(run.status, param.status) << run.output;
    EXPECT_NE(run.output.find(param.says), std::string::npos) << run.output;
    // Whatever the reason for the refusal, the host folder stays empty. The Linux package was
    // valid in each case, and it must not be published alone.
    EXPECT_EQ(tree(host_), std::set<std::string>{});
}

// The messages name the part that failed: the installer by its file name, the launcher and
// uninstaller as files inside it. This lets the test tell an unsigned inner program from an
// unsigned installer, although both end with status 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, PublishLauncherSignatureRefusal,
    testing::Values(
        SignatureRefusal{"Unsigned", Signing::none, 2,
                         "the installer larkspur-launcher-setup-0.2.0.exe is not signed "
                         "(Authenticode), but --sign-pkcs12 expects its signature"},
        SignatureRefusal{"UninstallerInsideUnsigned", Signing::uninstaller_unsigned, 2,
                         "uninstall.exe.nsis inside the installer is not signed"},
        SignatureRefusal{"LauncherInsideUnsigned", Signing::launcher_unsigned, 2,
                         "larkspur-launcher.exe inside the installer is not signed"},
        SignatureRefusal{"ChangedAfterSigning", Signing::changed, 2,
                         "it was changed after it was signed"},
        SignatureRefusal{"AnotherAuthority", Signing::other_roots, 2,
                         "its certificate does not lead to the roots"},
        SignatureRefusal{"AnotherCertificate", Signing::other_certificate, 2,
                         "it is signed with another certificate"},
        SignatureRefusal{"WrongPassword", Signing::wrong_password, 1,
                         "cannot read the certificate of "}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
