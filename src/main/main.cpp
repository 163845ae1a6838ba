// The launcher's process entry.
#include "main/launcher.hpp"

namespace larkspur::embedded {
extern const shell::AssetBundle page;
}

int main(int argc, char** argv) {
    using namespace larkspur;
    auto config = launcher::built_in_config();
    config.assets = &embedded::page;
    return launcher::run_launcher(std::vector<std::string>(argv, argv + argc),
                                  {std::move(config), game::ReleaseHost::built_in(), {}});
}
