#pragma once

#include <cstddef>

#include <zlib.h>

namespace larkspur::game::extraction {

// CRC-32 as zlib computes it, folded where the processor can.
class Crc32 {
public:
    Crc32();

    uLong update(uLong crc, const unsigned char* data, std::size_t size) const;

private:
    bool folds_ = false;
};

}  // namespace larkspur::game::extraction
