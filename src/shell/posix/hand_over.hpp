#pragma once

// The hand-over between two launcher processes on a Unix socket: what goes on
// the wire, the second process's side and the first process's side.
//
// Wire format, one connection per message: the sender writes a 4-byte length
// in network order and that many bytes of the message (hand_over_message.hpp).
// The receiver answers the one byte 1 once the handler took the message, and
// closes without answering anything it does not accept.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/un.h>

#include "platform/posix/descriptor.hpp"
#include "shell/hand_over_message.hpp"
#include "shell/single_instance.hpp"

namespace larkspur::shell::hand_over {

using Clock = std::chrono::steady_clock;
using platform::Descriptor;

constexpr std::byte ACKNOWLEDGEMENT{1};

std::string system_text(int error);

// ---- the second process ---------------------------------------------------

std::expected<sockaddr_un, std::string> socket_address(const std::filesystem::path& path);
std::array<std::byte, 4> length_prefix(std::uint32_t length);

enum class Attempt { delivered, try_again };

// One attempt to hand `frame` over through `address` by `deadline`: delivered,
// worth trying again (nobody listening yet or any more, busy, closed without
// an answer), or an error with the system's text.
std::expected<Attempt, std::string> forward(const sockaddr_un& address, std::string_view frame,
                                            Clock::time_point deadline);

// ---- the first process ----------------------------------------------------

// Binds and listens at `path`, replacing a socket file a dead launcher left.
std::expected<Descriptor, std::string> listen_at(const std::filesystem::path& path,
                                                 const sockaddr_un& address);

// Accepts connections of this user on `listener` and hands each complete
// message to `handler`, serving senders side by side, until `wake` turns
// readable.
void serve_hand_overs(const Descriptor& listener, const Descriptor& wake,
                      const SingleInstance::Handler& handler);

}  // namespace larkspur::shell::hand_over
