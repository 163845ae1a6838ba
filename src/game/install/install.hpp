#pragma once

// Bringing one release onto disk, as one line: the release staged in
// `game.new` from the first source that serves (the archive an earlier Play
// kept, a patch over the installed release, or the resumable download of the
// whole archive, unpacked as it arrives), forced to stable storage, swapped
// into `game` and recorded.

#include <expected>
#include <string>

#include "game/channel.hpp"
#include "game/folders.hpp"
#include "game/messages.hpp"
#include "game/release_version.hpp"
#include "net/http_client.hpp"
#include "platform/runtime.hpp"

namespace larkspur::game {

// Installs release `version` from `host`. Fails with `download` or `install`.
platform::Task<std::expected<void, PlayError>> install_release(
    platform::Runtime& runtime, const net::Client& client, const ReleaseHost& host,
    std::string version, const GameFolders& folders, Channel& progress);

// Before a Play of the installed release `version`: the files its inventory
// lists that are missing or resized are fetched alone (their entries'
// ranges), checked and put back; the whole archive is installed again only
// where the host serves no ranges or most of the release is damaged.
// Nothing to do for a release installed without a signed manifest. Fails
// with `download` or `install`, the installed files as they were.
platform::Task<std::expected<void, PlayError>> repair_release(
    platform::Runtime& runtime, const net::Client& client, const ReleaseHost& host,
    std::string version, const GameFolders& folders, Channel& progress);

}  // namespace larkspur::game
