#pragma once

#include <functional>

#include "shell/app.hpp"
#include "shell/single_instance.hpp"

namespace larkspur::shell {

// Keeps the application to one process per user. Registered first, it makes
// a second process hand its command line and working folder to the running
// one and exit with status 0 before any other facility starts. In the running
// process, each hand-over goes to the other facilities and then to `callback`,
// on the main thread.
class SingleInstanceFacility final : public Facility {
public:
    using Callback = std::function<void(AppHandle&, const InstanceMessage&)>;

    explicit SingleInstanceFacility(Callback callback) : callback_(std::move(callback)) {}

    std::expected<void, std::string> start(AppHandle& app) override;

    // Lets go of the lock, for a process about to be replaced by a new one.
    void release();

private:
    Callback callback_;
    std::optional<SingleInstance> instance_;
};

}  // namespace larkspur::shell
