#pragma once

#include <expected>
#include <string>

#include "game/messages.hpp"

namespace larkspur::fixtures {

// A readable form of an outcome for comparisons: "ok", or the error's JSON.
inline std::string outcome(const std::expected<void, game::PlayError>& result) {
    return result ? "ok" : game::to_json(result.error());
}

inline std::string outcome(const game::PlayError& error) {
    return game::to_json(error);
}

}  // namespace larkspur::fixtures
