#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "shell/app.hpp"
#include "shell/single_instance.hpp"

namespace larkspur::shell {

// Keeps the application to one process per user. Registered first, it makes
// a second process hand its command line and working folder to the running
// one and exit with status 0 before any other facility starts. In the running
// process, each hand-over goes to the other facilities and then to `callback`,
// on the main thread; the second process is told it was delivered only once
// that has happened.
class SingleInstanceFacility final : public Facility {
public:
    using Callback = std::function<void(AppHandle&, const InstanceMessage&)>;

    explicit SingleInstanceFacility(Callback callback);
    ~SingleInstanceFacility() override;

    std::expected<void, std::string> start(AppHandle& app) override;

    // The application is closing: hand-overs are refused from now on, so that
    // their senders wait and start the next launcher. The lock is kept until
    // the facility is destroyed, after the application's work has ended.
    void stop(AppHandle& app) override;

private:
    class HandOvers;

    Callback callback_;
    std::optional<SingleInstance> instance_;
    std::shared_ptr<HandOvers> hand_overs_;
};

}  // namespace larkspur::shell
