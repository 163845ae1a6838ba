/*
 * Turns the updater's configuration into one fixed block of settings and runs updates from it: ask
 * for the manifest, offer a newer version, then fetch, check and install its package. start() has
 * to run first, because prepare() and restart() need the launcher it notes and otherwise return
 * the error held in its place. prepare() checks the configuration and builds the settings, which
 * copies of an Updater share. check() and download_and_install() are coroutines that move their
 * network work to run_blocking. The offer from the first is the input of the second, which hands
 * the staged package to RunningLauncher.
 */
#include "shell/updater_facility.hpp"

#include "build_config.hpp"
#include "platform/minisign.hpp"
#include "shell/updater/attempt.hpp"
#include "shell/updater/manifest.hpp"
#include "shell/updater/version_order.hpp"

namespace larkspur::shell {

// What an update task needs apart from the runtime, held const behind a shared pointer, so that a
// running task keeps it alive without the Updater or the facility.
struct Updater::Settings {
    std::string endpoint;
    // The version as the application writes it, for showing in an offer; comparisons use the
    // parsed one in `install`.
    std::string current_version_text;
    std::string package_name;
    updater::RunningLauncher launcher;
    updater::InstallSettings install;
    net::Client client;
    updater::TransferSettings transfer;
};

namespace {

// "larkspur-launcher 0.2.0": the trusted comment a package of `version` is
// signed with. It ties the signature to the version, so that an unsigned
// manifest cannot offer an older signed build under a newer number.
std::string signed_name(const std::string& package_name, const std::string& version) {
    return package_name + " " + version;
}

}  // namespace

// Copies the build's constants as they are; prepare() is where the key and the address are checked
// and can be refused.
UpdaterConfig UpdaterConfig::built_in() {
    return {
        .endpoint = std::string(config::UPDATE_ENDPOINT),
        .public_key = std::string(config::UPDATE_PUBKEY),
        .install_mode = WindowsInstallMode::passive,
    };
}

platform::Task<std::expected<std::optional<UpdateOffer>, std::string>> Updater::check() const {
    // Copied before the first suspension: the task may outlive this object.
    const auto settings = settings_;
    // Only referred to, not shared like the settings, so the runtime has to outlive the task.
    auto& runtime = *runtime_;
    // Leftovers of earlier updates go at each check, before the request and within the same
    // blocking call.
    auto fetch = [settings] {
        updater::remove_update_leftovers(settings->launcher.executable());
        return updater::fetch_manifest(settings->client, settings->endpoint, settings->transfer);
    };
    auto fetched = co_await platform::run_blocking(runtime, std::move(fetch));
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));

    const auto platform_key = updater::this_platform();
    auto manifest = updater::parse_manifest(*fetched, platform_key);
    if (!manifest) co_return std::unexpected(std::move(manifest.error()));
    // Ends here for an equal or older version: 0.2.0 published to a running 0.2.0 compares as 0
    // and gives no offer. As this comes before the package is looked at, a manifest without one
    // for this platform is an error only when its version is newer.
    if (updater::compare_precedence(manifest->version, settings->install.current_version) <= 0)
        co_return std::nullopt;
    // Without a data folder there is no record to read, and the check goes on without it. A
    // version held back after an earlier attempt comes out as an error with its reason, not as "no
    // update".
    if (const auto& record = settings->install.attempt_record) {
        const auto attempt = updater::read_update_attempt(*record);
        const auto reason = attempt ? updater::held_back(*attempt, manifest->version_text,
                                                         settings->install.current_version,
                                                         std::chrono::system_clock::now())
                                    : std::nullopt;
        if (reason) co_return std::unexpected(std::move(*reason));
    }
    if (!manifest->package) {
        co_return std::unexpected("invalid update manifest: no package for " +
                                  std::string(platform_key));
    }
    // The manifest chose this address, so it has to meet the same rule as the configured endpoint
    // in prepare().
    if (auto checked =
            updater::check_address(manifest->package->url, settings->transfer.allow_plain_http);
        !checked)
        co_return std::unexpected("invalid update manifest: " + checked.error());
    co_return UpdateOffer{
        .version = std::move(manifest->version_text),
        .current_version = settings->current_version_text,
        .notes = std::move(manifest->notes),
        .pub_date = std::move(manifest->pub_date),
        .url = std::move(manifest->package->url),
        .signature = std::move(manifest->package->signature),
    };
}

