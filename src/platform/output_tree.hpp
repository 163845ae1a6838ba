#pragma once

// A tree of folders and files written below one root folder, the way an
// extraction writes it: folders made as files need them, files created,
// written piece by piece, emptied to start over, and closed, or cloned from
// another file. Names are
// '/'-separated and relative to the root: bytes on Linux, UTF-8 text on
// Windows (where the system names files in UTF-16). Every failure carries the
// system's text.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/file.hpp"

namespace larkspur::platform {

// Whether file names are text to the system (Windows) rather than bytes.
#if defined(_WIN32)
inline constexpr bool FILE_NAMES_ARE_TEXT = true;
#else
inline constexpr bool FILE_NAMES_ARE_TEXT = false;
#endif

// The form of a relative path that every name of the same file has: the
// path itself, or, on Windows, whose file names ignore case, its upper case.
std::string same_file_key(std::string_view relative);

// A file of the tree being written; closed (ignoring the outcome) when dropped.
class TreeFile {
public:
    TreeFile(TreeFile&& other) noexcept;
    TreeFile& operator=(TreeFile&& other) noexcept;
    TreeFile(const TreeFile&) = delete;
    TreeFile& operator=(const TreeFile&) = delete;
    ~TreeFile();

    std::expected<void, std::string> write(std::span<const unsigned char> bytes);
    // Empties the file and writes from its start again.
    std::expected<void, std::string> start_over();
    // A failure that shows only on closing (data that never arrived) too.
    std::expected<void, std::string> close();
    // Closes the file once its data is on its way to the disk: the kernel is
    // asked to start writing it back (Linux), or it is flushed (Windows), so
    // that forcing the tree to stable storage later finds little left to do.
    std::expected<void, std::string> finish();

private:
    friend class OutputTree;
    explicit TreeFile(std::intptr_t handle) : handle_(handle) {}

    std::intptr_t handle_;  // a descriptor, or a Windows HANDLE
};

class OutputTree {
public:
    // The tree below `root`, an existing folder.
    static std::expected<OutputTree, std::string> open(const std::filesystem::path& root);

    OutputTree(OutputTree&& other) noexcept;
    OutputTree& operator=(OutputTree&& other) noexcept;
    ~OutputTree();

    // Whether the system can name `relative` below the root whole; when it
    // cannot, its text ("File name too long"), before anything is made.
    std::expected<void, std::string> check_length(std::string_view relative) const;

    // Makes `folder` (empty for the root) and every missing folder on the
    // way, and makes it the folder that create() writes in. Where something
    // that is not a folder stands in the way, the text of the system's
    // refusal to make the folder. Only this one folder is remembered: the
    // memory used does not grow with the tree, and a deep folder costs one
    // step per component.
    std::expected<void, std::string> enter(std::string_view folder);

    // Creates the file `name` in the folder last entered, replacing a file of
    // that name (with a new one, whose mode is only the one asked for);
    // executable where the system has such a mode.
    std::expected<TreeFile, std::string> create(std::string_view name, bool executable);

    // Makes `name` in the folder last entered a clone of `source`, replacing
    // a file of that name: a file of its own, with the permissions create()
    // gives it, that shares the source's blocks until either is written (a
    // reflink), so that nothing written to one ever shows in the other.
    // False where the file system makes no clones (on Windows, never): the
    // caller copies the file instead. A source written while it is cloned
    // may leave a clone of neither state; the caller judges by its identity.
    bool clone(std::string_view name, const InputFile& source, bool executable);

    // Whether clone() makes clones of files like `sample` (on the same file
    // system) below the root: it clones `sample` once into a file that is
    // never named. Once false, clone() does not try again.
    bool clones(const InputFile& sample);

    // Gives the file `relative` below the root ('/'-separated, no "." or
    // "..") the permissions create() gives an executable file; nothing to do
    // where the system has no such mode.
    std::expected<void, std::string> make_executable(std::string_view relative);

private:
    struct State;
    explicit OutputTree(std::unique_ptr<State> state);

    std::unique_ptr<State> state_;
};

}  // namespace larkspur::platform
