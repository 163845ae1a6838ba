// Arbitrary bytes as a release manifest: reading must never crash, and a
// manifest it accepts lists each path once, findable, with nothing that
// climbs out of the game folder.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "game/extract.hpp"
#include "game/release/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace larkspur::game;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto manifest = parse_release_manifest(text);
    if (!manifest) return 0;
    for (const auto& file : manifest->files) {
        if (manifest->find(file.path) != &file) __builtin_trap();
        if (!is_safe_entry_name(file.path)) __builtin_trap();
    }
    return 0;
}
