#include "game/busy.hpp"

namespace larkspur::game {

std::optional<BusyGuard> BusyGuard::take(Busy& busy) noexcept {
    if (!busy.try_take()) return std::nullopt;
    return BusyGuard(busy);
}

}  // namespace larkspur::game
