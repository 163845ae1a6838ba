/*
 * Copies the first argc entries of argv into owned strings.
 */
#include "platform/arguments.hpp"

namespace larkspur::platform {

std::vector<std::string> program_arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

}  // namespace larkspur::platform
