// Feeds arbitrary stored names to the entry name rule. Whatever the rule lets
// through must stay inside the folder it is unpacked into, judged by an
// independent lexical normalisation of the joined path.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "game/extract.hpp"

namespace {

const std::filesystem::path FUZZ_ROOT = "/root";

bool stays_under_root(std::string name) {
    std::ranges::replace(name, '\\', '/');
    const std::string joined = (FUZZ_ROOT / name).lexically_normal().string();
    const std::string root = FUZZ_ROOT.string();
    return joined == root || joined.starts_with(root + "/");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string name(reinterpret_cast<const char*>(data), size);
    if (larkspur::game::is_safe_entry_name(name) && !stays_under_root(name)) __builtin_trap();
    return 0;
}
