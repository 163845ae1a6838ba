// Windows has no update of its own yet: the package there is the launcher's
// installer, which this side does not start. The facility's preparation
// fails at the running executable, so `update_launcher` says the updater is
// unavailable and answers false, and nothing is downloaded.

#include <utility>

#include "shell/updater/install.hpp"

namespace larkspur::shell::updater {
namespace {

constexpr std::string_view UNSUPPORTED = "updating the launcher is not supported on Windows yet";

std::unexpected<std::string> unsupported() {
    return std::unexpected(std::string(UNSUPPORTED));
}

}  // namespace

std::expected<std::filesystem::path, std::string> running_executable() {
    return unsupported();
}

std::filesystem::path previous_executable(const std::filesystem::path& target) {
    return target.parent_path() / ("." + target.filename().string() + ".update-previous");
}

void remove_update_leftovers(const std::filesystem::path&) {}

std::expected<StagedExecutable, std::string> StagedExecutable::create(std::filesystem::path) {
    return unsupported();
}

StagedExecutable::StagedExecutable(StagedExecutable&& other) noexcept
    : target_(std::move(other.target_)),
      path_(std::move(other.path_)),
      descriptor_(std::exchange(other.descriptor_, -1)),
      placed_(other.placed_) {}

StagedExecutable::~StagedExecutable() = default;

std::expected<void, std::string> StagedExecutable::write(std::span<const std::byte>) {
    return unsupported();
}

std::expected<void, std::string> StagedExecutable::finish() {
    return unsupported();
}

std::expected<void, std::string> StagedExecutable::replace_target() {
    return unsupported();
}

std::expected<void, std::string> restore_previous(const std::filesystem::path&) {
    return unsupported();
}

std::string execute_in_place(const std::filesystem::path&, const std::vector<std::string>&,
                             const std::vector<std::string>&, const SignalMask&) {
    return std::string(UNSUPPORTED);
}

}  // namespace larkspur::shell::updater
