#pragma once

#include <string_view>

namespace larkspur::platform {

// Writes the text to the process's standard error as it stands, in one write
// where the system allows it. Failures are ignored: nobody may be listening.
void write_standard_error(std::string_view text) noexcept;

}  // namespace larkspur::platform
