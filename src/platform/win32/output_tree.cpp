#include "platform/output_tree.hpp"

#include <utility>
#include <vector>

#include "platform/win32/wide.hpp"

namespace larkspur::platform {
namespace {

using win32::handle_of;
using win32::NO_HANDLE;

// The longest path Windows takes, in UTF-16 units, with room for a name.
constexpr std::size_t LONGEST_PATH = 32'000;

}  // namespace

std::string same_file_key(std::string_view relative) {
    std::wstring wide = win32::widen(relative);
    // NTFS compares names by their upper case, letter by letter.
    if (!wide.empty()) ::CharUpperBuffW(wide.data(), static_cast<DWORD>(wide.size()));
    return win32::narrow(wide);
}

TreeFile::TreeFile(TreeFile&& other) noexcept : handle_(std::exchange(other.handle_, NO_HANDLE)) {}

TreeFile& TreeFile::operator=(TreeFile&& other) noexcept {
    if (this != &other) {
        if (handle_ != NO_HANDLE) ::CloseHandle(handle_of(handle_));
        handle_ = std::exchange(other.handle_, NO_HANDLE);
    }
    return *this;
}

TreeFile::~TreeFile() {
    if (handle_ != NO_HANDLE) ::CloseHandle(handle_of(handle_));
}

std::expected<void, std::string> TreeFile::write(std::span<const unsigned char> bytes) {
    return win32::write_all(handle_of(handle_), bytes.data(), bytes.size());
}

std::expected<void, std::string> TreeFile::start_over() {
    if (!::SetFilePointerEx(handle_of(handle_), LARGE_INTEGER{}, nullptr, FILE_BEGIN) ||
        !::SetEndOfFile(handle_of(handle_)))
        return std::unexpected(win32::last_error_text());
    return {};
}

std::expected<void, std::string> TreeFile::close() {
    if (!::CloseHandle(handle_of(std::exchange(handle_, NO_HANDLE))))
        return std::unexpected(win32::last_error_text());
    return {};
}

std::expected<void, std::string> TreeFile::finish() {
    if (!::FlushFileBuffers(handle_of(handle_))) {
        const std::string failure = win32::last_error_text();
        static_cast<void>(close());
        return std::unexpected(failure);
    }
    return close();
}

// Folders are named by their whole path in the long form, which has no
// length limit; the last one entered is kept.
struct OutputTree::State {
    std::wstring root;
    std::string folder;
    std::wstring folder_path;
};

OutputTree::OutputTree(std::unique_ptr<State> state) : state_(std::move(state)) {}
OutputTree::OutputTree(OutputTree&& other) noexcept = default;
OutputTree& OutputTree::operator=(OutputTree&& other) noexcept = default;
OutputTree::~OutputTree() = default;

std::expected<OutputTree, std::string> OutputTree::open(const std::filesystem::path& root) {
    auto state = std::make_unique<State>();
    state->root = win32::long_path(root);
    const DWORD attributes = ::GetFileAttributesW(state->root.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return std::unexpected(win32::last_error_text());
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return std::unexpected(win32::system_text(ERROR_DIRECTORY));
    state->folder_path = state->root;
    return OutputTree(std::move(state));
}

std::expected<void, std::string> OutputTree::check_length(std::string_view relative) const {
    if (state_->root.size() + 1 + win32::widen(relative).size() > LONGEST_PATH)
        return std::unexpected(win32::system_text(ERROR_FILENAME_EXCED_RANGE));
    return {};
}

std::expected<void, std::string> OutputTree::enter(std::string_view folder) {
    while (folder.ends_with('/'))
        folder.remove_suffix(1);
    if (folder == state_->folder) return {};

    // "." and ".." are resolved here: the long form of a path takes every
    // component as a name. The entry-name rule keeps ".." inside the tree.
    std::vector<std::wstring> components;
    for (std::size_t start = 0; start <= folder.size();) {
        const auto end = std::min(folder.find('/', start), folder.size());
        const auto component = folder.substr(start, end - start);
        start = end + 1;
        if (component.empty() || component == ".") continue;
        if (component == "..") {
            if (!components.empty()) components.pop_back();
            continue;
        }
        components.push_back(win32::widen(component));
    }
    std::wstring path = state_->root;
    for (const auto& component : components) {
        path += L'\\';
        path += component;
        if (::CreateDirectoryW(path.c_str(), nullptr)) continue;
        const DWORD error = ::GetLastError();
        const DWORD attributes = ::GetFileAttributesW(path.c_str());
        const bool folder_there =
            attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        // Something that is not a folder under this name: what Windows said.
        if (error != ERROR_ALREADY_EXISTS || !folder_there)
            return std::unexpected(win32::system_text(error));
    }
    state_->folder.assign(folder);
    state_->folder_path = std::move(path);
    return {};
}

std::expected<TreeFile, std::string> OutputTree::create(std::string_view name, bool) {
    const std::wstring path = state_->folder_path + L"\\" + win32::widen(name);
    // Every file of the tree is its own: emptying one changes no other.
    const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                      CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::unexpected(win32::last_error_text());
    return TreeFile(reinterpret_cast<std::intptr_t>(file));
}

// Block cloning (FSCTL_DUPLICATE_EXTENTS_TO_FILE) is for ReFS volumes only,
// where games are rarely installed: files are copied.
bool OutputTree::clone(std::string_view, const InputFile&, bool) {
    return false;
}

bool OutputTree::clones(const InputFile&) {
    return false;
}

std::expected<void, std::string> OutputTree::make_executable(std::string_view) {
    return {};
}

}  // namespace larkspur::platform
