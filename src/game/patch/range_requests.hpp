#pragma once

// A patch's requests for parts of the release archive: one range each,
// If-Range with the archive's validator once the patch knows it, and each
// 206 judged against the range asked for and the archive the patch began
// with. An answer with the whole archive instead goes where the install
// says (WholeArchiveSinks): the patch never writes the download itself.

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "game/install/archive_fetch.hpp"
#include "game/install/release_files.hpp"
#include "game/patch/patch.hpp"
#include "game/patch/plan.hpp"
#include "net/http_client.hpp"

namespace larkspur::game::patch {

// A failure the whole archive may not meet: the text says why the patch
// gives way to it.
inline std::unexpected<PatchFailure> fall_back(std::string reason) {
    return std::unexpected(PatchFailure{true, PlayError::download(std::move(reason))});
}

// A failure the whole archive would meet as well: the Play's.
inline std::unexpected<PatchFailure> fail(PlayError error) {
    return std::unexpected(PatchFailure{false, std::move(error)});
}

enum class Answer {
    part,             // the bytes asked for
    whole_archive,    // all of it, which went to the install's sink
    not_satisfiable,  // 416
};

struct RangeAnswer {
    Answer answer = Answer::part;
    net::ResponseHead head;
};

// Where the body of a partial answer goes.
using Consumer = std::function<std::expected<void, std::string>(std::span<const std::byte>)>;

class RangeRequests {
public:
    // `journal`, once it holds one, names the archive the patch began with;
    // `on_whole_archive` runs before an answer with the whole archive is
    // written.
    RangeRequests(const net::Client& client, std::string url, const std::optional<Journal>& journal,
                  const WholeArchiveSinks& whole_archive, std::function<void()> on_whole_archive,
                  PatchReport& report)
        : client_(client),
          url_(std::move(url)),
          journal_(journal),
          whole_archive_(whole_archive),
          on_whole_archive_(std::move(on_whole_archive)),
          report_(report) {}

    // One GET of `range` ("bytes=..."). A 206 must hold `expected` when given
    // (else any part ending at the archive's end), of the archive this patch
    // began with; its body goes to `consume`. Any other answer but an error
    // is the whole archive.
    std::expected<RangeAnswer, PatchFailure> get(const std::string& range,
                                                 std::optional<ByteRange> expected,
                                                 const Consumer& consume);

private:
    // Whether a 206 is the part asked for, of the archive this patch began
    // with; the reason when it is not.
    std::expected<void, std::string> judge_part(const net::ResponseHead& head,
                                                std::optional<ByteRange> expected) const;

    const net::Client& client_;
    std::string url_;
    const std::optional<Journal>& journal_;
    const WholeArchiveSinks& whole_archive_;
    std::function<void()> on_whole_archive_;
    PatchReport& report_;
};

}  // namespace larkspur::game::patch
