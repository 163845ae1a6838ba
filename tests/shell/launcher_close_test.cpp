// The launcher's window closed by the player, through the window manager,
// while the launcher is at work: downloading the release, unpacking it, or
// downloading a launcher update. The process ends within two seconds, starts
// nothing after the close, and leaves what it did so far for the next start.
#include <fstream>
#include <iostream>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "shell/page_app.hpp"
#include "shell/updater/minisign_tool.hpp"
#include "shell/updater/update_site.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/game_record.hpp"
#include "support/nginx_server.hpp"
#include "support/processes.hpp"
#include "support/release_archive.hpp"

namespace larkspur::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fixtures::ChildProcess;
using fixtures::eventually;
using nlohmann::json;

constexpr auto CLOSE_LIMIT = 2s;

class ClosingLauncher : public fixtures::PageAppTest {
protected:
    ClosingLauncher() : PageAppTest(/*window_manager=*/true) {}

    // The page test app against `host` (VERSION at its root, archives under
    // `archive_prefix`), started with a play link so that its page plays as
    // soon as it is ready; returns once the page has called `play`.
    ChildProcess start_playing(const fixtures::NginxServer& host, const std::string& archive_prefix,
                               const std::string& token) {
        auto app = start(LARKSPUR_PAGE_TEST_APP, {"quellan://play?token=" + token},
                         {"LARKSPUR_TEST_VERSION_URL=" + host.url("/VERSION"),
                          "LARKSPUR_TEST_BASE_URL=" + host.url(archive_prefix),
                          "LARKSPUR_TEST_RECORD=" + game_record_.string()});
        for (const char* command : {"update_launcher", "is_online", "has_play_request", "play"})
            EXPECT_EQ(next_call(app)["command"], command);
        return app;
    }

    // Closes the window as the player does: the window manager asks the
    // launcher to close it. The process must then end, cleanly (an
    // AddressSanitizer report would make its status 1), within CLOSE_LIMIT.
    void close_and_expect_a_prompt_end(ChildProcess& app) {
        const auto id = window_id();
        ASSERT_FALSE(id.empty());
        const auto closed_at = std::chrono::steady_clock::now();
        ASSERT_TRUE(fixtures::run_on_display(*display_, {"/usr/bin/wmctrl", "-i", "-c", id}));
        const auto status = app.wait(20s);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - closed_at);
        EXPECT_EQ(status, 0);
        EXPECT_LT(took, CLOSE_LIMIT) << took;
        RecordProperty("gone_after_close_ms", std::to_string(took.count()));
        std::cout << "gone " << took.count() << " ms after the close\n";
    }

    // A moment after the end: no game was started and no launcher window is
    // back.
    void expect_nothing_started() {
        std::this_thread::sleep_for(1s);
        EXPECT_FALSE(fs::exists(game_record_)) << "a game started after the close";
        EXPECT_TRUE(fixtures::find_window(*display_, WINDOW_TITLE).empty())
            << "a launcher window came back";
    }

    std::vector<fixtures::AccessLogEntry> archive_requests(const fixtures::NginxServer& host) {
        std::vector<fixtures::AccessLogEntry> requests;
        for (auto& entry : host.access_log()) {
            if (entry.uri.ends_with(".zip")) requests.push_back(std::move(entry));
        }
        return requests;
    }

    fs::path downloads() const { return data_folder() / "downloads"; }

    fixtures::TempDir host_root_;
    fs::path game_record_ = data_.path() / "game-record.txt";
};

TEST_F(ClosingLauncher, DuringADownloadItEndsAndTheNextLauncherResumes) {
    ASSERT_TRUE(fixtures::publish_release(host_root_.path(), "1.0.0", "release 1.0.0", 4 << 20));
    // The same files at a trickle under /slow/ and at full speed at the root.
    auto host = fixtures::NginxServer::start(
        host_root_.path(),
        "location /slow/ { limit_rate 256k; alias " + host_root_.path().string() + "/; }");
    ASSERT_TRUE(host) << host.error();

    auto first = start_playing(*host, "/slow", "first_token");
    const auto partial = downloads() / "1.0.0-windows.zip.part";
    ASSERT_TRUE(eventually([&] {
        std::error_code error;
        return fs::file_size(partial, error) >= 256 * 1024 && !error;
    }));
    close_and_expect_a_prompt_end(first);
    expect_nothing_started();
    const auto kept = fs::file_size(partial);
    EXPECT_FALSE(fs::exists(downloads() / "1.0.0-windows.zip"));

    auto next = start_playing(*host, "", "next_token");
    ASSERT_TRUE(eventually([&] { return fs::exists(game_record_); }));
    const auto game = fixtures::read_game_record(game_record_);
    ASSERT_TRUE(game);
    EXPECT_EQ(game->variable("LARKSPUR_PLAYTOKEN"), "next_token");
    const auto requests = archive_requests(*host);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].uri, "/1.0.0/windows.zip");
    EXPECT_EQ(requests[1].range, "bytes=" + std::to_string(kept) + "-");
    EXPECT_EQ(requests[1].status, 206);
    EXPECT_EQ(fixtures::read_file(data_folder() / "game" / "data" / "version.txt"),
              "release 1.0.0");
}

