#pragma once

// The running launcher, the place an update's package takes: the file this
// process was started from, and what a program started in its place must get
// back of the process's start. Noted once, when the self-update facility
// starts, before an update can replace the file.
//
// - on Linux the package is the new launcher executable: it must answer its
//   self-check with the offered version before it replaces the running one,
//   and restart() executes it in place of this process;
// - on Windows the package is the launcher's installer: it is checked once
//   more as kept, the attempt recorded (attempt.hpp), and it is started into
//   the launcher's folder in the configured install mode, to start the
//   launcher again; this process then ends with exit status 0.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/minisign.hpp"
#include "platform/runtime.hpp"
#include "shell/updater/install.hpp"
#include "shell/updater/installer.hpp"
#include "shell/updater/version_order.hpp"

namespace larkspur::shell::updater {

// What putting a package in place needs beside the package.
struct InstallSettings {
    // The key packages are signed with.
    minisign::PublicKey public_key;
    SemanticVersion current_version;
    WindowsInstallMode install_mode = WindowsInstallMode::passive;
    // The environment the launcher started with, for the programs it starts.
    std::vector<std::string> environment;
    // The launcher's arguments after its program, for the installer to start
    // the launcher again with.
    std::vector<std::string> arguments;
    // Where an update handed to the installer is recorded (attempt.hpp), or
    // why there is no such place.
    std::expected<std::filesystem::path, std::string> attempt_record;
};

class RunningLauncher {
public:
    // The running executable (running_executable()) and, on Linux, the
    // calling thread's signal mask, which is the process's own while no
    // thread has changed it. Fails with the system's text.
    static std::expected<RunningLauncher, std::string> note();

    const std::filesystem::path& executable() const { return executable_; }

    // Puts `staged`, finished and checked against its signature, in this
    // launcher's place; `version` is the offered one and `signature` its
    // signature text. Nothing is put in place or started once `runtime` is
    // shutting down. On Linux success means the new executable has replaced
    // the old one (restart() starts it). On Windows the installer is started
    // and this process ends, so this returns only the reason that did not
    // happen.
    std::expected<void, std::string> install(StagedExecutable& staged, std::string_view version,
                                             std::string_view signature,
                                             const InstallSettings& settings,
                                             platform::Runtime& runtime) const;

    // Starts the launcher's executable again in place of this process, with
    // `arguments` (the program path first) and `environment`; returns only
    // when that did not happen, with the reason. On Linux a failed exec puts
    // the previous executable back; on Windows the new process starts in this
    // one's working folder and this one ends with exit status 0.
    std::string restart(const std::vector<std::string>& arguments,
                        const std::vector<std::string>& environment,
                        platform::Runtime& runtime) const;

private:
    // What each system keeps of the process's start.
    struct Start;
    RunningLauncher(std::filesystem::path executable, std::shared_ptr<const Start> start)
        : executable_(std::move(executable)), start_(std::move(start)) {}

    std::filesystem::path executable_;
    std::shared_ptr<const Start> start_;
};

}  // namespace larkspur::shell::updater
