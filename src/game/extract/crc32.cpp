#include "game/extract/crc32.hpp"

#include <array>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace larkspur::game::extraction {
namespace {

// zlib's CRC-32 runs at a quarter of the speed at which this processor can
// fold the data with carry-less multiplication, and every byte unpacked goes
// through it: folding saves about a tenth of the time of a large release.
//
// Folding keeps 128-bit values congruent modulo the CRC polynomial P to the
// data so far. With bit-reflected data (bit i of a 16-byte block is the
// coefficient of x^(127 - i)), a block X = x^64 * H + L is moved T bits on by
// multiplying its halves with x^(64 + T - 1) and x^(T - 1) modulo P (the
// reflected carry-less product carries one extra factor x). The final 16
// bytes and any remainder go through zlib, which reduces them to the CRC.

#if defined(__x86_64__)

constexpr std::uint64_t CRC32_POLYNOMIAL = 0x1'04C1'1DB7;  // P, with its x^32 term

// x^n modulo P, bit-reflected into the upper half of 64 bits as the
// carry-less multiplication wants it.
constexpr std::uint64_t folding_constant(unsigned n) {
    std::uint64_t remainder = 1;
    for (unsigned i = 0; i < n; ++i) {
        remainder <<= 1;
        if ((remainder >> 32) != 0) remainder ^= CRC32_POLYNOMIAL;
    }
    std::uint64_t reflected = 0;
    for (unsigned degree = 0; degree < 32; ++degree) {
        if (((remainder >> degree) & 1) != 0) reflected |= std::uint64_t{1} << (63 - degree);
    }
    return reflected;
}

// x^32 modulo P is P without its top term; reflected, that is the
// polynomial as zlib writes it.
static_assert(folding_constant(32) == std::uint64_t{0xEDB88320} << 32);

__attribute__((target("pclmul,sse2"))) __m128i load_block(const unsigned char* data) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(data));
}

// `block` moved on by the distance `by` stands for.
__attribute__((target("pclmul,sse2"))) __m128i fold(__m128i block, __m128i by) {
    return _mm_xor_si128(_mm_clmulepi64_si128(block, by, 0x00),
                         _mm_clmulepi64_si128(block, by, 0x11));
}

__attribute__((target("pclmul,sse2"))) uLong crc32_folded(uLong crc, const unsigned char* data,
                                                          std::size_t size) {
    constexpr std::size_t BLOCK = 16;
    constexpr std::size_t LANES = 4;
    if (size < BLOCK * LANES) return crc32_z(crc, data, size);
    const auto constant = [](unsigned n) { return static_cast<long long>(folding_constant(n)); };
    const __m128i by_four_blocks = _mm_set_epi64x(constant(511), constant(575));
    const __m128i by_one_block = _mm_set_epi64x(constant(127), constant(191));

    // The running CRC is the complement of the register, which enters as the
    // first 32 bits of data.
    __m128i lanes[LANES];  // (std::array would drop the vector type's alignment attribute)
    for (std::size_t lane = 0; lane < LANES; ++lane)
        lanes[lane] = load_block(data + lane * BLOCK);
    lanes[0] = _mm_xor_si128(lanes[0], _mm_cvtsi32_si128(static_cast<int>(~crc & 0xFFFFFFFF)));
    data += BLOCK * LANES;
    size -= BLOCK * LANES;
    for (; size >= BLOCK * LANES; data += BLOCK * LANES, size -= BLOCK * LANES) {
        for (std::size_t lane = 0; lane < LANES; ++lane) {
            lanes[lane] =
                _mm_xor_si128(fold(lanes[lane], by_four_blocks), load_block(data + lane * BLOCK));
        }
    }
    __m128i folded = lanes[0];
    for (std::size_t lane = 1; lane < LANES; ++lane) {
        folded = _mm_xor_si128(fold(folded, by_one_block), lanes[lane]);
    }
    for (; size >= BLOCK; data += BLOCK, size -= BLOCK) {
        folded = _mm_xor_si128(fold(folded, by_one_block), load_block(data));
    }
    std::array<unsigned char, BLOCK> last{};
    _mm_storeu_si128(reinterpret_cast<__m128i*>(last.data()), folded);
    // The folded block stands for all data so far, the register included:
    // its CRC from an empty register (zlib's complement of 0xFFFFFFFF).
    return crc32_z(crc32_z(0xFFFFFFFF, last.data(), BLOCK), data, size);
}

#endif

}  // namespace

Crc32::Crc32() {
#if defined(__x86_64__)
    folds_ = __builtin_cpu_supports("pclmul");
#endif
}

uLong Crc32::update(uLong crc, const unsigned char* data, std::size_t size) const {
#if defined(__x86_64__)
    if (folds_) return crc32_folded(crc, data, size);
#endif
    return crc32_z(crc, data, size);
}

}  // namespace larkspur::game::extraction
