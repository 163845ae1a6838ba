#include <cstdint>
#include <vector>

#include "shell/win32/hand_over.hpp"

// After <windows.h>, which it builds on.
#include <sddl.h>

namespace larkspur::shell::hand_over {
namespace {

using platform::win32::last_error_text;
using platform::win32::system_text;
using platform::win32::widen;

// The TOKEN_USER of a process's token, in a buffer of the size Windows asks.
std::expected<std::vector<std::byte>, DWORD> token_user(HANDLE process) {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(process, TOKEN_QUERY, &raw)) return std::unexpected(::GetLastError());
    const Handle token(raw);
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) return std::unexpected(::GetLastError());
    std::vector<std::byte> user(size);
    if (!::GetTokenInformation(token.get(), TokenUser, user.data(), size, &size))
        return std::unexpected(::GetLastError());
    return user;
}

PSID sid_of(std::vector<std::byte>& user) {
    return reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
}

// Tells the tests' names apart; not a secret, so FNV-1a serves.
std::uint64_t name_hash(std::wstring_view text) {
    std::uint64_t hash = 0xcbf29ce484222325u;
    for (const wchar_t c : text) {
        hash = (hash ^ static_cast<std::uint16_t>(c)) * 0x100000001b3u;
    }
    return hash;
}

std::wstring hex(std::uint64_t value) {
    constexpr wchar_t DIGITS[] = L"0123456789abcdef";
    std::wstring text(16, L'0');
    for (auto it = text.rbegin(); it != text.rend(); ++it, value >>= 4)
        *it = DIGITS[value & 0xF];
    return text;
}

}  // namespace

std::expected<std::wstring, std::string> current_user_sid() {
    auto user = token_user(::GetCurrentProcess());
    if (!user) return std::unexpected(system_text(user.error()));
    wchar_t* text = nullptr;
    if (!::ConvertSidToStringSidW(sid_of(*user), &text)) return std::unexpected(last_error_text());
    std::wstring sid(text);
    ::LocalFree(text);
    return sid;
}

bool runs_as_current_user(unsigned long process_id) {
    const Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id));
    if (!process) return false;
    auto theirs = token_user(process.get());
    auto ours = token_user(::GetCurrentProcess());
    return theirs && ours && ::EqualSid(sid_of(*theirs), sid_of(*ours));
}

std::expected<InstanceNames, std::string> instance_names(
    std::string_view identifier, const std::optional<std::filesystem::path>& folder) {
    // A '\' would make the mutex's name a path into another namespace.
    if (identifier.empty() ||
        identifier.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos)
        return std::unexpected(system_text(ERROR_INVALID_NAME));
    auto sid = current_user_sid();
    if (!sid) return std::unexpected(std::move(sid.error()));
    std::wstring name = widen(identifier) + L"-" + *sid;
    if (folder) {
        std::error_code ignored;
        name +=
            L"-" +
            hex(name_hash(std::filesystem::absolute(*folder, ignored).lexically_normal().native()));
    }
    // Global: one launcher per user, not per logon session, since every
    // session of the user installs into the same Local AppData folder (pipe
    // names have no sessions either).
    return InstanceNames{L"Global\\" + name, L"\\\\.\\pipe\\" + name};
}

std::expected<OwnerOnlySecurity, std::string> OwnerOnlySecurity::make() {
    auto sid = current_user_sid();
    if (!sid) return std::unexpected(std::move(sid.error()));
    // A protected DACL with one entry: full access for this user. Nobody else,
    // SYSTEM and the administrators included, may open the lock or the pipe.
    const std::wstring text = L"D:P(A;;GA;;;" + *sid + L")";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1,
                                                                &descriptor, nullptr))
        return std::unexpected(last_error_text());
    return OwnerOnlySecurity(descriptor);
}

OwnerOnlySecurity::OwnerOnlySecurity(void* descriptor) : descriptor_(descriptor) {
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = descriptor_;
    attributes_.bInheritHandle = FALSE;
}

OwnerOnlySecurity::OwnerOnlySecurity(OwnerOnlySecurity&& other) noexcept
    : OwnerOnlySecurity(std::exchange(other.descriptor_, nullptr)) {
    other.attributes_.lpSecurityDescriptor = nullptr;
}

OwnerOnlySecurity::~OwnerOnlySecurity() {
    if (descriptor_ != nullptr) ::LocalFree(descriptor_);
}

}  // namespace larkspur::shell::hand_over
