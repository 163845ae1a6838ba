#pragma once

// How the test programs report to the test that runs them: one line on
// standard output per report, flushed at once, whole even when several
// threads report.

#include <cstdio>
#include <mutex>
#include <string>

namespace larkspur::fixtures {

inline void print_line(const std::string& line) {
    static std::mutex output;
    const std::lock_guard lock(output);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace larkspur::fixtures
