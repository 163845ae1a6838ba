#include <algorithm>
#include <array>
#include <string_view>

#include "game/extract.hpp"
#include "game/text.hpp"

namespace larkspur::game {
namespace {

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

// Names that Windows gives to devices in every folder, whatever follows
// them after a dot.
constexpr std::array<std::string_view, 4> DEVICE_NAMES{"CON", "PRN", "AUX", "NUL"};
// These name devices with a digit after them: 1 to 9, or the superscripts
// ¹ ² ³, which Windows takes as digits here too.
constexpr std::array<std::string_view, 2> NUMBERED_DEVICE_NAMES{"COM", "LPT"};
constexpr std::array<std::string_view, 3> SUPERSCRIPT_DIGITS{"\xC2\xB9", "\xC2\xB2", "\xC2\xB3"};
// A name that is not UTF-8 is read in code page 437, where this byte is ².
constexpr char CP437_SUPERSCRIPT_TWO = '\xFD';

char ascii_upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, {}, ascii_upper, ascii_upper);
}

bool is_utf8(std::string_view name) {
    return text::encode_utf8(text::decode_utf8_lossy(name)) == name;
}

// Whether Windows takes `component` of `name` for a device ("nul",
// "Com1.txt", "aux .log"): it matches the part before the first dot, less
// the spaces that end it.
bool is_device_name(std::string_view name, std::string_view component) {
    std::string_view stem = component.substr(0, component.find('.'));
    while (stem.ends_with(' '))
        stem.remove_suffix(1);
    const auto is_stem = [stem](std::string_view device) {
        return equals_ignoring_ascii_case(stem, device);
    };
    if (std::ranges::any_of(DEVICE_NAMES, is_stem)) return true;
    const auto numbered = [stem](std::string_view device) {
        return stem.size() > device.size() &&
               equals_ignoring_ascii_case(stem.substr(0, device.size()), device);
    };
    if (!std::ranges::any_of(NUMBERED_DEVICE_NAMES, numbered)) return false;
    const std::string_view number = stem.substr(NUMBERED_DEVICE_NAMES.front().size());
    if (number.size() == 1 && number[0] >= '1' && number[0] <= '9') return true;
    // The superscripts are those of the text the name is read as.
    if (number.size() == 1 && number[0] == CP437_SUPERSCRIPT_TWO) return !is_utf8(name);
    return std::ranges::find(SUPERSCRIPT_DIGITS, number) != SUPERSCRIPT_DIGITS.end() &&
           is_utf8(name);
}

// Whether Windows can hold a file or folder named `component` as it is:
// it drops the dots and spaces that end a name, and makes no file of a
// device's name.
bool windows_holds(std::string_view name, std::string_view component) {
    if (component.ends_with('.') || component.ends_with(' ')) return false;
    return !is_device_name(name, component);
}

}  // namespace

bool is_safe_entry_name(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return false;
    // A colon makes a drive-relative name ("c:x") or names a stream of a
    // file ("a.txt:x") on Windows.
    if (name.find(':') != std::string_view::npos) return false;
    // UNC ("\\server\share", "//server/share") and device prefixes ("\\?\",
    // "\\.\", "//?/", "//./") all begin with a separator, as a rooted name does.
    if (!name.empty() && is_separator(name.front())) return false;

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
            if (!windows_holds(name, component)) return false;
            ++depth;
        }
        start = stop + 1;
    }
    return true;
}

}  // namespace larkspur::game
