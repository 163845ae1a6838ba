#include "game/disk_space.hpp"

#include <array>
#include <cstdio>
#include <system_error>

#include "platform/file.hpp"

namespace larkspur::game {
namespace {

constexpr std::string_view NOT_ENOUGH_SPACE = "Not enough disk space: ";

std::string megabytes(std::uint64_t bytes) {
    std::array<char, 32> text{};
    std::snprintf(text.data(), text.size(), "%.1f MB", static_cast<double>(bytes) / 1e6);
    return text.data();
}

}  // namespace

std::string not_enough_space_text(std::uint64_t needed, std::uint64_t free) {
    return std::string(NOT_ENOUGH_SPACE) + megabytes(needed) + " needed, " + megabytes(free) +
           " free";
}

std::string not_enough_inodes_text(std::uint64_t needed, std::uint64_t free) {
    return std::string(NOT_ENOUGH_SPACE) + std::to_string(needed) + " files and folders needed, " +
           std::to_string(free) + " free";
}

std::expected<std::uint64_t, std::string> free_space(const std::filesystem::path& folder) {
    std::error_code error;
    const auto space = std::filesystem::space(folder, error);
    if (error) return std::unexpected(error.message());
    return space.available;
}

std::expected<void, SpaceFailure> check_space(const std::filesystem::path& folder,
                                              const DiskUse& needed, std::uint64_t reclaimed) {
    using Kind = SpaceFailure::Kind;
    const auto free = free_space(folder);
    if (!free) return std::unexpected(SpaceFailure{Kind::room_unknown, free.error()});
    if (needed.bytes > *free && needed.bytes - *free > reclaimed) {
        return std::unexpected(SpaceFailure{
            Kind::too_few_bytes, not_enough_space_text(needed.bytes, *free + reclaimed)});
    }
    if (needed.files == 0) return {};
    const auto inodes = platform::free_inodes(folder);
    if (!inodes) return std::unexpected(SpaceFailure{Kind::room_unknown, inodes.error()});
    if (*inodes && needed.files > **inodes) {
        return std::unexpected(
            SpaceFailure{Kind::too_few_inodes, not_enough_inodes_text(needed.files, **inodes)});
    }
    return {};
}

}  // namespace larkspur::game
