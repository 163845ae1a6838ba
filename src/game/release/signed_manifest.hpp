#pragma once

// A release's manifest as the launcher takes it from the release host: only
// with a signature of the launcher's release key whose trusted comment names
// the release, and only naming that release.

#include <expected>
#include <string>
#include <string_view>

#include "game/release/manifest.hpp"
#include "game/release_version.hpp"
#include "net/http_client.hpp"
#include "platform/minisign.hpp"

namespace larkspur::game {

struct SignedManifest {
    ReleaseManifest manifest;
    std::string text;  // exactly the bytes that were signed
};

// Checks `text` against the signature file `signature` made with `key`:
// the signature, its trusted comment (release_trusted_comment(version)),
// then the manifest itself, which must name `version`. Fails with
// "release {version} refused: ..." and why.
std::expected<SignedManifest, std::string> verify_release_manifest(std::string text,
                                                                   std::string_view signature,
                                                                   const minisign::PublicKey& key,
                                                                   std::string_view version);

// Blocking: fetches `{base}/{version}/manifest.json` and its signature
// (".minisig") and verifies them. Fails with the client's text or
// "release {version} has no signed manifest: ...", or as above.
std::expected<SignedManifest, std::string> fetch_release_manifest(const net::Client& client,
                                                                  const ReleaseHost& host,
                                                                  std::string_view version,
                                                                  const minisign::PublicKey& key);

}  // namespace larkspur::game
