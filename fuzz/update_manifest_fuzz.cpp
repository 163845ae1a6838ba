// Arbitrary bytes as an update manifest: reading must never crash, a manifest
// that is read has a valid version, and its order against the launcher's own
// version is consistent both ways.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shell/updater/manifest.hpp"
#include "shell/updater/version_order.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace larkspur::shell::updater;
    static const SemanticVersion running = parse_semantic_version("0.1.2").value();
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (const auto version = parse_semantic_version(text)) {
        if (compare_precedence(*version, *version) != 0) __builtin_trap();
        if (compare_precedence(*version, running) != (0 <=> compare_precedence(running, *version)))
            __builtin_trap();
    }

    const auto manifest = parse_manifest(text, this_platform());
    if (!manifest) return 0;
    if (!parse_semantic_version(manifest->version_text)) __builtin_trap();
    if (manifest->package &&
        (manifest->package->url.empty() || manifest->package->signature.empty()))
        __builtin_trap();
    return 0;
}
