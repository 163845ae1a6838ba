#pragma once

// SHA-256, as the system computes it: OpenSSL's libcrypto on Linux and
// Windows' own CNG (bcrypt) there, both of which use the processor's SHA
// instructions where it has them. Release manifests name every file by it.

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace larkspur::platform {

using Sha256Digest = std::array<unsigned char, 32>;

class Sha256 {
public:
    // Ready for a first message. Throws std::bad_alloc when the system has
    // no memory for its state, as an allocation does.
    Sha256();
    Sha256(Sha256&& other) noexcept;
    Sha256& operator=(Sha256&& other) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    ~Sha256();

    void update(std::span<const unsigned char> bytes);

    // The digest of everything given since construction or the last
    // finish(); the next update() begins a new message.
    Sha256Digest finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

Sha256Digest sha256_of(std::span<const unsigned char> bytes);

// 64 lower-case hexadecimal digits, and back (either case accepted).
std::string hex_text(const Sha256Digest& digest);
std::optional<Sha256Digest> parse_sha256_hex(std::string_view text);

}  // namespace larkspur::platform