TEST_F(ClosingLauncher, SlowDuringAnExtractionItEndsAndTheNextLauncherInstallsTheKeptArchive) {
    // Many small entries: long enough to unpack that the close comes in the
    // middle.
    std::vector<fixtures::ArchiveEntry> entries{
        {"Brindlemoor.exe", fixtures::read_file(LARKSPUR_FAKE_GAME), 0100755},
        {"data/version.txt", "release 1.0.0"}};
    for (int i = 0; i < 150'000; ++i)
        entries.push_back({"data/" + std::to_string(i / 500) + "/" + std::to_string(i), "x"});
    fs::create_directories(host_root_.path() / "1.0.0");
    ASSERT_TRUE(fixtures::write_zip(host_root_.path() / "1.0.0" / "windows.zip", entries));
    std::ofstream(host_root_.path() / "VERSION") << "1.0.0\n";
    auto host = fixtures::NginxServer::start(host_root_.path());
    ASSERT_TRUE(host) << host.error();

    auto first = start_playing(*host, "", "first_token");
    // The entries of data/2/ come well after those unpacked as the archive
    // arrived: the extraction from the whole archive is under way.
    ASSERT_TRUE(eventually([&] { return fs::exists(data_folder() / "game.new" / "data" / "2"); }));
    close_and_expect_a_prompt_end(first);
    expect_nothing_started();
    EXPECT_TRUE(fs::is_regular_file(downloads() / "1.0.0-windows.zip"))
        << "the whole archive is kept";
    EXPECT_FALSE(fs::exists(data_folder() / "game.json"));
    EXPECT_FALSE(fs::exists(data_folder() / "game"));

    auto next = start_playing(*host, "", "next_token");
    ASSERT_TRUE(eventually([&] { return fs::exists(game_record_); }, 120s));
    EXPECT_EQ(archive_requests(*host).size(), 1u) << "no second download";
    EXPECT_EQ(fixtures::read_file(data_folder() / "game.json"), R"({"version":"1.0.0"})");
}

TEST_F(ClosingLauncher, DuringAnUpdateDownloadItEndsAndNothingReplacesIt) {
    // A launcher of its own, which an update would replace.
    fixtures::TempDir program_folder;
    const auto program = program_folder.path() / "page-test-app";
    fs::copy_file(LARKSPUR_PAGE_TEST_APP, program);
    const auto program_bytes = fixtures::read_file(program);

    fixtures::TempDir keys;
    const auto key = fixtures::make_minisign_key(keys.path());
    const auto package = keys.path() / "package";
    const std::string package_bytes(4 << 20, 'p');
    fixtures::write_file(package, package_bytes);
    const auto signature = fixtures::minisign_sign(key, package, "larkspur-launcher 0.2.0");
    std::atomic<bool> package_begun{false};
    fixtures::ScriptedUpdateSite site("0.2.0", signature, [&](fixtures::Connection& connection) {
        connection.send_head(200, {{"Content-Length", std::to_string(package_bytes.size())}});
        connection.send(std::string_view(package_bytes).substr(0, 64 * 1024));
        package_begun = true;
        connection.stay_silent();
    });

    auto app = start(program.string(), {},
                     {"LARKSPUR_TEST_UPDATE_URL=" + site.manifest_url(),
                      "LARKSPUR_TEST_UPDATE_PUBKEY=" + key.public_key_base64()});
    EXPECT_EQ(next_call(app)["command"], "update_launcher");
    ASSERT_TRUE(eventually([&] { return package_begun.load(); }));
    // The first piece has reached the launcher and the page shows it.
    std::this_thread::sleep_for(500ms);
    close_and_expect_a_prompt_end(app);
    expect_nothing_started();
    EXPECT_TRUE(fixtures::processes_of(program).empty());
    EXPECT_TRUE(fixtures::read_file(program) == program_bytes) << "the launcher was replaced";
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(program_folder.path()))
        left.push_back(entry.path().filename().string());
    EXPECT_THAT(left, testing::ElementsAre("page-test-app")) << "a staged package was left";
}

// A release of `count` small files besides the game program, as entries.
std::vector<fixtures::ArchiveEntry> many_files(const std::string& version, int count) {
    std::vector<fixtures::ArchiveEntry> entries{
        {"Brindlemoor.exe", fixtures::read_file(LARKSPUR_FAKE_GAME), 0100755},
        {"data/version.txt", "release " + version}};
    for (int i = 0; i < count; ++i)
        entries.push_back({"data/" + std::to_string(i / 500) + "/" + std::to_string(i), version});
    return entries;
}

