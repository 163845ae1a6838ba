#pragma once

// The self-update facility: asks the update endpoint for a manifest, offers
// the published launcher version when it is newer than the running one,
// downloads its package and checks the package's minisign signature against
// the built-in public key (its trusted comment must name the package and the
// offered version, "larkspur-launcher 0.2.0"). Then:
//
// - on Linux the package is the new launcher executable itself: it must
//   answer its self-check (updater/self_check.hpp) with the offered version,
//   replaces the running one, and restart() starts it in place of this
//   process;
// - on Windows the package is the launcher's installer: it is started in the
//   configured install mode, into the running launcher's folder and asked to
//   start the launcher again, and this process ends with exit status 0 (so
//   download_and_install never succeeds there: it ends the process instead).
//
// See updater/running_launcher.hpp and updater/install.hpp for both.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/runtime.hpp"
#include "shell/app.hpp"
#include "shell/updater/download.hpp"
#include "shell/updater/installer.hpp"
#include "shell/updater/running_launcher.hpp"

namespace larkspur::shell {

// How the installer runs on Windows; a Linux package is an executable and
// has no installer.
using WindowsInstallMode = updater::WindowsInstallMode;

// The facility's settings, part of the application's built-in configuration.
struct UpdaterConfig {
    // The manifest's address, https.
    std::string endpoint;
    // Base64 of the minisign public-key file that packages are signed with.
    std::string public_key;
    WindowsInstallMode install_mode = WindowsInstallMode::passive;

    // The values of the build configuration (LAUNCHER_UPDATE_ENDPOINT,
    // LAUNCHER_UPDATE_PUBKEY) with the passive install mode.
    static UpdaterConfig built_in();
};

// What the facility does on its own account; the launcher keeps the defaults.
struct UpdaterOptions {
    std::vector<std::pair<std::string, std::string>> headers{};
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(15);
    std::chrono::milliseconds manifest_timeout = std::chrono::seconds(30);
    // The package: until its answer's head, then for each piece of it.
    std::chrono::milliseconds answer_timeout = std::chrono::seconds(60);
    std::chrono::milliseconds stall_timeout = std::chrono::seconds(60);
    // Plain http for the manifest and packages, for test hosts only: the
    // manifest is not signed, so without TLS anyone on the way could offer
    // any package we ever signed under any version number.
    bool allow_plain_http = false;
    // Trusted root certificates (PEM) in place of the built-in ones.
    std::string trust_roots{};
};

// A published version newer than the running one.
struct UpdateOffer {
    std::string version;
    std::string current_version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string url;
    std::string signature;  // base64 of the package's .minisig file
};

// Per chunk of the package: its length and the length the server announced.
using ChunkCallback = updater::ChunkCallback;
// Once the whole package has arrived, before it is checked and installed.
using DownloadFinishedCallback = std::function<void()>;

// An updater ready to ask for and install updates; made by
// UpdaterFacility::prepare. Cheap to copy into a task.
class Updater {
public:
    // The offer, none when the published version is not newer, or an error
    // (the client's text, or the manifest's fault).
    platform::Task<std::expected<std::optional<UpdateOffer>, std::string>> check() const;

    // Downloads the offered package next to the running executable and
    // checks its signature. Linux: checks its self-check and replaces the
    // executable with it. Windows: starts it as the installer and ends this
    // process; it returns only the reason that did not happen. The old
    // executable is untouched on any failure, and when the runtime is
    // shutting down (nothing is started then).
    platform::Task<std::expected<void, std::string>> download_and_install(
        UpdateOffer offer, ChunkCallback on_chunk, DownloadFinishedCallback on_finished) const;

private:
    friend class UpdaterFacility;
    struct Settings;
    explicit Updater(platform::Runtime& runtime, std::shared_ptr<const Settings> settings)
        : runtime_(&runtime), settings_(std::move(settings)) {}

    platform::Runtime* runtime_;
    std::shared_ptr<const Settings> settings_;
};

class UpdaterFacility final : public Facility {
public:
    explicit UpdaterFacility(UpdaterConfig config = UpdaterConfig::built_in(),
                             UpdaterOptions options = {});

    // Notes the running executable and the signal mask the process started
    // with; a bad configuration is reported by prepare(), not here, so that
    // the launcher starts anyway.
    std::expected<void, std::string> start(AppHandle& app) override;

    // An updater from the configuration and the application's version, or
    // the reason there is none (a key that does not decode, an endpoint that
    // is not https, a version that is not a semantic version, ...).
    std::expected<Updater, std::string> prepare(AppHandle& app) const;

    // Runs the launcher's executable again in place of this process, with
    // the same arguments and the environment the process was started with;
    // the single-instance lock goes with the old program. Returns only when
    // that did not happen, with the reason: the system refused (on Linux the
    // previous executable is then put back; the lock is still held), or the
    // application is closing (nothing is started). On Windows the new process
    // is started from this one's working folder, and this one ends with exit
    // status 0.
    std::string restart(AppHandle& app) const;

private:
    UpdaterConfig config_;
    UpdaterOptions options_;
    std::expected<updater::RunningLauncher, std::string> launcher_ =
        std::unexpected("the self-update facility was not started");
};

}  // namespace larkspur::shell
