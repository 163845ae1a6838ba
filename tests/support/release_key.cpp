/*
 * Makes minisign key pairs and signatures by running the real minisign program in a child process.
 * Its error output is merged into its standard output, so that a failure can be returned as text.
 * sign_file() works with the paths that make_release_key() put in the ReleaseKey.
 */
#include "support/release_key.hpp"

#include "platform/base64.hpp"
#include "support/child_process.hpp"
#include "support/files.hpp"

namespace larkspur::fixtures {

std::expected<ReleaseKey, std::string> make_release_key(const std::filesystem::path& folder) {
    ReleaseKey key{.secret_key = folder / "release.key",
                   .public_key = folder / "release.pub",
                   .public_key_base64 = {}};
    // -W: no password, so that signing never waits for a terminal.
    const auto made =
        run_to_end({"/bin/sh", "-c", R"(exec "$0" "$@" 2>&1)", LARKSPUR_MINISIGN, "-G", "-W", "-p",
                    key.public_key.string(), "-s", key.secret_key.string()});
    if (made.status != 0) return std::unexpected("minisign -G failed:\n" + made.output);
    const auto public_key = read_file(key.public_key);
    // An empty result counts as failure even after exit status 0, so no key with an empty public
    // half is handed out.
    if (public_key.empty()) return std::unexpected("minisign wrote no " + key.public_key.string());
    key.public_key_base64 = platform::encode_base64(public_key);
    return key;
}

std::expected<void, std::string> sign_file(const ReleaseKey& key, const std::filesystem::path& file,
                                           const std::string& trusted_comment) {
    // The signature goes beside the signed file: manifest.json gets manifest.json.minisig.
    const auto signed_file =
        run_to_end({"/bin/sh", "-c", R"(exec "$0" "$@" 2>&1)", LARKSPUR_MINISIGN, "-S", "-s",
                    key.secret_key.string(), "-m", file.string(), "-x", file.string() + ".minisig",
                    "-t", trusted_comment});
    if (signed_file.status != 0)
        return std::unexpected("minisign -S failed:\n" + signed_file.output);
    return {};
}

}  // namespace larkspur::fixtures
