/*
 * Downloads a release's manifest and its signature, and hands the manifest out only after a chain
 * of checks. The fetch passes both texts to the verification, which checks the signature, then the
 * release named in the trusted comment, then the parsed manifest and its version. Every step
 * returns early on failure, so a SignedManifest exists only when all of them passed. Errors are
 * worded by stage: a refusal by the checks reads differently from a failed download.
 */
#include "game/release/signed_manifest.hpp"

#include <span>
#include <utility>

#include "game/install/release_files.hpp"

namespace larkspur::game {
namespace {

// A minisign signature file is four short lines.
constexpr std::uint64_t SIGNATURE_LIMIT = 4096;

std::unexpected<std::string> refused(std::string_view version, std::string why) {
    return std::unexpected("release " + std::string(version) + " refused: " + std::move(why));
}

// The body of a small file on the release host, whole.
std::expected<std::string, net::Error> fetch_small_file(const net::Client& client,
                                                        const std::string& url,
                                                        std::uint64_t limit) {
    // The two limits bound different things: the wait for an answer, and a transfer that stalls.
    // No total time is set here, unlike for the version lookup.
    const net::Request request{
        .url = url, .answer_timeout = ANSWER_LIMIT, .stall_timeout = STALL_LIMIT};
    return net::get_whole_body(client, request, limit,
                               url + " is larger than " + std::to_string(limit) + " bytes");
}

}  // namespace

std::expected<SignedManifest, std::string> verify_release_manifest(std::string text,
                                                                   std::string_view signature,
                                                                   const minisign::PublicKey& key,
                                                                   std::string_view version) {
    auto parsed = minisign::parse_signature_file(signature, minisign::RELEASE);
    if (!parsed) return refused(version, std::move(parsed.error()));
    const std::string expected_comment = release_trusted_comment(version);
    const std::string signed_comment = parsed->trusted_comment;
    // This comes before the comment is compared and the JSON parsed, so text whose signature does
    // not verify never reaches the manifest parser.
    if (auto verified =
            minisign::verify(key, *parsed, std::as_bytes(std::span(text)), minisign::RELEASE);
        !verified)
        return refused(version, std::move(verified.error()));
    // A valid signature alone does not tell which release it was made for. Asked for "1.3", a
    // manifest signed with the comment "larkspur-release 1.2" stops here although its signature
    // verifies.
    if (signed_comment != expected_comment) {
        return refused(version, "its signature is for \"" + signed_comment + "\", not \"" +
                                    expected_comment + "\"");
    }
    auto manifest = parse_release_manifest(text);
    if (!manifest) return refused(version, std::move(manifest.error()));
    // The comment and the manifest state the version separately, so both have to match the one
    // asked for.
    if (manifest->version != version)
        return refused(version, "its manifest is the one of release " + manifest->version);
    // The parsed manifest holds its own copies of the strings, so the text can be moved out after
    // parsing without disturbing it.
    return SignedManifest{std::move(*manifest), std::move(text)};
}

std::expected<SignedManifest, std::string> fetch_release_manifest(const net::Client& client,
                                                                  const ReleaseHost& host,
                                                                  std::string_view version,
                                                                  const minisign::PublicKey& key) {
    // The base address carries no trailing slash, so the separators are added here; both files are
    // then named relative to this folder.
    const std::string folder = host.release_base_url + "/" + std::string(version) + "/";
    // An answer the host refused, or one too large, says the release has
    // no manifest; a failed exchange says only why it failed.
    const auto missing = [&](net::Error error) {
        if (error.kind != net::ErrorKind::handler) return std::unexpected(std::move(error.message));
        return std::unexpected("release " + std::string(version) +
                               " has no signed manifest: " + std::move(error.message));
    };
    auto text = fetch_small_file(client, folder + std::string(MANIFEST_NAME), MANIFEST_LIMIT);
    if (!text) return missing(std::move(text.error()));
    auto signature =
        fetch_small_file(client, folder + std::string(MANIFEST_SIGNATURE_NAME), SIGNATURE_LIMIT);
    if (!signature) return missing(std::move(signature.error()));
    return verify_release_manifest(std::move(*text), *signature, key, version);
}

}  // namespace larkspur::game
