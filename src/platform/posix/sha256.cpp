/*
 * Keeps an OpenSSL digest context behind the State pointer, so the class's header needs nothing
 * from OpenSSL. One context serves message after message.
 */
#include "platform/sha256.hpp"

#include <new>

#include <openssl/evp.h>

namespace larkspur::platform {

struct Sha256::State {
    struct Free {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> context;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    state_->context.reset(EVP_MD_CTX_new());
    // A failed set-up is reported like a failed allocation.
    if (!state_->context || EVP_DigestInit_ex(state_->context.get(), EVP_sha256(), nullptr) != 1)
        throw std::bad_alloc();
}

// Defaulted here, where State is complete. A moved-from object has no state left: assign to it
// before hashing again.
Sha256::Sha256(Sha256&& other) noexcept = default;
Sha256& Sha256::operator=(Sha256&& other) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::span<const unsigned char> bytes) {
    // With a context that was set up, OpenSSL's SHA-256 does not fail.
    EVP_DigestUpdate(state_->context.get(), bytes.data(), bytes.size());
}

Sha256Digest Sha256::finish() {
    Sha256Digest digest{};
    unsigned int size = 0;
    EVP_DigestFinal_ex(state_->context.get(), digest.data(), &size);
    // A finalised context takes no more data until it is initialised again.
    EVP_DigestInit_ex(state_->context.get(), EVP_sha256(), nullptr);
    return digest;
}

}  // namespace larkspur::platform
