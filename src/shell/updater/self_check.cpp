#include "shell/updater/self_check.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"

namespace larkspur::shell::updater {
namespace {

// An answer longer than this is not a version.
constexpr std::size_t MAX_ANSWER_BYTES = 256;

// The text as a JSON string, control characters and invalid bytes escaped, so
// that whatever a broken program printed makes one readable log line.
std::string quoted(std::string_view text) {
    return nlohmann::json(std::string(text))
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

bool is_self_check(const std::vector<std::string>& arguments) {
    return arguments.size() == 2 && arguments[1] == SELF_CHECK_ARGUMENT;
}

std::string self_check_answer(std::string_view version) {
    return std::string(version) + "\n";
}

std::expected<std::string, std::string> ask_version(const std::filesystem::path& executable,
                                                    std::vector<std::string> environment,
                                                    std::stop_token stop) {
    const platform::ProcessSpec spec{
        .program = executable,
        .working_folder = executable.parent_path(),
        .environment = std::move(environment),
        .arguments = {std::string(SELF_CHECK_ARGUMENT)},
    };
    auto ran = platform::run_for_output(spec, SELF_CHECK_LIMIT, MAX_ANSWER_BYTES, std::move(stop));
    if (!ran) return std::unexpected("the new launcher cannot run: " + ran.error());
    if (!ran->exit_code) {
        return std::unexpected("the new launcher did not answer its self-check within " +
                               std::to_string(SELF_CHECK_LIMIT.count()) + " seconds");
    }
    if (*ran->exit_code != 0) {
        return std::unexpected("the new launcher's self-check ended with exit status " +
                               std::to_string(*ran->exit_code));
    }
    const std::string_view answer = ran->output;
    const bool one_line = ran->complete && answer.size() > 1 && answer.ends_with('\n') &&
                          std::ranges::count(answer, '\n') == 1;
    if (!one_line) {
        return std::unexpected("the new launcher's self-check answered " + quoted(answer) +
                               ", not a version");
    }
    return std::string(answer.substr(0, answer.size() - 1));
}

}  // namespace larkspur::shell::updater
