#include "shell/updater/attempt.hpp"

#include <cstdint>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/durable.hpp"

namespace larkspur::shell::updater {
namespace {

constexpr std::string_view VERSION_KEY = "version";
constexpr std::string_view STARTED_KEY = "started";

}  // namespace

std::string update_attempt_text(const UpdateAttempt& attempt) {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(attempt.started.time_since_epoch());
    nlohmann::json record;
    record[std::string(VERSION_KEY)] = attempt.version;
    record[std::string(STARTED_KEY)] = seconds.count();
    return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<UpdateAttempt> parse_update_attempt(std::string_view text) {
    const auto record = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!record.is_object()) return std::nullopt;
    const auto version = record.find(VERSION_KEY);
    const auto started = record.find(STARTED_KEY);
    if (version == record.end() || !version->is_string() || started == record.end() ||
        !started->is_number_integer())
        return std::nullopt;
    return UpdateAttempt{
        .version = version->get<std::string>(),
        .started = std::chrono::system_clock::time_point(
            std::chrono::seconds(started->get<std::int64_t>())),
    };
}

std::expected<void, std::string> write_update_attempt(const std::filesystem::path& file,
                                                      const UpdateAttempt& attempt) {
    std::error_code error;
    std::filesystem::create_directories(file.parent_path(), error);
    if (error) return std::unexpected(error.message());
    auto temporary = file;
    temporary += ".tmp";
    return platform::replace_file_durably(file, temporary, update_attempt_text(attempt));
}

std::optional<UpdateAttempt> read_update_attempt(const std::filesystem::path& file) {
    // A record of a few dozen bytes; anything much larger is not one.
    constexpr std::uint64_t LIMIT = 64 * 1024;
    const auto text = platform::read_whole_file(file, LIMIT);
    if (!text) return std::nullopt;
    return parse_update_attempt(*text);
}

std::optional<std::string> held_back(const UpdateAttempt& attempt, std::string_view offered,
                                     const SemanticVersion& running,
                                     std::chrono::system_clock::time_point now) {
    if (attempt.version != offered) return std::nullopt;
    const auto attempted = parse_semantic_version(attempt.version);
    if (!attempted || compare_precedence(running, *attempted) >= 0) return std::nullopt;
    const auto since = now - attempt.started;
    if (since < std::chrono::system_clock::duration::zero() || since >= UPDATE_RETRY_AFTER)
        return std::nullopt;
    return "the update to " + attempt.version +
           " did not complete less than 24 hours ago; it is not tried again before then";
}

}  // namespace larkspur::shell::updater
