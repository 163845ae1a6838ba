/*
 * Builds `game.new` by fetching only the needed parts of a release archive with range requests.
 * The central directory comes first, from the host or from an earlier run; the plan then picks the
 * ranges to fetch, the pieces file receives them, and the unpacker reads them back through an
 * ArchiveView. The journal lists the ranges in the order their bytes lie in the pieces file, so
 * that file's length alone tells how far the fetching got. A repair takes the same path with a
 * list of damaged files in place of the comparison with the installed game.
 */
#include "game/patch/patch.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "game/disk_space.hpp"
#include "game/extract/unpack.hpp"
#include "game/install/archive_fetch.hpp"
#include "game/install/download_meter.hpp"
#include "game/patch/archive_view.hpp"
#include "game/patch/plan.hpp"
#include "game/patch/range_requests.hpp"
#include "game/patch/unchanged_files.hpp"
#include "game/staging.hpp"
#include "game/zip/central_directory.hpp"
#include "platform/durable.hpp"
#include "platform/file.hpp"
#include "platform/rename.hpp"
#include "platform/shutdown.hpp"

namespace larkspur::game {
namespace {

namespace fs = std::filesystem;
using patch::ByteRange;
using patch::ContentRange;
using patch::Journal;

using patch::Answer;
using patch::Consumer;
using patch::fail;
using patch::fall_back;

std::string range_header(const ByteRange& range) {
    return game::range_header(range.start, range.end);
}

std::string size_text(std::uint64_t bytes) {
    return std::to_string(bytes) + " bytes";
}

// Written beside the journal and renamed over it, durably: a journal is
// whole or absent, never half written, also after a power cut.
std::expected<void, std::string> write_journal(const fs::path& path, const Journal& journal) {
    return platform::replace_file_durably(path, path.string() + ".tmp", patch::to_json(journal));
}

// One patch, from the central directory to a built `game.new`.
class Patch {
public:
    // `staging_` is given the member `stop_`, since the parameter has been moved from by then.
    // Members are initialised in the order they are declared, which is why `stop_` stands before
    // `staging_` and `journal_` before `requests_`.
    Patch(const net::Client& client, const ReleaseFiles& files, const GameFolders& folders,
          Channel& progress, std::stop_token stop, const WholeArchiveSinks& whole_archive,
          PatchReport& report, const ReleaseManifest* manifest,
          const std::vector<std::string>* damaged = nullptr)
        : patch_files_(PatchFiles::of(files)),
          folders_(folders),
          progress_(progress),
          stop_(std::move(stop)),
          report_(report),
          manifest_(manifest),
          damaged_(damaged),
          staging_(folders.game_new, stop_),
          requests_(
              client, files.url, journal_, whole_archive,
              [this] { remove_patch_files(patch_files_); }, report) {}

    // The steps build on each other: `plan` needs the directory in the pieces file, `fetch_ranges`
    // the journal that `plan` extended, and `build` the pieces it fetched. Either fetching step
    // can end the patch early with the whole archive as the host's answer; then nothing is built
    // here.
    std::expected<Patched, PatchFailure> run() {
        if (!resume()) {
            remove_patch_files(patch_files_);
            auto fetched = fetch_directory();
            if (!fetched) return std::unexpected(std::move(fetched.error()));
            if (*fetched == Answer::whole_archive) return Patched::archive_downloaded;
        }
        auto planned = plan();
        if (!planned) return std::unexpected(std::move(planned.error()));
        auto fetched = fetch_ranges();
        if (!fetched) return std::unexpected(std::move(fetched.error()));
        if (*fetched == Answer::whole_archive) return Patched::archive_downloaded;
        if (auto built = build(); !built) return std::unexpected(std::move(built.error()));
        return Patched::built;
    }

private:
    std::expected<patch::RangeAnswer, PatchFailure> get(const std::string& range,
                                                        std::optional<ByteRange> expected,
                                                        const Consumer& consume) {
        return requests_.get(range, expected, consume);
    }

    // The journal and the pieces of an earlier run, when they hold at least
    // the central directory.
    bool resume() {
        const auto text = platform::read_whole_file(patch_files_.journal, PATCH_DIRECTORY_LIMIT);
        if (!text) return false;
        journal_ = patch::parse_journal(*text);
        std::error_code error;
        const auto size = fs::file_size(patch_files_.pieces, error);
        // The pieces file must hold the whole directory and no more than the journal accounts for.
        // With a directory of 100 bytes and ranges of 130, sizes from 100 to 230 are resumed; 99
        // or 231 means the two files do not belong together, and the patch starts afresh.
        if (!journal_ || error || size < journal_->directory.size() ||
            size > journal_->pieces_size() || journal_->directory.size() > PATCH_DIRECTORY_LIMIT)
            return false;
        pieces_size_ = size;
        return true;
    }

