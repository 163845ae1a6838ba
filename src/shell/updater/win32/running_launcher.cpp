// The running launcher on Windows: the package is the launcher's installer,
// started in the launcher's place once it has been checked as kept; this
// process then ends, so that the installer can replace its executable.

#include "shell/updater/running_launcher.hpp"

#include <chrono>
#include <system_error>

#include "shell/updater/attempt.hpp"

namespace larkspur::shell::updater {

// Windows hands a started program nothing of this process but what its
// start names.
struct RunningLauncher::Start {};

namespace {

// The package as the installer: installing over the running launcher's
// folder, and starting the launcher again when done.
platform::ProcessSpec installer_start(const std::filesystem::path& installer,
                                      WindowsInstallMode mode,
                                      const std::filesystem::path& launcher,
                                      const std::vector<std::string>& launcher_arguments,
                                      std::vector<std::string> environment) {
    return {.program = installer,
            .working_folder = installer.parent_path(),
            .environment = std::move(environment),
            .verbatim_arguments =
                installer_arguments(mode, launcher.parent_path(), launcher_arguments)};
}

// The finished package, read back through the handle that keeps it
// unchanged, against its signature.
std::expected<void, std::string> check_kept_package(const StagedExecutable& staged,
                                                    const minisign::PublicKey& key,
                                                    std::string_view signature_text) {
    auto signature = minisign::parse_signature(signature_text);
    if (!signature) return std::unexpected(std::move(signature.error()));
    auto verifier = minisign::PackageVerifier::begin(key, std::move(*signature));
    if (!verifier) return std::unexpected(std::move(verifier.error()));
    if (auto read =
            staged.read_back([&](std::span<const std::byte> piece) { verifier->update(piece); });
        !read)
        return read;
    return verifier->finish();
}

}  // namespace

std::expected<RunningLauncher, std::string> RunningLauncher::note() {
    auto executable = running_executable();
    if (!executable) return std::unexpected(std::move(executable.error()));
    return RunningLauncher(std::move(*executable), std::make_shared<const Start>());
}

std::expected<void, std::string> RunningLauncher::install(StagedExecutable& staged,
                                                          std::string_view version,
                                                          std::string_view signature,
                                                          const InstallSettings& settings,
                                                          platform::Runtime& runtime) const {
    // Checked again as kept locked for the start: a file changed after it
    // was written is not started.
    if (auto checked = check_kept_package(staged, settings.public_key, signature); !checked)
        return checked;
    if (!settings.attempt_record)
        return std::unexpected("cannot record the update: " + settings.attempt_record.error());
    // The installer replaces the launcher's executable once this process
    // has ended, and starts it again with this one's arguments. The
    // attempt is recorded first: should the install not complete, the
    // launcher that starts again does not try the same version at once.
    std::string not_started(platform::SHUTTING_DOWN_TEXT);
    runtime.unless_shutting_down([&] {
        const auto& record = *settings.attempt_record;
        auto recorded = write_update_attempt(
            record, {.version = std::string(version), .started = std::chrono::system_clock::now()});
        if (!recorded) {
            not_started = "cannot record the update: " + recorded.error();
            return;
        }
        not_started =
            start_in_place(installer_start(staged.path(), settings.install_mode, executable_,
                                           settings.arguments, settings.environment));
        // Not started, it holds nothing back.
        std::error_code error;
        std::filesystem::remove(record, error);
    });
    return std::unexpected(std::move(not_started));
}

std::string RunningLauncher::restart(const std::vector<std::string>& arguments,
                                     const std::vector<std::string>& environment,
                                     platform::Runtime& runtime) const {
    std::string failure(platform::SHUTTING_DOWN_TEXT);
    // The mutex is abandoned when this process ends; the new one takes it.
    runtime.unless_shutting_down([&] {
        std::error_code error;
        auto folder = std::filesystem::current_path(error);
        if (error) folder = executable_.parent_path();
        failure = start_in_place({
            .program = executable_,
            .working_folder = std::move(folder),
            .environment = environment,
            .arguments = {arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end()},
        });
    });
    return failure;
}

}  // namespace larkspur::shell::updater
