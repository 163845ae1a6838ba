#pragma once

#include "game/messages.hpp"
#include "shell/channel.hpp"

namespace larkspur::game {

using shell::Channel;

// Senders ignore the outcome: progress is never a reason to stop.
inline void send(Channel& channel, const Progress& progress) {
    channel.send_json(to_json(progress));
}

}  // namespace larkspur::game