    // A fresh start: the end of the archive into memory, the journal, and
    // the central directory into the pieces file.
    std::expected<Answer, PatchFailure> fetch_directory() {
        std::string tail;
        const Consumer into_tail =
            [&tail](std::span<const std::byte> piece) -> std::expected<void, std::string> {
            // Caps what is held in memory, whatever length the host really sends.
            if (tail.size() + piece.size() > PATCH_TAIL_SIZE)
                return std::unexpected("the host sent more than the range asked for");
            tail.append(reinterpret_cast<const char*>(piece.data()), piece.size());
            return {};
        };
        // No expected range is given, because where the suffix begins depends on the archive's
        // size, which only the answer's Content-Range tells.
        auto answer = get("bytes=-" + std::to_string(PATCH_TAIL_SIZE), std::nullopt, into_tail);
        if (!answer) return std::unexpected(std::move(answer.error()));
        if (answer->answer == Answer::whole_archive) return Answer::whole_archive;
        if (answer->answer == Answer::not_satisfiable) {
            // A host that refuses suffix ranges: the same bytes, asked for
            // from their start once the archive's size is known.
            auto size = archive_size_from(answer->head);
            if (!size) return std::unexpected(std::move(size.error()));
            if (*size == 0) return fall_back("the archive on the host is empty");
            // An archive shorter than PATCH_TAIL_SIZE is asked for from byte 0; the `min` keeps
            // the subtraction from wrapping round.
            const ByteRange end{*size - std::min(*size, PATCH_TAIL_SIZE), *size};
            answer = get(range_header(end), end, into_tail);
            if (!answer) return std::unexpected(std::move(answer.error()));
            if (answer->answer != Answer::part) {
                if (answer->answer == Answer::whole_archive) return Answer::whole_archive;
                return fall_back("the host refused the range of the archive's end");
            }
        }
        const auto range = patch::parse_content_range(*answer->head.content_range);
        const std::uint64_t archive_size = range->total;
        const std::uint64_t tail_start = range->part->start;
        const auto validator = validator_of(answer->head);
        if (!validator) {
            return fall_back("the host names no ETag or Last-Modified date for the archive");
        }

        // Serves the search for the directory from memory, at archive offsets. With 200 bytes held
        // from offset 1000, a read of 50 at 1150 succeeds and one of 51 gets nothing. Each
        // subtraction follows the check that keeps it from wrapping.
        const zip::ReadAt read_tail = [&](std::uint64_t offset,
                                          std::uint64_t size) -> std::optional<std::string> {
            if (offset < tail_start || offset - tail_start > tail.size() ||
                size > tail.size() - (offset - tail_start))
                return std::nullopt;
            return tail.substr(offset - tail_start, size);
        };
        const auto location =
            zip::locate_directory(read_tail, archive_size, [](const auto&) { return true; });
        if (!location) {
            return fall_back("no end of central directory record in the archive's last " +
                             size_text(tail.size()));
        }
        // The first stretch runs from here to the archive's end and includes the whole tail. For
        // an archive of 10000 bytes with the tail from 9000, a directory at 8500 gives 8500 to
        // 10000 and one more request for 8500 to 9000; a directory at 9600 gives 9000 to 10000 and
        // no further request.
        const std::uint64_t directory_start = std::min(location->offset, tail_start);
        if (archive_size - directory_start > PATCH_DIRECTORY_LIMIT) {
            return fall_back("the central directory takes more than " +
                             size_text(PATCH_DIRECTORY_LIMIT));
        }
        // The journal goes to disk before the pieces. A run that stops in between leaves a pieces
        // file that is absent or shorter than the directory, which `resume` turns down.
        journal_ = Journal{archive_size, *validator, {directory_start, archive_size}, {}};
        if (auto written = write_journal(patch_files_.journal, *journal_); !written)
            return fail(PlayError::download(std::move(written.error())));

        auto pieces = open_pieces(platform::OutputFile::Mode::truncate);
        if (!pieces) return std::unexpected(std::move(pieces.error()));
        // The part before the tail is written first, so that the pieces file begins with this
        // stretch in the archive's own order.
        if (directory_start < tail_start) {
            const ByteRange before{directory_start, tail_start};
            auto got = get(range_header(before), before,
                           [&](std::span<const std::byte> piece) { return pieces->write(piece); });
            if (!got) return std::unexpected(std::move(got.error()));
            if (got->answer != Answer::part) {
                if (got->answer == Answer::whole_archive) return Answer::whole_archive;
                return fall_back("the host refused the range of the central directory");
            }
        }
        if (auto written = pieces->write(std::as_bytes(std::span(tail))); !written)
            return fail(PlayError::download(std::move(written.error())));
        if (auto closed = close_pieces(*pieces); !closed) return closed;
        pieces_size_ = journal_->directory.size();
        return Answer::part;
    }

