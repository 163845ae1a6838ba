#pragma once

#include <string>

#include "game/messages.hpp"

namespace larkspur::game {

// The progress channel of one command call. The shell carries each JSON text
// to the page's handler in the order sent; a message it cannot deliver is
// dropped. Sends may come from any thread.
class Channel {
public:
    virtual ~Channel() = default;
    virtual void send_json(std::string json) = 0;
};

// Senders ignore the outcome: progress is never a reason to stop.
inline void send(Channel& channel, const Progress& progress) {
    channel.send_json(to_json(progress));
}

}  // namespace larkspur::game
