/*
 * Writes until the text is used up or a write fails.
 */
#include "platform/standard_error.hpp"

#include <cerrno>

#include <unistd.h>

namespace larkspur::platform {

void write_standard_error(std::string_view text) noexcept {
    while (!text.empty()) {
        const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
        // A signal interrupted the call before anything was written.
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace larkspur::platform