platform::Task<std::expected<void, std::string>> Updater::download_and_install(
    UpdateOffer offer, ChunkCallback on_chunk, DownloadFinishedCallback on_finished) const {
    const auto settings = settings_;
    auto& runtime = *runtime_;
    // Returns at the first step that fails, so each step can count on the ones before it:
    // install() is reached only when the signature names this version, the download is complete
    // and the verifier has accepted the bytes.
    auto install = [settings, &runtime, offer = std::move(offer), on_chunk = std::move(on_chunk),
                    on_finished = std::move(on_finished)]() -> std::expected<void, std::string> {
        // A signature that cannot be right is refused before anything is fetched.
        auto signature = minisign::parse_signature(offer.signature);
        if (!signature) return std::unexpected(std::move(signature.error()));
        // Copied now, because the signature is moved into the verifier by the next statement.
        const std::string trusted_comment = signature->trusted_comment;
        auto verifier =
            minisign::PackageVerifier::begin(settings->install.public_key, std::move(*signature));
        if (!verifier) return std::unexpected(std::move(verifier.error()));
        const auto expected_comment = signed_name(settings->package_name, offer.version);
        if (trusted_comment != expected_comment) {
            return std::unexpected("the update signature is for \"" + trusted_comment +
                                   "\", not for \"" + expected_comment + "\"");
        }
        // Created only after the signature's text has passed, so an offer refused above leaves no
        // file behind.
        auto staged = updater::StagedExecutable::create(settings->launcher.executable());
        if (!staged) return std::unexpected(std::move(staged.error()));

        // One pass serves both: the verifier sees the same pieces, in the same order, as the file.
        // A failed write goes back to the download as its result.
        const auto to_file = [&](std::span<const std::byte> piece) {
            verifier->update(piece);
            return staged->write(piece);
        };
        // Calling an empty std::function throws, so both callbacks are tested first and a caller
        // may leave them out.
        const auto report = [&](std::size_t length, std::optional<std::uint64_t> announced) {
            if (on_chunk) on_chunk(length, announced);
        };
        if (auto downloaded = updater::download_package(settings->client, offer.url,
                                                        settings->transfer, to_file, report);
            !downloaded)
            return downloaded;
        if (on_finished) on_finished();
        if (auto verified = verifier->finish(); !verified) return verified;
        if (auto finished = staged->finish(); !finished) return finished;
        // The signature's text goes along because install() on Windows parses it again and checks
        // the kept file against it.
        return settings->launcher.install(*staged, offer.version, offer.signature,
                                          settings->install, runtime);
    };
    co_return co_await platform::run_blocking(runtime, std::move(install));
}

UpdaterFacility::UpdaterFacility(UpdaterConfig config, UpdaterOptions options)
    : config_(std::move(config)), options_(std::move(options)) {}

std::expected<void, std::string> UpdaterFacility::start(AppHandle&) {
    // A failed note() does not fail the start: its error stays in launcher_ and is what prepare()
    // and restart() then return.
    launcher_ = updater::RunningLauncher::note();
    return {};
}

std::expected<Updater, std::string> UpdaterFacility::prepare(AppHandle& app) const {
    if (!launcher_) return std::unexpected(launcher_.error());
    auto public_key = minisign::parse_public_key(config_.public_key);
    if (!public_key) return std::unexpected(std::move(public_key.error()));
    if (auto checked = updater::check_address(config_.endpoint, options_.allow_plain_http);
        !checked)
        return std::unexpected("update endpoint: " + checked.error());
    const auto& version_text = app.config().version;
    auto version = updater::parse_semantic_version(version_text);
    if (!version) return std::unexpected("launcher version: " + version.error());
    const auto& name = app.config().package_name;
    // The server sees "larkspur-launcher/0.2.0", or "launcher/0.2.0" when the package name is
    // empty. The runtime's stop token is handed over so that a shutdown can reach requests under
    // way.
    auto client = net::Client::create({
        .user_agent = (name.empty() ? std::string("launcher") : name) + "/" + version_text,
        .connect_timeout = options_.connect_timeout,
        .max_redirects = 10,
        .plain_http = options_.allow_plain_http ? net::PlainHttp::allowed : net::PlainHttp::refused,
        .trust_roots = options_.trust_roots,
        .stop = app.runtime().stop_token(),
    });
    if (!client) return std::unexpected(std::move(client.error()));

    const auto& arguments = app.arguments();
    // A missing data folder is no error here. It is stored as the reason in attempt_record:
    // check() then skips the record, while install() on Windows refuses with that reason.
    auto data_folder = app.local_data_folder();
    // The stored arguments leave out the first entry, the program's own name; the test for an
    // empty list keeps the range from starting past its end.
    auto settings = std::make_shared<const Updater::Settings>(Updater::Settings{
        .endpoint = config_.endpoint,
        .current_version_text = version_text,
        .package_name = name,
        .launcher = *launcher_,
        .install =
            {
                .public_key = *public_key,
                .current_version = std::move(*version),
                .install_mode = config_.install_mode,
                .environment = app.environment(),
                .arguments = {arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end()},
                .attempt_record = data_folder
                                      ? std::expected<std::filesystem::path, std::string>(
                                            *data_folder / updater::UPDATE_ATTEMPT_FILE_NAME)
                                      : std::unexpected(data_folder.error()),
            },
        .client = std::move(*client),
        .transfer = {.headers = options_.headers,
                     .manifest_timeout = options_.manifest_timeout,
                     .answer_timeout = options_.answer_timeout,
                     .stall_timeout = options_.stall_timeout,
                     .allow_plain_http = options_.allow_plain_http},
    });
    return Updater(app.runtime(), std::move(settings));
}

std::string UpdaterFacility::restart(AppHandle& app) const {
    if (!launcher_) return launcher_.error();
    return launcher_->restart(app.arguments(), app.environment(), app.runtime());
}

}  // namespace larkspur::shell
