/*
 * Turns the JSON text of a manifest into a ReleaseManifest, checking every member it uses on the
 * way. Parsing goes from the version and serial through the archive to the files, and the first
 * check that fails ends it with that check's text, so a caller gets a complete manifest or none.
 * The file list is sorted at the end, which both exposes repeated paths and lets later lookups
 * search by halves.
 */
#include "game/release/manifest.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "game/extract.hpp"

namespace larkspur::game {
namespace {

using nlohmann::json;

std::unexpected<std::string> malformed(std::string what) {
    return std::unexpected("the release manifest is malformed: " + std::move(what));
}

// A path as the extraction names an entry's file: no leading, doubled or
// trailing separator, no "." or "..", no backslash (a separator on Windows).
bool is_plain_path(std::string_view path) {
    if (path.empty() || path.find('\\') != std::string_view::npos ||
        path.find('\0') != std::string_view::npos)
        return false;
    // Each turn checks the component before the next '/'. "a/b" passes as "a" then "b"; "a/"
    // leaves an empty rest after "a", and "/a" starts with an empty component, so both are
    // refused.
    for (;;) {
        const auto end = path.find('/');
        const auto component = path.substr(0, end);
        if (component.empty() || component == "." || component == "..") return false;
        if (end == std::string_view::npos) return true;
        path.remove_prefix(end + 1);
    }
}

std::expected<std::uint64_t, std::string> size_member(const json& object, const char* name) {
    const auto found = object.find(name);
    // The parser stores only non-negative integers as unsigned, so -1, 1.5 and "7" in quotes fail
    // here. An integer too large for 64 bits is kept as a floating-point number and fails as well,
    // rather than wrapping.
    if (found == object.end() || !found->is_number_unsigned())
        return malformed(std::string("\"") + name + "\" is not a whole number");
    return found->get<std::uint64_t>();
}

std::expected<platform::Sha256Digest, std::string> sha256_member(const json& object) {
    const auto found = object.find("sha256");
    // A missing member, one that is not a string and unparsable digits all end as an empty
    // optional, so one message covers the three. The type is tested first because get_ref throws
    // on a mismatch.
    const auto digest = found != object.end() && found->is_string()
                            ? platform::parse_sha256_hex(found->get_ref<const std::string&>())
                            : std::nullopt;
    if (!digest) return malformed("\"sha256\" is not 64 hexadecimal digits");
    return *digest;
}

std::expected<ManifestFile, std::string> file_of(const json& entry) {
    if (!entry.is_object()) return malformed("a file is not an object");
    const auto path = entry.find("path");
    if (path == entry.end() || !path->is_string()) return malformed("a file has no \"path\"");
    ManifestFile file{.path = path->get<std::string>()};
    if (!is_plain_path(file.path) || !is_safe_entry_name(file.path))
        return malformed("unusable path \"" + file.path + "\"");
    auto size = size_member(entry, "size");
    if (!size) return std::unexpected(std::move(size.error()));
    file.size = *size;
    const auto executable = entry.find("executable");
    if (executable == entry.end() || !executable->is_boolean())
        return malformed("\"executable\" of " + file.path + " is not true or false");
    file.executable = executable->get<bool>();
    auto digest = sha256_member(entry);
    if (!digest) return std::unexpected(std::move(digest.error()));
    file.sha256 = *digest;
    return file;
}

}  // namespace

const ManifestFile* ReleaseManifest::find(std::string_view path) const {
    // The search relies on the order parse_release_manifest leaves; on an unsorted list it could
    // miss a path that is there. It stops at the first path not less than the one asked for, which
    // may be a different one, hence the comparison below. The pointer refers into the vector and
    // lasts only while that is neither changed nor destroyed.
    const auto found = std::ranges::lower_bound(files, path, {}, &ManifestFile::path);
    return found != files.end() && found->path == path ? &*found : nullptr;
}

std::expected<ReleaseManifest, std::string> parse_release_manifest(std::string_view text) {
    // With exceptions turned off, invalid JSON comes back as a discarded value, which the next
    // line turns into an ordinary error.
    const json document = json::parse(text, nullptr, false);
    if (document.is_discarded() || !document.is_object()) return malformed("not a JSON object");
    ReleaseManifest manifest;
    const auto version = document.find("version");
    if (version == document.end() || !version->is_string())
        return malformed("\"version\" is not a text");
    manifest.version = version->get<std::string>();
    auto serial = size_member(document, "serial");
    if (!serial) return std::unexpected(std::move(serial.error()));
    manifest.serial = *serial;

    const auto archive = document.find("archive");
    if (archive == document.end() || !archive->is_object())
        return malformed("\"archive\" is not an object");
    auto archive_size = size_member(*archive, "size");
    if (!archive_size) return std::unexpected(std::move(archive_size.error()));
    manifest.archive_size = *archive_size;
    auto archive_sha256 = sha256_member(*archive);
    if (!archive_sha256) return std::unexpected(std::move(archive_sha256.error()));
    manifest.archive_sha256 = *archive_sha256;

    const auto files = document.find("files");
    if (files == document.end() || !files->is_array()) return malformed("\"files\" is not a list");
    manifest.files.reserve(files->size());
    for (const auto& entry : *files) {
        auto file = file_of(entry);
        if (!file) return std::unexpected(std::move(file.error()));
        manifest.files.push_back(std::move(*file));
    }
    // Sorting puts equal paths side by side, which is what lets one pass over neighbours find
    // every repeat: "b", "a", "b" becomes "a", "b", "b".
    std::ranges::sort(manifest.files, {}, &ManifestFile::path);
    const auto repeated = std::ranges::adjacent_find(manifest.files, {}, &ManifestFile::path);
    if (repeated != manifest.files.end()) return malformed(repeated->path + " is listed twice");
    return manifest;
}

std::string release_trusted_comment(std::string_view version) {
    return "larkspur-release " + std::string(version);
}

}  // namespace larkspur::game
