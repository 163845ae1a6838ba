// The launcher's process entry. The window arrives with the webview shell;
// until then the executable says so plainly instead of pretending to run.
#include <string>

#include "build_config.hpp"
#include "platform/standard_error.hpp"

int main() {
    using namespace larkspur;
    platform::write_standard_error(std::string(config::PRODUCT_NAME) + " " +
                                   std::string(config::VERSION) +
                                   ": the launcher window is not built yet.\n");
    return 1;
}
