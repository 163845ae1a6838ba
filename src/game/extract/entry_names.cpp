#include "game/extract/entry_names.hpp"

#include <algorithm>
#include <vector>

#include "game/extract.hpp"
#include "platform/output_tree.hpp"

namespace larkspur::game::extraction {
namespace {

// Unix modes sit in the upper half of the external attributes of entries made on Unix.
constexpr unsigned UNIX_MODE_SHIFT = 16;
constexpr std::uint32_t UNIX_FILE_TYPE_MASK = 0xF000;
constexpr std::uint32_t UNIX_SYMLINK_TYPE = 0xA000;
constexpr std::uint32_t UNIX_ANY_EXECUTE = 0111;

}  // namespace

std::expected<std::string_view, std::string> EntryNames::name_and_path(std::uint64_t index) {
    const char* raw_name = zip_get_name(archive_, index, ZIP_FL_ENC_RAW);
    if (raw_name == nullptr) return std::unexpected(zip_strerror(archive_));
    const std::string_view name = stored_name(index, raw_name);
    if (!is_safe_entry_name(name)) {
        return std::unexpected(std::string(UNSAFE_PATH_MESSAGE) + std::string(name));
    }
    path_.assign(platform::FILE_NAMES_ARE_TEXT ? name_as_text(index, name) : std::string(name));
    std::ranges::replace(path_, '\\', '/');
    return name;
}

std::optional<std::optional<std::uint32_t>> EntryNames::mode(std::uint64_t index) const {
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive_, index, 0, &opsys, &attributes) != 0) {
        return std::nullopt;
    }
    // Unix permissions and file type, for entries made on Unix only.
    if (opsys != ZIP_OPSYS_UNIX || attributes == 0) return std::optional<std::uint32_t>();
    return std::optional<std::uint32_t>(attributes >> UNIX_MODE_SHIFT);
}

bool EntryNames::is_symbolic_link(std::optional<std::uint32_t> mode) {
    return mode && (*mode & UNIX_FILE_TYPE_MASK) == UNIX_SYMLINK_TYPE;
}

bool EntryNames::is_executable(std::optional<std::uint32_t> mode) {
    return mode && (*mode & UNIX_ANY_EXECUTE) != 0;
}

std::string_view EntryNames::stored_name(std::uint64_t index, const char* libzip_name) const {
    const std::string_view name(libzip_name);
    if (name.find(' ') == std::string_view::npos || names_with_nul_ == nullptr) return name;
    const auto found = names_with_nul_->find(index);
    if (found == names_with_nul_->end()) return name;
    // Only a name that libzip reports as the same bytes with spaces for
    // NULs is the one read here.
    std::string as_libzip_reports = found->second;
    std::ranges::replace(as_libzip_reports, '\0', ' ');
    return as_libzip_reports == name ? std::string_view(found->second) : name;
}

// Where file names are text, a stored name that is not UTF-8 is read as
// libzip reads such names (code page 437); the name rule has judged the
// stored bytes already.
std::string EntryNames::name_as_text(std::uint64_t index, std::string_view stored) const {
    const char* guessed = zip_get_name(archive_, index, ZIP_FL_ENC_GUESS);
    return guessed != nullptr ? std::string(guessed) : std::string(stored);
}

std::string normal_path(std::string_view path) {
    std::vector<std::string_view> components;
    for (std::size_t start = 0; start <= path.size();) {
        const auto end = std::min(path.find('/', start), path.size());
        const auto component = path.substr(start, end - start);
        start = end + 1;
        if (component.empty() || component == ".") continue;
        if (component == "..") {
            if (!components.empty()) components.pop_back();
            continue;
        }
        components.push_back(component);
    }
    std::string normal;
    for (const auto component : components) {
        if (!normal.empty()) normal += '/';
        normal += component;
    }
    return normal;
}

}  // namespace larkspur::game::extraction
