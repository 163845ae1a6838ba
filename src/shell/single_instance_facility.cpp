#include "shell/single_instance_facility.hpp"

#include <cstdlib>
#include <system_error>

namespace larkspur::shell {

std::expected<void, std::string> SingleInstanceFacility::start(AppHandle& app) {
    std::error_code error;
    const auto folder = std::filesystem::current_path(error);
    const InstanceMessage self{app.arguments(), error ? std::string() : folder.string()};
    auto acquired = SingleInstance::acquire(app.config().identifier, self);
    if (!acquired) return std::unexpected(std::move(acquired.error()));
    if (std::holds_alternative<SingleInstance::Forwarded>(*acquired)) {
        // The running launcher has the command line now; this process is done.
        std::exit(0);
    }
    instance_.emplace(std::move(std::get<SingleInstance>(*acquired)));
    return instance_->start([&app, this](InstanceMessage message) {
        app.post([&app, this, message = std::move(message)] {
            app.notify_second_instance(message);
            if (callback_) callback_(app, message);
        });
    });
}

void SingleInstanceFacility::release() {
    if (instance_) instance_->release();
}

}  // namespace larkspur::shell