    // The archive's size from a refused suffix range: its Content-Range
    // "bytes */size" where the host sends one, else the answer to a range of
    // the first byte.
    std::expected<std::uint64_t, PatchFailure> archive_size_from(const net::ResponseHead& head) {
        if (const auto range = patch::parse_content_range(head.content_range.value_or("")))
            return range->total;
        const ByteRange first{0, 1};
        // The byte itself is dropped; only the total in the answer's Content-Range is wanted.
        auto answer = get(range_header(first), first, [](std::span<const std::byte>) {
            return std::expected<void, std::string>{};
        });
        if (!answer) return std::unexpected(std::move(answer.error()));
        if (answer->answer != Answer::part)
            return fall_back("the host serves no range of the archive");
        return patch::parse_content_range(*answer->head.content_range)->total;
    }

    // The pieces reach the disk before the patch goes on from them: after a
    // power cut the journal and the pieces file's size tell what is there.
    static std::expected<Answer, PatchFailure> close_pieces(platform::OutputFile& pieces) {
        if (auto flushed = pieces.flush(); !flushed)
            return fail(PlayError::download(std::move(flushed.error())));
        if (auto closed = pieces.close(); !closed)
            return fail(PlayError::download(std::move(closed.error())));
        return Answer::part;
    }

    std::expected<platform::OutputFile, PatchFailure> open_pieces(platform::OutputFile::Mode mode) {
        auto pieces = platform::OutputFile::open(patch_files_.pieces, mode);
        if (!pieces) return fail(PlayError::download(std::move(pieces.error())));
        return std::move(*pieces);
    }

    // The archive as the pieces file holds it now, libzip on it.
    std::expected<void, PatchFailure> open_view() {
        // Each of the three is built on the ones below it, so they are released from the top down.
        // The new view is then put in its place before libzip opens on it, since libzip keeps its
        // address. This runs twice, in `plan` and in `build`, because the stretches depend on how
        // much the pieces file holds.
        source_.reset();
        zip_.reset();
        view_.reset();
        auto view = patch::ArchiveView::open(patch_files_.pieces, journal_->archive_size,
                                             patch::segments(*journal_, pieces_size_));
        if (!view) return fail(PlayError::download(std::move(view.error())));
        view_.emplace(std::move(*view));
        auto zip = view_->open_zip();
        if (!zip) return fall_back("the archive cannot be read: " + zip.error());
        zip_ = std::move(*zip);
        source_.emplace(extraction::ArchiveSource::of(*view_, zip_.get()));
        return {};
    }

