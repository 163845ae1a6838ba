#pragma once

// An archive unpacked the way an install unpacks it while it downloads: its
// bytes reach a partial file piece by piece, as a download writes them,
// while the stream's extraction follows on a thread of its own; then the
// partial file becomes the archive and the extraction ends from it. A
// download cut short at chosen offsets is resumed from the kept bytes, as
// the next Play does.

#include <algorithm>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "game/channel.hpp"
#include "game/extract.hpp"
#include "game/extract/growing_file.hpp"
#include "game/extract/stream.hpp"
#include "platform/file.hpp"

namespace larkspur::fixtures {

struct StreamedRun {
    std::expected<void, game::UnpackFailure> result;
    // The entries the last attempt's stream unpacked before the download ended.
    std::size_t streamed_entries = 0;
    // Whether what the stream unpacked was kept (not emptied and unpacked
    // again from the whole file).
    bool stream_kept = false;
};

struct StreamedOptions {
    // The downloads end at these offsets (ascending), each followed by a
    // fresh attempt that resumes from what was kept.
    std::vector<std::uint64_t> cuts{};
    // The last download ends only once the stream has taken every local
    // entry (it stops at what follows them), so that the whole stream is
    // unpacked as it came; otherwise it ends with the last byte, as a fast
    // download does.
    bool wait_for_stream = true;
    std::size_t piece = 64 * 1024;
};

inline StreamedRun extract_streamed(const std::filesystem::path& source,
                                    const std::filesystem::path& work,
                                    const std::filesystem::path& target, game::Channel& progress,
                                    const StreamedOptions& options = {}) {
    namespace fs = std::filesystem;
    const fs::path partial = work / "release.zip.partial";
    const fs::path archive = work / "release.zip";
    fs::remove(partial);
    fs::remove(archive);
    std::ifstream input(source, std::ios::binary);
    const std::uint64_t total = fs::file_size(source);
    std::vector<char> buffer(options.piece);

    std::uint64_t written = 0;
    game::extraction::Streamed streamed;
    std::vector<std::uint64_t> ends = options.cuts;
    ends.push_back(total);
    for (const std::uint64_t end : ends) {
        const bool last = end == total;
        game::extraction::GrowingFile growing;
        std::jthread follower(
            [&] { streamed = game::extraction::extract_stream(partial, growing, target, {}); });
        std::ofstream output(partial, std::ios::binary | std::ios::app);
        if (!output) throw std::runtime_error("cannot write " + partial.string());
        growing.expect(total);
        growing.grew(written);
        while (written < end) {
            const auto size =
                static_cast<std::streamsize>(std::min<std::uint64_t>(buffer.size(), end - written));
            input.read(buffer.data(), size);
            output.write(buffer.data(), size);
            output.flush();
            written += static_cast<std::uint64_t>(size);
            growing.grew(written);
        }
        output.close();
        if (last && options.wait_for_stream) follower.join();
        growing.end();
        follower = {};
        if (!last) {
            // A download that fails takes what the stream unpacked with it.
            static_cast<void>(platform::remove_tree(target, {}));
        }
    }
    fs::rename(partial, archive);
    // A file the archive does not have tells whether the target was emptied.
    const fs::path marker = target / "stream-marker.test";
    const bool marked = fs::is_directory(target) && std::ofstream(marker).good();
    StreamedRun run{game::extract_release(archive, target, progress, {}, streamed),
                    streamed.entries.size(), marked && fs::exists(marker)};
    fs::remove(marker);
    return run;
}

}  // namespace larkspur::fixtures
