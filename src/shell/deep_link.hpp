#pragma once

// Links of the application's own URL schemes given to the process: on its
// command line at start, or handed over by a second process.

#include <string>
#include <vector>

#include "shell/app.hpp"

namespace larkspur::shell {

// The event raised for links handed over by a second process; its payload is
// a JSON array of URL texts.
inline constexpr std::string_view LINK_OPENED_EVENT = "deep-link://new-url";

// The link of a command line: exactly one argument after the program path
// that parses as a URL of one of `schemes`. Otherwise none.
std::vector<std::string> links_of(const std::vector<std::string>& arguments,
                                  const std::vector<std::string>& schemes);

class DeepLinkFacility final : public Facility {
public:
    std::expected<void, std::string> start(AppHandle& app) override;
    void on_second_instance(AppHandle& app, const InstanceMessage& message) override;

    // The links the process was started with.
    std::expected<std::vector<std::string>, std::string> start_links() const {
        return start_links_;
    }

private:
    std::vector<std::string> start_links_;
};

}  // namespace larkspur::shell
