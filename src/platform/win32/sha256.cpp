#include "platform/sha256.hpp"

#include <algorithm>
#include <new>

#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

namespace larkspur::platform {
namespace {

// The system's SHA-256 provider, opened once for the process and never
// closed: every hash object of every thread is made from it.
BCRYPT_ALG_HANDLE sha256_provider() {
    static const BCRYPT_ALG_HANDLE provider = [] {
        BCRYPT_ALG_HANDLE opened = nullptr;
        if (BCryptOpenAlgorithmProvider(&opened, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0)
            return BCRYPT_ALG_HANDLE{nullptr};
        return opened;
    }();
    return provider;
}

BCRYPT_HASH_HANDLE new_hash() {
    BCRYPT_HASH_HANDLE hash = nullptr;
    const BCRYPT_ALG_HANDLE provider = sha256_provider();
    // Without a buffer of ours, CNG keeps the hash object's memory itself.
    if (provider == nullptr || BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0) != 0)
        throw std::bad_alloc();
    return hash;
}

}  // namespace

struct Sha256::State {
    struct Destroy {
        void operator()(void* hash) const { BCryptDestroyHash(hash); }
    };
    std::unique_ptr<void, Destroy> hash;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    state_->hash.reset(new_hash());
}

Sha256::Sha256(Sha256&& other) noexcept = default;
Sha256& Sha256::operator=(Sha256&& other) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::span<const unsigned char> bytes) {
    // BCryptHashData takes at most 4 GiB - 1 at a time.
    constexpr std::size_t LARGEST = 1u << 30;
    while (!bytes.empty()) {
        const auto piece = bytes.first(std::min(bytes.size(), LARGEST));
        BCryptHashData(state_->hash.get(), const_cast<PUCHAR>(piece.data()),
                       static_cast<ULONG>(piece.size()), 0);
        bytes = bytes.subspan(piece.size());
    }
}

Sha256Digest Sha256::finish() {
    Sha256Digest digest{};
    BCryptFinishHash(state_->hash.get(), digest.data(), static_cast<ULONG>(digest.size()), 0);
    state_->hash.reset(new_hash());
    return digest;
}

}  // namespace larkspur::platform
