/*
 * Finds a built-in page file by its exact path and unpacks it into a string, checking the result
 * against the recorded size.
 */
#include "shell/assets.hpp"

#include <zlib.h>

namespace larkspur::shell {

const Asset* AssetBundle::find(std::string_view path) const {
    if (path == "/" || path.empty()) path = "/index.html";
    for (const auto& asset : assets) {
        if (asset.path == path) return &asset;
    }
    return nullptr;
}

std::expected<std::string, std::string> inflate(const Asset& asset) {
    std::string bytes(asset.size, '\0');
    uLongf length = static_cast<uLongf>(bytes.size());
    const int result =
        ::uncompress(reinterpret_cast<Bytef*>(bytes.data()), &length, asset.deflated.data(),
                     static_cast<uLong>(asset.deflated.size()));
    // `length` goes in as the buffer's capacity and comes out as the bytes written, so a stream
    // shorter than `size` fails too.
    if (result != Z_OK || length != bytes.size()) {
        return std::unexpected("the built-in file " + std::string(asset.path) + " is damaged");
    }
    return bytes;
}

}  // namespace larkspur::shell
