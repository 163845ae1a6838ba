// Arbitrary bytes as game.json: reading must never crash, and any version it
// reads must survive being written and read again unchanged, or the launcher
// would reinstall the same release on every start.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "game/folders.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace larkspur::game;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto installed = parse_installed_record(text);
    if (!installed) return 0;
    const auto again = parse_installed_record(installed_record_text(*installed));
    if (!again || again->version != installed->version) __builtin_trap();
    return 0;
}
