#pragma once

// The page files built into the executable, stored compressed.

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace larkspur::shell {

struct Asset {
    std::string_view path;  // as served, with a leading slash: "/index.html"
    std::string_view content_type;
    std::span<const unsigned char> deflated;  // zlib stream
    std::size_t size;                         // bytes once inflated
};

struct AssetBundle {
    std::span<const Asset> assets;

    // The asset served under `path`; "/" is the same as "/index.html".
    const Asset* find(std::string_view path) const;
};

// The asset's bytes.
std::expected<std::string, std::string> inflate(const Asset& asset);

}  // namespace larkspur::shell
