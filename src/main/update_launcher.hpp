#pragma once

// The `update_launcher` command: lets the shell's self-update facility look
// for a newer launcher and, when there is one, download it with progress,
// install it and restart into it. A failure at any stage is one line on
// standard error and the answer false; the launcher then carries on as it is.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/runtime.hpp"
#include "shell/app.hpp"
#include "shell/channel.hpp"

namespace larkspur::launcher {

inline constexpr std::string_view UPDATING_LAUNCHER_TEXT = "Updating launcher...";

// The percent of a progress message: received × 100 ÷ announced in 64-bit
// floating point, 0 when no length was announced. An announced length of 0
// gives a value that is not finite, which the page receives as null.
double update_percent(std::uint64_t received, std::optional<std::uint64_t> announced);

// The command's body. Answers false whenever it returns; after a successful
// install the process becomes the new launcher and this never returns.
platform::Task<bool> update_launcher(shell::AppHandle& app,
                                     std::shared_ptr<shell::Channel> progress);

}  // namespace larkspur::launcher
