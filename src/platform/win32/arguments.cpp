/*
 * Splits the wide command line Windows keeps, because argv holds it in a code page that may lack
 * some characters.
 */
#include "platform/arguments.hpp"

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include "platform/win32/wide.hpp"

namespace larkspur::platform {

std::vector<std::string> program_arguments(int argc, char** argv) {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    // Falls back on the C runtime's arguments.
    if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> arguments;
    arguments.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        arguments.push_back(win32::narrow(wide[i]));
    // The pointers and their strings share one block.
    LocalFree(wide);
    return arguments;
}

}  // namespace larkspur::platform