// At the end of an update the previous release, a large tree, is removed
// after the swap: a close then ends the launcher at once, and the next start
// plays the new release at once and finishes the removal beside the game.
TEST_F(ClosingLauncher, SlowAtTheEndOfAnUpdateItEndsAndTheNextStartFinishesIt) {
    constexpr int FILES = 60'000;
    const auto installed = data_folder() / "game";
    for (const auto& entry : many_files("1.0.0", FILES)) {
        const auto path = installed / entry.name;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << entry.content;
    }
    fs::permissions(installed / "Brindlemoor.exe", fs::perms::owner_all);
    fixtures::write_file(data_folder() / "game.json", R"({"version":"1.0.0"})");
    fs::create_directories(host_root_.path() / "2.0.0");
    ASSERT_TRUE(fixtures::write_zip(host_root_.path() / "2.0.0" / "windows.zip",
                                    many_files("2.0.0", FILES)));
    std::ofstream(host_root_.path() / "VERSION") << "2.0.0\n";
    auto host = fixtures::NginxServer::start(host_root_.path());
    ASSERT_TRUE(host) << host.error();

    auto first = start_playing(*host, "", "first_token");
    const auto previous = data_folder() / "game.old";
    ASSERT_TRUE(eventually([&] { return fs::exists(previous); }, 240s))
        << "the update never reached the swap";
    close_and_expect_a_prompt_end(first);
    EXPECT_FALSE(fs::exists(game_record_)) << "a game started after the close";
    EXPECT_EQ(fixtures::read_file(data_folder() / "game.json"), R"({"version":"2.0.0"})");
    EXPECT_TRUE(fs::exists(previous)) << "the removal was not cut short: close sooner";

    const auto fetched = archive_requests(*host).size();
    auto next = start_playing(*host, "", "next_token");
    ASSERT_TRUE(eventually([&] { return fs::exists(game_record_); }, 120s));
    // Far too large to be gone already: the game did not wait for it.
    EXPECT_TRUE(fs::exists(previous / "data")) << "the game waited for the removal";
    const auto game = fixtures::read_game_record(game_record_);
    ASSERT_TRUE(game);
    EXPECT_EQ(game->variable("LARKSPUR_PLAYTOKEN"), "next_token");
    EXPECT_EQ(fixtures::read_file(data_folder() / "game" / "data" / "version.txt"),
              "release 2.0.0");
    EXPECT_EQ(archive_requests(*host).size(), fetched)
        << "the next start fetched the release again";
    EXPECT_TRUE(eventually([&] { return !fs::exists(previous); }, 300s))
        << "the next start finishes the removal";
}

// A name server on loopback that takes every query and answers none: its
// socket is bound and never read.
class SwallowingNameServer {
public:
    static constexpr const char* ADDRESS = "127.0.0.2";

    SwallowingNameServer() : socket_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(53);
        address.sin_addr.s_addr = htonl(0x7F000002);
        bound_ = socket_ >= 0 &&
                 ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~SwallowingNameServer() {
        if (socket_ >= 0) ::close(socket_);
    }
    SwallowingNameServer(const SwallowingNameServer&) = delete;
    SwallowingNameServer& operator=(const SwallowingNameServer&) = delete;

    bool bound() const { return bound_; }

private:
    int socket_;
    bool bound_ = false;
};

// The launcher in a mount namespace of its own whose /etc/resolv.conf names
// only the swallowing name server, with a release host known by name only.
class UnansweredLookup : public ClosingLauncher {
protected:
    void SetUp() override {
        ClosingLauncher::SetUp();
        if (::geteuid() != 0 ||
            fixtures::run_to_end({"/usr/bin/unshare", "--mount", "/bin/true"}).status != 0)
            GTEST_SKIP() << "a mount namespace of its own is not permitted here";
        ASSERT_TRUE(name_server_.bound()) << "cannot listen on " << SwallowingNameServer::ADDRESS;
        fixtures::write_file(resolver_.path() / "resolv.conf",
                             std::string("nameserver ") + SwallowingNameServer::ADDRESS +
                                 "\noptions timeout:30 attempts:5\n");
    }

    ChildProcess start_looking_up() {
        auto app = start(
            "/usr/bin/unshare",
            {"--mount", "/bin/sh", "-c", "mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"",
             (resolver_.path() / "resolv.conf").string(), LARKSPUR_PAGE_TEST_APP},
            {"LARKSPUR_TEST_VERSION_URL=https://releases.larkspur.test/VERSION",
             "LARKSPUR_TEST_BASE_URL=https://releases.larkspur.test",
             "LARKSPUR_TEST_RECORD=" + game_record_.string()});
        EXPECT_EQ(next_call(app)["command"], "update_launcher");
        EXPECT_EQ(next_call(app)["command"], "is_online");
        return app;
    }

    SwallowingNameServer name_server_;
    fixtures::TempDir resolver_;
};

TEST_F(UnansweredLookup, AClosedWindowEndsTheLauncherAtOnce) {
    auto app = start_looking_up();
    // The lookup is under way in the resolver by now.
    std::this_thread::sleep_for(1s);
    close_and_expect_a_prompt_end(app);
}

TEST_F(UnansweredLookup, SlowTheLookupEndsAtItsOwnLimit) {
    auto app = start_looking_up();
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(next_call(app, 90s)["command"], "has_play_request");
    const auto waited = std::chrono::steady_clock::now() - asked;
    EXPECT_GE(waited, 14s);
    EXPECT_LT(waited, 20s);
    RecordProperty(
        "lookup_ms",
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
}

}  // namespace
}  // namespace larkspur::shell
