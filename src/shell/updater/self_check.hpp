#pragma once

// A launcher build started as `<program> --self-check` prints its version and
// a line feed on standard output and exits with 0, before anything else of it
// starts: no lock, no window, nothing else. An update is put in place only
// after its executable answered so, with the version it was published as, so
// that a package that cannot run never replaces a working launcher.

#include <chrono>
#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace larkspur::shell::updater {

inline constexpr std::string_view SELF_CHECK_ARGUMENT = "--self-check";
inline constexpr std::chrono::seconds SELF_CHECK_LIMIT{10};

// Whether a command line (the program path first) asks for the self-check:
// SELF_CHECK_ARGUMENT and nothing else.
bool is_self_check(const std::vector<std::string>& arguments);

// What a build of `version` prints for the self-check.
std::string self_check_answer(std::string_view version);

// Runs `executable --self-check` from its folder with `environment` and gives
// the version it answered. An error names what went wrong: it could not run,
// did not answer within SELF_CHECK_LIMIT, failed, or printed anything but one
// line. `stop` ends the wait (the program is killed).
std::expected<std::string, std::string> ask_version(const std::filesystem::path& executable,
                                                    std::vector<std::string> environment,
                                                    std::stop_token stop);

}  // namespace larkspur::shell::updater
