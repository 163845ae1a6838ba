// The launcher's requests through a real forward proxy (tinyproxy), as a
// player's machine with https_proxy set makes them: over https the proxy
// only tunnels (CONNECT), and what the launcher reads is the server's answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "game/install/download.hpp"
#include "game/release_version.hpp"
#include "shell/updater/download.hpp"
#include "support/connect_proxy.hpp"
#include "support/files.hpp"
#include "support/nginx_server.hpp"
#include "support/recording_channel.hpp"
#include "support/test_pki.hpp"

namespace larkspur {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

// Sets up a TLS server, a proxy in front of it and a client that trusts the test's root. The steps
// depend on each other: the environment needs the proxy's address, and the client is made last,
// when the proxy variables are already set.
class ThroughAProxy : public testing::Test {
protected:
    void SetUp() override {
        auto pki = fixtures::make_test_pki(keys_.path());
        ASSERT_TRUE(pki) << pki.error();
        fixtures::write_file(site_.path() / "VERSION", "2.0.0\n");
        fixtures::write_file(site_.path() / "latest.json", R"({"version":"0.2.0"})");
        std::filesystem::create_directories(site_.path() / "2.0.0");
        fixtures::write_file(site_.path() / "2.0.0" / "windows.zip", archive_);
        auto nginx = fixtures::NginxServer::start(site_.path(), "", 0, pki->server);
        ASSERT_TRUE(nginx) << nginx.error();
        nginx_.emplace(std::move(*nginx));
        auto proxy = fixtures::ConnectProxy::start();
        ASSERT_TRUE(proxy) << proxy.error();
        proxy_.emplace(std::move(*proxy));
        through_.emplace(proxy_->url());
        auto client = net::Client::create({.user_agent = "LarkspurLauncher",
                                           .connect_timeout = 15s,
                                           .trust_roots = pki->root_pem()});
        ASSERT_TRUE(client) << client.error();
        client_.emplace(std::move(*client));
    }

    // Every request reached the server through a tunnel of the proxy.
    void expect_tunnelled(std::size_t requests) {
        // The two logs complement each other: the server's counts the requests that arrived, and
        // the proxy's shows that a tunnel was opened. Without the second check a client that
        // ignored the proxy would pass.
        EXPECT_EQ(nginx_->access_log().size(), requests);
        EXPECT_THAT(proxy_->log(), HasSubstr("CONNECT"));
    }

    fixtures::TempDir keys_;
    fixtures::TempDir site_;
    fixtures::TempDir data_;
    // The content changes exactly at byte 40,000, where the resumed download takes over, so a tail
    // written at the wrong place or fetched from the wrong offset changes the result.
    std::string archive_ = std::string(40'000, 'a') + std::string(60'000, 'b');
    // Optional because these objects exist only once their start has succeeded inside SetUp. They
    // are destroyed from the bottom up: the client first, then the environment, the proxy and the
    // server.
    std::optional<fixtures::NginxServer> nginx_;
    std::optional<fixtures::ConnectProxy> proxy_;
    std::optional<fixtures::ProxyEnvironment> through_;
    std::optional<net::Client> client_;
};

TEST_F(ThroughAProxy, TheVersionLookupAnswers) {
    const game::ReleaseHost host{nginx_->https_url("/VERSION"), nginx_->https_url("")};
    const auto version = game::fetch_release_version(*client_, host);
    ASSERT_TRUE(version) << version.error();
    // The served file ends in a line feed, which the lookup must strip before it returns the
    // version.
    EXPECT_EQ(*version, "2.0.0");
    expect_tunnelled(1);
}

// The partial file is continued by the 206, never emptied by the proxy's
// "200 Connection established".
TEST_F(ThroughAProxy, AResumedDownloadContinuesThePartialFile) {
    const auto folders = game::GameFolders::under(data_.path());
    const game::ReleaseHost host{nginx_->https_url("/VERSION"), nginx_->https_url("")};
    const auto files = game::ReleaseFiles::of(folders, host, "2.0.0");
    std::filesystem::create_directories(folders.downloads);
    // The partial file holds the first 40,000 of 100,000 bytes, so the download has to ask for the
    // remaining 60,000.
    fixtures::write_file(files.partial, archive_.substr(0, 40'000));
    fixtures::RecordingChannel progress;

    const auto downloaded = game::download_archive(*client_, files, progress);
    ASSERT_TRUE(downloaded) << to_json(downloaded.error());
    // Compared inside EXPECT_TRUE so that a failure does not print two strings of 100,000 bytes.
    EXPECT_TRUE(fixtures::read_file(files.archive) == archive_);
    const auto log = nginx_->access_log();
    // The single entry rules out a retry from the beginning, and the check has to be fatal because
    // the lines after it read log[0].
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].status, 206);
    // Offsets count from zero, so a partial file of 40,000 bytes continues at byte 40000. The open
    // end asks for everything after it.
    EXPECT_EQ(log[0].range, "bytes=40000-");
    expect_tunnelled(1);
}

TEST_F(ThroughAProxy, TheUpdateManifestIsRead) {
    const auto manifest = shell::updater::fetch_manifest(
        *client_, nginx_->https_url("/latest.json"), {.manifest_timeout = 30s});
    ASSERT_TRUE(manifest) << manifest.error();
    // The manifest comes back as the served text, byte for byte, and is not parsed at this stage.
    EXPECT_EQ(*manifest, R"({"version":"0.2.0"})");
    expect_tunnelled(1);
}

}  // namespace
}  // namespace larkspur
