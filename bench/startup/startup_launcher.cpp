// The launcher with its own page; when the page's script makes its first
// command call (update_launcher, at the start of its start sequence), prints
// the wall-clock time in nanoseconds and exits.
#include <chrono>
#include <cstdio>

#include "main/launcher.hpp"

namespace larkspur::embedded {
extern const shell::AssetBundle page;
}

int main(int argc, char** argv) {
    using namespace larkspur;
    auto config = launcher::built_in_config();
    config.assets = &embedded::page;
    shell::CommandTable probe{{"update_launcher", [](shell::Invocation call) {
                                   const auto now =
                                       std::chrono::system_clock::now().time_since_epoch();
                                   std::printf("%lld\n", static_cast<long long>(now.count()));
                                   std::fflush(stdout);
                                   call.app().exit(0);
                               }}};
    return launcher::run_launcher(std::vector<std::string>(argv, argv + argc),
                                  {std::move(config), game::ReleaseHost::built_in(), probe});
}