    // Which entries come from `game`, and which ranges of the archive are
    // still to be fetched for the others; the journal gets those ranges.
    std::expected<void, PatchFailure> plan() {
        if (auto opened = open_view(); !opened) return opened;
        if (!source_->directory) return fall_back("the central directory cannot be read");
        const auto& directory = *source_->directory;
        // The directory's offset is passed to `entry_ranges` below as the limit of the entries, so
        // a header at or beyond it is turned away first.
        for (const auto offset : directory.local_headers) {
            if (offset >= directory.location.offset)
                return fall_back("an entry of the archive lies after its central directory");
        }

        auto entries = extraction::file_entries(zip_.get(), *source_);
        if (manifest_ != nullptr) {
            // Empty entries stay in the list: an entry's index is what links it to its local
            // header and to the files left unfetched. The manifest's hashes are filled in before
            // the installed files are compared.
            for (auto& entry : entries) {
                const ManifestFile* listed = entry ? manifest_->find(entry->path) : nullptr;
                if (listed != nullptr) entry->sha256 = listed->sha256;
            }
        }
        if (damaged_ != nullptr) {
            leave_out_all_but_damaged(entries);
        } else {
            const auto started = std::chrono::steady_clock::now();
            unchanged_ = patch::find_unchanged_files(folders_.game, entries, stop_);
            report_.hashing += std::chrono::steady_clock::now() - started;
            report_.hashed_bytes += unchanged_.bytes_read;
            if (report_.after_hashing) report_.after_hashing();
        }
        // The comparison was given the stop token too, so after a stop its result may be
        // incomplete, and no ranges are planned from it.
        if (stop_.stop_requested())
            return fail(PlayError::download(std::string(platform::SHUTTING_DOWN_TEXT)));

        const auto needed = [this](std::size_t index) {
            return !unchanged_.files.files.contains(index);
        };
        const auto wanted = patch::coalesce(
            patch::entry_ranges(directory.local_headers, needed, directory.location.offset));
        std::vector<ByteRange> have = journal_->ranges;
        have.push_back(journal_->directory);
        const auto missing = patch::not_covered(wanted, have);
        // New ranges go at the end, because the pieces file already holds the earlier ones in this
        // order. With a directory of 100 bytes and a held range 0 to 100, a newly wanted 300 to
        // 400 is appended and belongs at place 200 of the pieces file. Ranges from an earlier run
        // stay, and are fetched to their end even if no entry wants them now.
        journal_->ranges.insert(journal_->ranges.end(), missing.begin(), missing.end());
        // The central directory is fetched either way (and holds the whole
        // of a small archive): what counts is what the entries add to it.
        const std::uint64_t entry_bytes = journal_->pieces_size() - journal_->directory.size();
        // For an archive of 1000 bytes, entries of 500 bytes are still patched and 501 are not.
        // The check comes before the journal is written, so a plan given up here leaves the
        // journal on disk as it was.
        if (entry_bytes > journal_->archive_size / 2) {
            return fall_back("the changed entries take " + size_text(entry_bytes) +
                             " of the archive's " + size_text(journal_->archive_size));
        }
        // The new ranges must be in the journal on disk before any of their bytes arrive: `resume`
        // rejects a pieces file longer than its journal allows.
        if (!missing.empty()) {
            if (auto written = write_journal(patch_files_.journal, *journal_); !written)
                return fail(PlayError::download(std::move(written.error())));
        }
        return {};
    }

    // A repair: every entry but the damaged files' is left out, unread.
    void leave_out_all_but_damaged(
        const std::vector<std::optional<extraction::FileEntry>>& entries) {
        const std::unordered_set<std::string> damaged(damaged_->begin(), damaged_->end());
        unchanged_.files.root = folders_.game;
        unchanged_.files.left_out = true;
        for (std::size_t index = 0; index < entries.size(); ++index) {
            const auto& entry = entries[index];
            // Entries without a file are listed as well, or `needed` would have their ranges
            // fetched. Paths must match exactly; a damaged path that the archive lacks matches
            // nothing and adds no request.
            if (!entry || !damaged.contains(entry->path))
                unchanged_.files.files.emplace(
                    index, extraction::ReusedFile{entry ? entry->path : std::string(), {}});
        }
    }

    // Every range of the journal that the pieces file does not hold yet, in
    // the journal's order, each resumed where it stopped.
    std::expected<Answer, PatchFailure> fetch_ranges() {
        const std::uint64_t total = journal_->pieces_size();
        // With every range held there is no request, no check of the disk and no progress message.
        if (pieces_size_ == total) return Answer::part;
        if (auto fits = check_space(folders_.downloads, {.bytes = total - pieces_size_}); !fits)
            return fail(PlayError::download(std::move(fits.error().text)));
        auto pieces = open_pieces(platform::OutputFile::Mode::append);
        if (!pieces) return std::unexpected(std::move(pieces.error()));
        DownloadMeter meter(pieces_size_, total, MonotonicClock::now());
        const Consumer into_pieces =
            [&](std::span<const std::byte> piece) -> std::expected<void, std::string> {
            if (auto written = pieces->write(piece); !written) return written;
            // Counted only after the write succeeded, since `open_view` later takes this number as
            // what can be read from the file.
            pieces_size_ += piece.size();
            if (auto message = meter.add(piece.size(), MonotonicClock::now()))
                send(progress_, *message);
            return {};
        };

        std::uint64_t at = journal_->directory.size();
        for (const auto& range : journal_->ranges) {
            // `at` is where the range begins in the pieces file. With a directory of 100 bytes,
            // ranges 1000 to 1050 and 2000 to 2080, and 170 bytes held, the first range has 70
            // bytes from its start on and is skipped; the second begins at 150, has 20, and is
            // asked for from 2020. `at` moves on before the skip, so the next range is still
            // placed rightly.
            const std::uint64_t held = pieces_size_ > at ? pieces_size_ - at : 0;
            at += range.size();
            if (held >= range.size()) continue;
            const ByteRange rest{range.start + held, range.end};
            auto answer = get(range_header(rest), rest, into_pieces);
            if (!answer) return std::unexpected(std::move(answer.error()));
            if (answer->answer == Answer::whole_archive) return Answer::whole_archive;
            if (answer->answer == Answer::not_satisfiable)
                return fall_back("the host refused the range " + range_header(rest));
        }
        return close_pieces(*pieces);
    }

