#pragma once

#include <string_view>

namespace larkspur::platform {

// The text of work that ended early because the application is closing.
inline constexpr std::string_view SHUTTING_DOWN_TEXT = "the launcher is closing";

}  // namespace larkspur::platform
