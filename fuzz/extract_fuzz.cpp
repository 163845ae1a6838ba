// Arbitrary bytes as a release archive: unpacking must never crash, never
// write outside its target folder, and end with success or an error text.
// The seeds include hostile shapes (very deep names, entries that inflate past
// the sizes they declare), made with tests/support/crafted_zip.cpp.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "game/extract.hpp"

namespace {

namespace fs = std::filesystem;

class SilentChannel : public larkspur::game::Channel {
public:
    void send_json(std::string) override {}
};

// A private folder for the run, made once.
const fs::path& work_folder() {
    static const fs::path folder = [] {
        std::string pattern = (fs::temp_directory_path() / "larkspur-extract-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        return fs::path(pattern);
    }();
    return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path& folder = work_folder();
    const auto archive = folder / "release.zip";
    const auto target = folder / "game.new";
    {
        std::ofstream out(archive, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    SilentChannel progress;
    static_cast<void>(larkspur::game::extract_release(archive, target, progress));
    for (const auto& entry : fs::directory_iterator(folder)) {
        const auto name = entry.path().filename();
        if (name != "release.zip" && name != "game.new") __builtin_trap();
    }
    std::error_code ignored;
    fs::remove_all(target, ignored);
    return 0;
}
