// The launcher's process entry.
#include "main/launcher.hpp"
#include "platform/arguments.hpp"

namespace larkspur::embedded {
// Declared extern because a const at namespace scope would otherwise have internal linkage.
extern const shell::AssetBundle page;
extern const std::span<const unsigned char> window_icon;
}  // namespace larkspur::embedded

int main(int argc, char** argv) {
    using namespace larkspur;
    auto config = launcher::built_in_config();
    // Only the address is stored; the page has static storage, so it outlives the run.
    config.assets = &embedded::page;
    config.icon_png = embedded::window_icon;
    return launcher::run_launcher(
        platform::program_arguments(argc, argv),
        {.config = std::move(config), .release_host = game::ReleaseHost::built_in()});
}
