#pragma once

// A fresh folder for one test in the system's temporary folder, with letters
// from outside ASCII in its name, removed with everything in it at the end.

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <windows.h>

#include "platform/file.hpp"

namespace larkspur::fixtures {

class ScratchFolder {
public:
    ScratchFolder() {
        static std::atomic<unsigned> made{0};
        std::wstring temporary(MAX_PATH + 1, L'\0');
        temporary.resize(::GetTempPathW(MAX_PATH + 1, temporary.data()));
        // Wine hands out the process ids of ended processes again, and a test
        // that was killed leaves its folder: a name in use is passed over.
        while (true) {
            path_ = std::filesystem::path(temporary) /
                    (L"larkspur-prüfung-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                     std::to_wstring(made++));
            if (::CreateDirectoryW(path_.c_str(), nullptr)) return;
            if (::GetLastError() != ERROR_ALREADY_EXISTS)
                throw std::runtime_error("cannot make a scratch folder");
        }
    }
    ~ScratchFolder() { (void)platform::remove_tree(path_); }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A folder below `base` whose path is far beyond MAX_PATH, named with
// letters from several scripts; not made.
inline std::filesystem::path long_folder_below(const std::filesystem::path& base) {
    auto path = base;
    for (int i = 0; i < 20; ++i)
        path /= std::filesystem::path(u8"Spielstände-Ærø-日本語-").native() + std::to_wstring(i);
    return path;
}

// The whole content of a file, or the system's text in parentheses when it
// cannot be read; any path the platform layer takes.
inline std::string read_whole(const std::filesystem::path& path) {
    auto stream = platform::open_for_reading(path);
    if (!stream) return "(" + stream.error() + ")";
    std::string content;
    char chunk[4096];
    while (const auto got = std::fread(chunk, 1, sizeof chunk, *stream))
        content.append(chunk, got);
    std::fclose(*stream);
    return content;
}

}  // namespace larkspur::fixtures
