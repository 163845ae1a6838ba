#pragma once

// Why unpacking failed, for the code that decides what to keep: the bytes it
// unpacked from are at fault (the archive's format, a CRC or size that does
// not hold, a refused name; or, in a patch, an installed file that changed),
// or the system is (the disk or the file system: no room, no inodes, an I/O
// error, access denied, a file another program holds). Only the first says
// anything about the archive; the second would meet any archive alike.

#include <expected>
#include <string>
#include <utility>

namespace larkspur::game {

struct UnpackFailure {
    enum class Fault { source, system };

    Fault fault = Fault::system;
    std::string text;  // as the player sees it

    bool operator==(const UnpackFailure&) const = default;
};

inline std::unexpected<UnpackFailure> source_fault(std::string text) {
    return std::unexpected(UnpackFailure{UnpackFailure::Fault::source, std::move(text)});
}

inline std::unexpected<UnpackFailure> system_fault(std::string text) {
    return std::unexpected(UnpackFailure{UnpackFailure::Fault::system, std::move(text)});
}

}  // namespace larkspur::game
