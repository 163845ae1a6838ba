#include "support/files.hpp"

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace larkspur::fixtures {

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<std::string> tree_differences(const std::filesystem::path& folder,
                                          const FileTree& expected) {
    namespace fs = std::filesystem;
    std::vector<std::string> differences;
    FileTree missing = expected;
    std::error_code error;
    fs::recursive_directory_iterator entry(folder, error), end;
    if (error) return {folder.string() + ": " + error.message()};
    for (; !error && entry != end; entry.increment(error)) {
        const std::string name = fs::relative(entry->path(), folder).generic_string();
        std::error_code unreadable;
        const auto kind = entry->symlink_status(unreadable).type();
        if (kind == fs::file_type::directory) continue;
        const auto wanted = missing.find(name);
        if (wanted == missing.end()) {
            differences.push_back(name + ": not expected");
            continue;
        }
        if (kind != fs::file_type::regular) {
            differences.push_back(name + ": not a regular file");
        } else if (const std::string bytes = read_file(entry->path()); bytes != wanted->second) {
            differences.push_back(name + (bytes.size() == wanted->second.size()
                                              ? ": other bytes of the same size"
                                              : ": " + std::to_string(bytes.size()) +
                                                    " bytes instead of " +
                                                    std::to_string(wanted->second.size())));
        }
        missing.erase(wanted);
    }
    if (error) differences.push_back(folder.string() + ": " + error.message());
    for (const auto& [name, bytes] : missing)
        differences.push_back(name + ": missing");
    return differences;
}

std::string noise(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes)
        byte = static_cast<char>(random());
    return bytes;
}

}  // namespace larkspur::fixtures
