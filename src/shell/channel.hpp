#pragma once

#include <string>

namespace larkspur::shell {

// The page's end of a progress channel, handed to a command as an argument.
// Each JSON text sent reaches the page's handler as an object, in the order
// sent; a message the page can no longer receive (closed, reloaded) is dropped
// silently. Sends may come from any thread and never wait for the page.
class Channel {
public:
    virtual ~Channel() = default;
    virtual void send_json(std::string json) = 0;
};

}  // namespace larkspur::shell
