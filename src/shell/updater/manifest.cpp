#include "shell/updater/manifest.hpp"

#include <nlohmann/json.hpp>

namespace larkspur::shell::updater {
namespace {

using nlohmann::json;

std::unexpected<std::string> invalid(std::string_view detail) {
    return std::unexpected("invalid update manifest: " + std::string(detail));
}

// An optional text member: absent and null both mean none.
std::expected<std::optional<std::string>, std::string> optional_text(const json& object,
                                                                     std::string_view name) {
    const auto found = object.find(name);
    if (found == object.end() || found->is_null()) return std::nullopt;
    if (!found->is_string()) return invalid("`" + std::string(name) + "` is not a string");
    return found->get<std::string>();
}

std::expected<std::optional<PackageLocation>, std::string> location_in(const json& object,
                                                                       std::string_view where) {
    auto url = optional_text(object, "url");
    if (!url) return std::unexpected(url.error());
    auto signature = optional_text(object, "signature");
    if (!signature) return std::unexpected(signature.error());
    if (!*url && !*signature) return std::nullopt;
    if (!*url || url->value().empty()) return invalid(std::string(where) + " has no `url`");
    if (!*signature || signature->value().empty())
        return invalid(std::string(where) + " has no `signature`");
    return PackageLocation{std::move(**url), std::move(**signature)};
}

}  // namespace

std::string_view this_platform() {
#if defined(_WIN32)
#define LARKSPUR_SYSTEM "windows-"
#else
#define LARKSPUR_SYSTEM "linux-"
#endif
#if defined(__x86_64__)
    return LARKSPUR_SYSTEM "x86_64";
#elif defined(__aarch64__)
    return LARKSPUR_SYSTEM "aarch64";
#elif defined(__i386__)
    return LARKSPUR_SYSTEM "i686";
#elif defined(__arm__)
    return LARKSPUR_SYSTEM "armv7";
#elif defined(__riscv) && __riscv_xlen == 64
    return LARKSPUR_SYSTEM "riscv64";
#else
    return LARKSPUR_SYSTEM "unknown";
#endif
#undef LARKSPUR_SYSTEM
}

std::expected<Manifest, std::string> parse_manifest(std::string_view text,
                                                    std::string_view platform) {
    // No exceptions, and a duplicate-free reading is not needed: the last
    // member of a name wins, as in most readers.
    const json document = json::parse(text, nullptr, false);
    if (document.is_discarded()) return invalid("not JSON");
    if (!document.is_object()) return invalid("not a JSON object");

    Manifest manifest;
    const auto version = document.find("version");
    if (version == document.end() || !version->is_string())
        return invalid("`version` is missing or not a string");
    manifest.version_text = version->get<std::string>();
    auto parsed = parse_semantic_version(manifest.version_text);
    if (!parsed) return invalid(parsed.error());
    manifest.version = std::move(*parsed);

    auto notes = optional_text(document, "notes");
    if (!notes) return std::unexpected(notes.error());
    manifest.notes = std::move(*notes);
    auto pub_date = optional_text(document, "pub_date");
    if (!pub_date) return std::unexpected(pub_date.error());
    manifest.pub_date = std::move(*pub_date);

    const auto platforms = document.find("platforms");
    if (platforms != document.end() && !platforms->is_null()) {
        if (!platforms->is_object()) return invalid("`platforms` is not an object");
        const auto entry = platforms->find(platform);
        if (entry != platforms->end()) {
            if (!entry->is_object())
                return invalid("the entry for " + std::string(platform) + " is not an object");
            auto location = location_in(*entry, "the entry for " + std::string(platform));
            if (!location) return std::unexpected(location.error());
            if (!*location)
                return invalid("the entry for " + std::string(platform) +
                               " has no `url` and `signature`");
            manifest.package = std::move(*location);
            return manifest;
        }
    }
    auto location = location_in(document, "the manifest");
    if (!location) return std::unexpected(location.error());
    manifest.package = std::move(*location);
    return manifest;
}

}  // namespace larkspur::shell::updater
