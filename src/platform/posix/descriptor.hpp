#pragma once

#include <cerrno>
#include <utility>

#include <unistd.h>

namespace larkspur::platform {

// A file descriptor with one owner, closed when the owner lets it go.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
    Descriptor(Descriptor&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            reset();
            descriptor_ = std::exchange(other.descriptor_, -1);
        }
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { reset(); }

    int get() const { return descriptor_; }
    int release() { return std::exchange(descriptor_, -1); }
    explicit operator bool() const { return descriptor_ >= 0; }
    void reset() {
        // Linux releases the descriptor even when close fails; never retried.
        if (descriptor_ >= 0) ::close(std::exchange(descriptor_, -1));
    }
    // Closes now: 0, or close's errno value. For a file just written a failed
    // close can mean data that never arrived.
    int close() noexcept {
        if (descriptor_ < 0) return 0;
        return ::close(std::exchange(descriptor_, -1)) == 0 ? 0 : errno;
    }

private:
    int descriptor_ = -1;
};

}  // namespace larkspur::platform
