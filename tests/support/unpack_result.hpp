#pragma once

// An unpacking's outcome as the text a player would see, for tests that
// compare it with other outcomes (the stream's, the whole file's, a peer's).

#include <expected>
#include <string>

#include "game/extract/failure.hpp"

namespace larkspur::fixtures {

inline std::expected<void, std::string> as_text(std::expected<void, game::UnpackFailure> result) {
    if (!result) return std::unexpected(std::move(result.error().text));
    return {};
}

}  // namespace larkspur::fixtures
