#pragma once

// Text files as lines, for tests that take a file apart and put it together
// with a line changed.

#include <string>
#include <vector>

namespace larkspur::fixtures {

// The lines of `text`, without their line feeds; a last line feed ends the
// last line rather than starting an empty one.
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

// The lines, each ended by a line feed.
inline std::string joined_lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines)
        text += line + "\n";
    return text;
}

}  // namespace larkspur::fixtures
