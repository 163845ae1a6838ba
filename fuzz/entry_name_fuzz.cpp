// Feeds arbitrary stored names to the entry name rule. Whatever the rule lets
// through must stay inside the folder it is unpacked into, judged by an
// independent lexical normalisation of the joined path, and be a name
// Windows keeps as it is: no colon, no component that ends in a dot or a
// space.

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

bool windows_keeps(std::string_view name) {
    if (name.find(':') != std::string_view::npos) return false;
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t end = std::min(name.find_first_of("/\\", start), name.size());
        const std::string_view component = name.substr(start, end - start);
        if (component != "." && component != ".." &&
            (component.ends_with('.') || component.ends_with(' ')))
            return false;
        start = end + 1;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string name(reinterpret_cast<const char*>(data), size);
    if (larkspur::game::is_safe_entry_name(name) &&
        (!stays_under_root(name) || !windows_keeps(name)))
        __builtin_trap();
    return 0;
}
