#include "shell/deep_link.hpp"

#include <algorithm>

#include "net/url.hpp"

namespace larkspur::shell {
namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

}  // namespace

std::vector<std::string> links_of(const std::vector<std::string>& arguments,
                                  const std::vector<std::string>& schemes) {
    if (arguments.size() != 2) return {};
    // Read as the play links themselves are, the way a browser reads a URL.
    const auto url = net::parse_url(arguments[1]);
    if (!url) return {};
    const bool ours = std::ranges::any_of(schemes, [&](const std::string& scheme) {
        return equals_ignoring_case(url->scheme, scheme);
    });
    if (!ours) return {};
    return {arguments[1]};
}

std::expected<void, std::string> DeepLinkFacility::start(AppHandle& app) {
    start_links_ = links_of(app.arguments(), app.config().deep_link_schemes);
    return {};
}

void DeepLinkFacility::on_second_instance(AppHandle& app, const InstanceMessage& message) {
    // A command line cut short may have had more arguments than one link.
    if (message.cut_short) return;
    const auto links = links_of(message.arguments, app.config().deep_link_schemes);
    if (links.empty()) return;
    app.emit(LINK_OPENED_EVENT,
             nlohmann::json(links).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace larkspur::shell
