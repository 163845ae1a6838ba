/*
 * Finds archive paths that would fall together on a file system that ignores case.
 * refuse_name_clashes() passes the entries' paths in order to NameClashes::add(), which walks each
 * one folder by folder and looks up every component by its parent's id and the hash of its
 * upper-case key. A name met before with the same bytes gives back its id, which is the parent for
 * the next component; one with other bytes but the same key is a clash. Names are never removed,
 * so each path is judged against all earlier ones.
 */
#include "game/extract/name_clashes.hpp"

#include <algorithm>
#include <functional>

#include "game/extract/entry_names.hpp"
#include "game/text.hpp"

namespace larkspur::game::extraction {
namespace {

// The last code point of the Basic Multilingual Plane: one UTF-16 unit.
constexpr char32_t LAST_IN_ONE_UNIT = 0xFFFF;
// Spreads folder ids over the slots (the golden ratio's 64-bit fraction), so
// that one name in many folders does not fill a run of slots.
constexpr std::uint64_t FOLDER_MIX = 0x9E3779B97F4A7C15;

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

bool is_ascii(std::string_view name) {
    return std::ranges::all_of(name, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::string windows_name_key(std::string_view name) {
    // In ASCII only a to z change, so the common case needs no decoding.
    if (is_ascii(name)) {
        std::string key(name);
        std::ranges::transform(key, key.begin(), [](char c) {
            return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        });
        return key;
    }
    std::u32string text = text::decode_utf8_lossy(name);
    for (char32_t& c : text) {
        if (c <= LAST_IN_ONE_UNIT) c = text::simple_upper_case(c);
    }
    return text::encode_utf8(text);
}

// For "Data/../data/x", "Data" gets id 1 below the top, ".." returns to folder 0, and "data"
// clashes there. A folder left again through ".." thus still counts.
bool NameClashes::add(std::string_view path) {
    walked_.clear();
    std::uint32_t folder = 0;
    // start may equal the size: after "a/" one last empty name is read and skipped, and start then
    // passes the end.
    for (std::size_t start = 0; start <= path.size();) {
        const auto end = std::find_if(path.begin() + static_cast<std::ptrdiff_t>(start), path.end(),
                                      is_separator);
        const std::size_t stop = static_cast<std::size_t>(end - path.begin());
        const std::string_view name = path.substr(start, stop - start);
        start = stop + 1;
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            // At the top, ".." stays at the top.
            if (!walked_.empty()) {
                folder = walked_.back();
                walked_.pop_back();
            }
            continue;
        }
        const auto [id, found] = find_or_add(folder, name);
        if (found == Found::clash) return false;
        walked_.push_back(folder);
        folder = id;
    }
    return true;
}

std::pair<std::uint32_t, NameClashes::Found> NameClashes::find_or_add(std::uint32_t folder,
                                                                      std::string_view name) {
    // More names than ids: never within the memory of a machine, and not
    // told apart.
    if (named_.size() == UINT32_MAX) return {0, Found::clash};
    // At least half the slots stay free, so the search below always meets a free one and ends.
    // With 16 slots the ninth name doubles them. This must come before the mask is taken, which
    // depends on the slot count.
    if (2 * (named_.size() + 1) > slots_.size()) grow();
    const std::string key = windows_name_key(name);
    const auto key_hash = static_cast<std::uint32_t>(std::hash<std::string_view>{}(key));
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = first_slot(folder, key_hash);; slot = (slot + 1) & mask) {
        const std::uint32_t id = slots_[slot];
        if (id == 0) {
            named_.push_back({folder, key_hash, names_.size(), name.size()});
            names_ += name;
            // The size after the push is the index plus one, so no id is 0, the mark of a free
            // slot.
            slots_[slot] = static_cast<std::uint32_t>(named_.size());
            return {slots_[slot], Found::added};
        }
        const Named& named = named_[id - 1];
        if (named.folder != folder || named.key_hash != key_hash) continue;
        const std::string_view earlier = name_of(named);
        if (earlier == name) return {id, Found::same};
        // Equal hashes do not prove equal keys, so the earlier name's key is made again; if it
        // differs, the search goes on.
        if (windows_name_key(earlier) == key) return {id, Found::clash};
    }
}

std::size_t NameClashes::first_slot(std::uint32_t folder, std::uint32_t key_hash) const {
    // The mask works as a remainder because the slot count is a power of two.
    return static_cast<std::size_t>((key_hash ^ folder * FOLDER_MIX) & (slots_.size() - 1));
}

// Doubles the slots (16 at first) and places every id again.
void NameClashes::grow() {
    slots_.assign(std::max<std::size_t>(16, 2 * slots_.size()), 0);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t index = 0; index < named_.size(); ++index) {
        std::size_t slot = first_slot(named_[index].folder, named_[index].key_hash);
        // No names are compared here, since those in named_ are already distinct.
        while (slots_[slot] != 0)
            slot = (slot + 1) & mask;
        slots_[slot] = static_cast<std::uint32_t>(index + 1);
    }
}

std::expected<void, UnpackFailure> refuse_name_clashes(zip_t* archive,
                                                       const ArchiveSource& source) {
    EntryNames names(archive, source.directory ? &source.directory->names_with_nul : nullptr);
    NameClashes clashes;
    const auto count = static_cast<std::uint64_t>(zip_get_num_entries(archive, 0));
    for (std::uint64_t index = 0; index < count; ++index) {
        // A name refused, or one libzip cannot give, fails in its turn.
        const auto stored = names.name_and_path(index);
        const auto mode = stored ? names.mode(index) : std::nullopt;
        const char* text = zip_get_name(archive, index, ZIP_FL_ENC_GUESS);
        if (!stored || !mode || text == nullptr) return {};
        std::string_view path(text);
        // A link keeps only its folders: "Data/link" becomes "Data/", and a link at the top
        // becomes an empty path, which names nothing.
        if (EntryNames::is_symbolic_link(*mode) && !path.empty() && !is_separator(path.back()))
            path = path.substr(0, path.find_last_of("/\\") + 1);
        // The clash is judged on libzip's decoded text, while the message shows the stored name.
        if (!clashes.add(path))
            return source_fault(std::string(UNSAFE_PATH_MESSAGE) + std::string(*stored));
    }
    return {};
}

}  // namespace larkspur::game::extraction
