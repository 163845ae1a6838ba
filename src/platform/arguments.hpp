#pragma once

#include <string>
#include <vector>

namespace larkspur::platform {

// The process's command line, program path first, as UTF-8 on Windows (read
// from the system's UTF-16 command line the way the C runtime splits it; the
// narrow `argv` there is in the ANSI code page) and as the bytes of `argv`
// elsewhere.
std::vector<std::string> program_arguments(int argc, char** argv);

}  // namespace larkspur::platform