    // `game.new` from the fetched entries and the unchanged installed files.
    // The install forces it to stable storage with the rest of its work.
    std::expected<void, PatchFailure> build() {
        // The view from `plan` knows only the stretches held at that time, so it is opened again
        // over the ranges fetched since.
        if (auto opened = open_view(); !opened) return opened;
        const auto install_failure =
            [this](UnpackFailure failure) -> std::unexpected<PatchFailure> {
            staging_.discard();
            // A close, or a failure of the system (a disk too small, an I/O
            // error), is what the whole archive would meet as well.
            if (stop_.stop_requested() || failure.fault == UnpackFailure::Fault::system)
                return fail(PlayError::install(std::move(failure.text)));
            return fall_back(std::move(failure.text));
        };
        if (auto replaced = staging_.make_fresh(); !replaced)
            return install_failure({UnpackFailure::Fault::system, std::move(replaced.error())});
        if (auto unpacked =
                extraction::unpack_archive(zip_.get(), *source_, folders_.game_new, progress_,
                                           stop_, manifest_, unchanged_.files);
            !unpacked)
            return install_failure(std::move(unpacked.error()));
        // A stop that comes just as unpacking ends still counts: the finished folder is discarded
        // rather than reported as built.
        if (stop_.stop_requested())
            return install_failure(
                {UnpackFailure::Fault::system, std::string(platform::SHUTTING_DOWN_TEXT)});
        return {};
    }

    const PatchFiles patch_files_;
    const GameFolders& folders_;
    Channel& progress_;
    std::stop_token stop_;
    PatchReport& report_;
    const ReleaseManifest* manifest_;
    const std::vector<std::string>* damaged_;  // a repair's files; none for a patch
    const Staging staging_;

    std::optional<Journal> journal_;
    std::uint64_t pieces_size_ = 0;  // what the pieces file holds
    patch::UnchangedFiles unchanged_;
    // The view outlives the archive open on it.
    std::optional<patch::ArchiveView> view_;
    extraction::ArchiveHandle zip_;
    // Made from the view and the archive above; declared after them, it is destroyed before them.
    std::optional<extraction::ArchiveSource> source_;
    patch::RangeRequests requests_;  // names the archive by journal_
};

}  // namespace

// Both names extend the archive's own: `a.zip` gets `a.zip.patch` for the pieces and
// `a.zip.patch.json` for the journal.
PatchFiles PatchFiles::of(const ReleaseFiles& files) {
    return {files.archive.string() + ".patch", files.archive.string() + ".patch.json"};
}

// Needs an installed game with a readable version, and no partial download of the whole archive.
// `symlink_status` does not follow links, so even a dangling link at that path counts as a partial
// download.
bool may_patch(const GameFolders& folders, const ReleaseFiles& files) {
    std::error_code error;
    if (!fs::is_directory(folders.game, error) || !read_installed_version(folders)) return false;
    return !fs::exists(fs::symlink_status(files.partial, error));
}

std::expected<Patched, PatchFailure> patch_release(
    const net::Client& client, const ReleaseFiles& files, const GameFolders& folders,
    Channel& progress, std::stop_token stop, const WholeArchiveSinks& whole_archive,
    PatchReport* report, const ReleaseManifest* manifest) {
    PatchReport unused;
    // The Patch keeps references and pointers to its arguments, which is sound because it lives
    // only for this statement. Without a caller's report the figures go into `unused`.
    return Patch(client, files, folders, progress, std::move(stop), whole_archive,
                 report ? *report : unused, manifest)
        .run();
}

std::expected<Patched, PatchFailure> fetch_damaged_files(
    const net::Client& client, const ReleaseFiles& files, const GameFolders& folders,
    Channel& progress, std::stop_token stop, const WholeArchiveSinks& whole_archive,
    const ReleaseManifest& inventory, const std::vector<std::string>& damaged) {
    PatchReport unused;
    // The list of damaged files is what makes this a repair: `plan` then hashes no installed file
    // and leaves out every entry that is not on the list.
    return Patch(client, files, folders, progress, std::move(stop), whole_archive, unused,
                 &inventory, &damaged)
        .run();
}

// Errors are ignored, and a file that is not there is none. The pieces go first: if the removal is
// cut short after them, the journal left behind has no pieces file and `resume` refuses it.
void remove_patch_files(const PatchFiles& files) {
    std::error_code ignored;
    fs::remove(files.pieces, ignored);
    fs::remove(files.journal, ignored);
    fs::remove(files.journal.string() + ".tmp", ignored);
}

}  // namespace larkspur::game
