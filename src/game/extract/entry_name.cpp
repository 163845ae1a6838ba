#include <algorithm>
#include <string_view>

#include "game/extract.hpp"

namespace larkspur::game {
namespace {

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

}  // namespace

bool is_safe_entry_name(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return false;
    // UNC ("\\server\share", "//server/share") and device prefixes ("\\?\",
    // "\\.\", "//?/", "//./") all begin with a separator, as a rooted name does.
    if (!name.empty() && is_separator(name.front())) return false;
    const bool drive_prefix =
        name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
    if (drive_prefix) return false;

    std::size_t depth = 0;
    std::size_t start = 0;
    while (start <= name.size()) {
        const auto end = std::find_if(name.begin() + static_cast<std::ptrdiff_t>(start), name.end(),
                                      is_separator);
        const std::size_t stop = static_cast<std::size_t>(end - name.begin());
        const std::string_view component = name.substr(start, stop - start);
        if (component == "..") {
            if (depth == 0) return false;
            --depth;
        } else if (!component.empty() && component != ".") {
            ++depth;
        }
        start = stop + 1;
    }
    return true;
}

}  // namespace larkspur::game
