/*
 * Replaces, renames and reads whole files, handing the system's error text back from the first
 * step that fails. A replacement is written, flushed and closed under its temporary name before
 * rename_durably puts it in place, so the final name never points at data that was not flushed.
 * The rename is then made durable by flushing the folders it touched.
 */
#include "platform/durable.hpp"

#include <span>
#include <system_error>
#include <utility>

#include "platform/file.hpp"
#include "platform/rename.hpp"

namespace larkspur::platform {

std::expected<void, std::string> replace_file_durably(const std::filesystem::path& path,
                                                      const std::filesystem::path& temporary,
                                                      std::string_view content) {
    auto file = OutputFile::open(temporary, OutputFile::Mode::truncate);
    if (!file) return std::unexpected(std::move(file.error()));
    if (auto written = file->write(std::as_bytes(std::span(content))); !written) return written;
    if (auto flushed = file->flush(); !flushed) return flushed;
    // Closing is checked too: a full disk often shows no earlier.
    if (auto closed = file->close(); !closed) return closed;
    return rename_durably(temporary, path);
}

std::expected<void, std::string> rename_durably(const std::filesystem::path& from,
                                                const std::filesystem::path& to) {
    if (auto renamed = rename_replacing(from, to); !renamed) return renamed;
    const auto folder = to.parent_path();
    if (auto flushed = flush_folder(folder); !flushed) return flushed;
    // A move between folders changes both; the destination goes first, so the new name is forced
    // to disk before the old one's removal.
    if (from.parent_path() != folder) return flush_folder(from.parent_path());
    return {};
}

std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path,
                                                        std::uint64_t limit) {
    auto file = InputFile::open(path);
    if (!file) return std::unexpected(std::move(file.error()));
    // Tested before the buffer is allocated, so `limit` also bounds the memory used.
    if (file->size() > limit)
        return std::unexpected(std::make_error_code(std::errc::file_too_large).message());
    std::string content(file->size(), '\0');
    std::size_t done = 0;
    // Up to the size it had when it was opened; a file that grows meanwhile
    // is read as it was.
    while (done < content.size()) {
        auto got = file->read(
            {reinterpret_cast<unsigned char*>(content.data()) + done, content.size() - done});
        if (!got) return std::unexpected(std::move(got.error()));
        // A read may return less than asked, hence the loop; 0 means the file ended early.
        if (*got == 0) break;
        done += *got;
    }
    // Drops the unfilled zeros: a file of 100 bytes cut to 60 while being read gives 60.
    content.resize(done);
    return content;
}

}  // namespace larkspur::platform
