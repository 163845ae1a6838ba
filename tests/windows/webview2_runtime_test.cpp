// Finding the WebView2 runtime against registry keys and folders made here in
// Wine's registry (a scratch key of this test's own under HKCU stands for
// each place a runtime registers), the host's refusal when none is there,
// and the host's start as far as it goes without an engine: against a
// stand-in client library (webview2_stand_in.cpp) found and loaded the way
// the real one is.

#include "shell/win32/webview2_runtime.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/win32/wide.hpp"
#include "shell/win32/page_host.hpp"
#include "shell/win32/webview2_host.hpp"
#include "support/files.hpp"
#include "windows/scratch_folder.hpp"
#include "windows/webview2_stand_in.hpp"

namespace larkspur::shell::win32::webview2 {
namespace {

using platform::win32::narrow;
using platform::win32::widen;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

// Relative, so it can be joined to any version folder, both to make the files and to build the
// path a test expects.
const std::filesystem::path CLIENT_LIBRARY_BELOW = L"EBWebView\\x64\\EmbeddedBrowserWebView.dll";

// Gives each test a registry key and a folder of its own. Registering a version and installing its
// files are separate helpers, so a test can leave either half out.
class Webview2Runtime : public ::testing::Test {
protected:
    ~Webview2Runtime() override {
        ::RegDeleteTreeW(HKEY_CURRENT_USER, root_.c_str());
        // Only when no other test's key is left below it.
        ::RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\LarkspurTests");
    }

    // A place a runtime may register in, below this test's scratch key.
    RuntimeKey place(const std::wstring& name) const {
        // Only describes the place; nothing is in the registry until register_runtime is called
        // for it. The last field is the readable name that tests look for in error texts.
        const std::wstring subkey = root_ + L"\\" + name;
        return {HKEY_CURRENT_USER, subkey, 0, "HKCU\\" + narrow(subkey)};
    }

    // Writes `pv` and, when given, `location` as a runtime's installer does.
    static void register_runtime(const RuntimeKey& where, const std::wstring& version,
                                 std::optional<std::wstring> location) {
        // A failed ASSERT leaves this helper only, not the test that called it.
        HKEY key = nullptr;
        ASSERT_EQ(::RegCreateKeyExW(where.root, where.subkey.c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                                    nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        const auto set = [key](const wchar_t* name, const std::wstring& value) {
            return ::RegSetValueExW(key, name, 0, REG_SZ,
                                    reinterpret_cast<const BYTE*>(value.c_str()),
                                    static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
        };
        // EXPECT rather than ASSERT, so that a failed write still reaches the RegCloseKey below.
        EXPECT_EQ(set(L"pv", version), ERROR_SUCCESS);
        if (location) {
            EXPECT_EQ(set(L"location", *location), ERROR_SUCCESS);
        }
        ::RegCloseKey(key);
    }

    // The runtime's files for `version` below `location`: its client library
    // with `content`.
    static std::filesystem::path install(const std::filesystem::path& location,
                                         const std::wstring& version, std::string_view content) {
        const std::filesystem::path library = location / version / CLIENT_LIBRARY_BELOW;
        std::filesystem::create_directories(library.parent_path());
        fixtures::write_file(library, content);
        return library;
    }

    fixtures::ScratchFolder folder_;

private:
    // The process id keeps test programs running side by side apart, the test's name keeps tests
    // of one process apart. The name can be read here because the fixture is constructed while its
    // test is the current one.
    std::wstring root_ = L"Software\\LarkspurTests\\webview2-" +
                         std::to_wstring(::GetCurrentProcessId()) + L"-" +
                         widen(::testing::UnitTest::GetInstance()->current_test_info()->name());
};

TEST_F(Webview2Runtime, NothingRegisteredIsNotInstalledAndNamesTheKeysLookedAt) {
    const std::vector<RuntimeKey> keys = {place(L"machine"), place(L"user")};
    // A key without a version, or with the "0.0.0.0" an uninstall leaves,
    // is no runtime either.
    register_runtime(keys[1], L"0.0.0.0", folder_.path().wstring());

    const auto found = find_runtime(keys);

    ASSERT_FALSE(found.has_value());
    EXPECT_THAT(found.error(), AllOf(HasSubstr("the WebView2 runtime is not installed"),
                                     HasSubstr(keys[0].name), HasSubstr(keys[1].name)));
}

TEST_F(Webview2Runtime, AVersionWithoutItsClientLibraryNamesTheMissingLibrary) {
    const std::vector<RuntimeKey> keys = {place(L"user")};
    register_runtime(keys[0], L"120.0.2210.91", folder_.path().wstring());
    // The folders stop short of x64, so a search that looked only for the version's folder would
    // wrongly accept this runtime.
    std::filesystem::create_directories(folder_.path() / L"120.0.2210.91" / L"EBWebView");

    const auto found = find_runtime(keys);

    ASSERT_FALSE(found.has_value());
    const std::string missing =
        narrow((folder_.path() / L"120.0.2210.91" / CLIENT_LIBRARY_BELOW).wstring());
    EXPECT_THAT(found.error(),
                AllOf(HasSubstr("not usable"), HasSubstr("120.0.2210.91"), HasSubstr(missing)));
}

TEST_F(Webview2Runtime, TheNewestVersionWithItsLibraryIsChosen) {
    const std::vector<RuntimeKey> keys = {place(L"machine"), place(L"user"), place(L"other")};
    // Compared by number, not as text: 99 is older than 120, 9 older than 10.
    register_runtime(keys[0], L"99.0.1150.55", folder_.path().wstring());
    // The newest version sits in the middle key, so neither the first nor the last key can win by
    // its place. Compared as text, 99.0.1150.55 would beat both others, and 120.0.2210.9 would
    // beat 120.0.2210.10.
    register_runtime(keys[1], L"120.0.2210.10", folder_.path().wstring());
    register_runtime(keys[2], L"120.0.2210.9", folder_.path().wstring());
    for (const wchar_t* version : {L"99.0.1150.55", L"120.0.2210.10", L"120.0.2210.9"})
        install(folder_.path(), version, "library");

    const auto found = find_runtime(keys);

    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_EQ(found->version, "120.0.2210.10");
    EXPECT_EQ(found->client_library, folder_.path() / L"120.0.2210.10" / CLIENT_LIBRARY_BELOW);
}

TEST_F(Webview2Runtime, ANewerVersionWhoseFilesAreGoneGivesWayToAnOlderWholeOne) {
    const std::vector<RuntimeKey> keys = {place(L"machine"), place(L"user")};
    register_runtime(keys[0], L"121.0.1.0", folder_.path().wstring());
    register_runtime(keys[1], L"119.0.5.0", folder_.path().wstring());
    install(folder_.path(), L"119.0.5.0", "library");

    const auto found = find_runtime(keys);

    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_EQ(found->version, "119.0.5.0");
}

TEST_F(Webview2Runtime, AVersionThatIsNotOneOrHasNoLocationIsNamedInTheFailure) {
    const std::vector<RuntimeKey> keys = {place(L"machine"), place(L"user")};
    // Two different defects, one for each key: a version that is not made of numbers, and a sound
    // version without a location. Both must be reported, and since something is registered, the
    // text must not say "not installed".
    register_runtime(keys[0], L"latest", folder_.path().wstring());
    register_runtime(keys[1], L"120.0.2210.91", std::nullopt);

    const auto found = find_runtime(keys);

    ASSERT_FALSE(found.has_value());
    EXPECT_THAT(found.error(),
                AllOf(HasSubstr("\"latest\""), HasSubstr("no location for version 120.0.2210.91"),
                      Not(HasSubstr("not installed"))));
}

TEST_F(Webview2Runtime, ALibraryWindowsCannotLoadFailsWithTheSystemsText) {
    // load_runtime takes the path directly, so no key is registered. The file exists but holds
    // plain text, which makes the load itself fail rather than the search for the file.
    const std::filesystem::path library = install(folder_.path(), L"120.0.0.1", "not a program");

    const auto loaded = load_runtime(library);

    ASSERT_FALSE(loaded.has_value());
    // ERROR_BAD_EXE_FORMAT, as the system words it.
    EXPECT_THAT(loaded.error(),
                AllOf(HasSubstr("cannot load " + narrow(library.wstring())),
                      HasSubstr(platform::win32::system_text(ERROR_BAD_EXE_FORMAT))));
}

TEST_F(Webview2Runtime, ALibraryWithoutTheEntryPointIsRefusedByName) {
    // Wine's own kernel32 is a loadable library that exports no such entry.
    wchar_t system[MAX_PATH];
    // The function gives the length of the path, or 0 when it fails.
    ASSERT_GT(::GetSystemDirectoryW(system, MAX_PATH), 0u);
    // A full path to a library that does load, so that only the lookup of the entry point is left
    // to fail.
    const std::filesystem::path library = std::filesystem::path(system) / L"version.dll";

    const auto loaded = load_runtime(library);

    ASSERT_FALSE(loaded.has_value());
    EXPECT_THAT(loaded.error(), HasSubstr("has no CreateWebViewEnvironmentWithOptionsInternal"));
}

// Wine has no WebView2 runtime: the host is refused with the text the window
// shows, naming where it looked.
TEST(Webview2Host, IsRefusedWhereNoRuntimeIsInstalled) {
    PageSettings settings;
    settings.origin = "https://larkspur.localhost";
    // No keys are passed, unlike in Webview2HostStart, so the host looks in its default places.
    // The test therefore holds only on a system where no runtime is registered in them.
    const auto host = make_webview2_host(std::move(settings));

    ASSERT_FALSE(host.has_value());
    EXPECT_THAT(host.error(),
                AllOf(HasSubstr("the WebView2 runtime is not installed"),
                      HasSubstr("HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\"
                                "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"),
                      HasSubstr("HKCU\\Software\\Microsoft\\EdgeUpdate\\Clients\\"
                                "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}")));
}

// What the host tells its window.
class RecordingEvents final : public PageHostEvents {
public:
    // Results are collected in a list rather than kept as the latest one, so a test can tell a
    // start that ended once from one that was reported twice.
    void page_host_ready(std::expected<void, std::string> result) override {
        ready.push_back(std::move(result));
    }
    void page_host_failed(std::string reason) override { failures.push_back(std::move(reason)); }
    void page_message(std::string text) override { messages.push_back(std::move(text)); }
    void page_started() override { ++started; }

    std::vector<std::expected<void, std::string>> ready;
    std::vector<std::string> failures;
    std::vector<std::string> messages;
    int started = 0;
};

// Runs a real host on a library that answers as the test tells it. SetUp registers and places the
// library, host_answering makes the host and sets the answer, the test calls attach, and then
// calls(), last_call_ and events_ show what was asked and what was reported.
class Webview2HostStart : public Webview2Runtime {
protected:
    void SetUp() override {
        keys_ = {place(L"user")};
        register_runtime(keys_[0], L"120.0.0.1", folder_.path().wstring());
        // Makes the folders along with a file at the library's path; the copy below then replaces
        // that file, which is why it passes FALSE.
        library_ = install(folder_.path(), L"120.0.0.1", "");
        ASSERT_TRUE(
            ::CopyFileW(widen(LARKSPUR_WEBVIEW2_STAND_IN).c_str(), library_.c_str(), FALSE));
    }

    // The host keeps the runtime's library loaded for the life of the
    // process; the test's host is gone, so the stand-in may go, and with it
    // the last file that would keep the scratch folder from being removed.
    void TearDown() override {
        // GetModuleHandleW added no reference, so this gives up the one the host's own load took.
        // It stays null when no host was made. TearDown runs before the fixture's members are
        // destroyed, so the library is released before folder_ goes.
        if (stand_in_ != nullptr) ::FreeLibrary(stand_in_);
    }

    PageSettings settings() const {
        PageSettings page;
        page.origin = "https://larkspur.localhost";
        page.start_page = "index.html";
        // Neither level exists yet, so the host has to make both, and the letters outside ASCII
        // show whether the path survives on its way to the runtime.
        page.user_data_folder = folder_.path() / L"Profil-Ærø" / L"EBWebView";
        page.serve = [](std::string_view) { return PageResponse{}; };
        return page;
    }

    // The host, on the stand-in, which answers its first call with `result`.
    std::unique_ptr<PageHost> host_answering(HRESULT result, bool through_handler,
                                             PageSettings page) {
        // The host must come first: making it loads the library, and only then can the module and
        // its exports be found. A function that returns a value cannot use ASSERT, so failures are
        // noted with EXPECT and end in null, which each test checks before going on.
        auto host = make_webview2_host(std::move(page), keys_);
        EXPECT_TRUE(host.has_value()) << host.error();
        if (!host) return nullptr;
        // Asked for by full path, so a module of the same name from another folder is not taken
        // for this one.
        stand_in_ = ::GetModuleHandleW(library_.c_str());
        EXPECT_NE(stand_in_, nullptr) << "the host did not load the library it found";
        if (stand_in_ == nullptr) return nullptr;
        // The cast goes through void* because GCC warns about a direct cast from FARPROC to a
        // function pointer of another type.
        answer_ = reinterpret_cast<fixtures::StandInAnswer>(
            reinterpret_cast<void*>(::GetProcAddress(stand_in_, "stand_in_answer")));
        last_call_ = reinterpret_cast<fixtures::StandInLastCall>(
            reinterpret_cast<void*>(::GetProcAddress(stand_in_, "stand_in_last_call")));
        // Has to be set before attach, which makes the call that gets this answer. With
        // `through_handler` the result comes by way of the completion handler; without it, the
        // call itself returns it.
        answer_(result, through_handler);
        // The count belongs to the library and need not start at zero. If it reads 3 here and 4
        // after attach, calls() gives 1.
        calls_before_ = last_call_()->calls;
        return std::move(*host);
    }

    // Valid only after host_answering has returned a host, since last_call_ is null until then.
    int calls() const { return last_call_()->calls - calls_before_; }

    std::vector<RuntimeKey> keys_;
    std::filesystem::path library_;
    fixtures::StandInLastCall last_call_ = nullptr;
    RecordingEvents events_;

private:
    HMODULE stand_in_ = nullptr;
    fixtures::StandInAnswer answer_ = nullptr;
    int calls_before_ = 0;
};

TEST_F(Webview2HostStart, AskForTheEnvironmentWithItsProfileFolderMade) {
    // Kept by the test, which hands the host a copy, so the folder can be compared afterwards.
    const PageSettings page = settings();
    // A failure is enough here: the test looks at what was asked, and the start then goes no
    // further.
    auto host = host_answering(HRESULT_FROM_WIN32(ERROR_PRODUCT_UNINSTALLED), true, page);
    ASSERT_TRUE(host);

    host->attach(nullptr, events_);

    ASSERT_EQ(calls(), 1);
    // Refers to the library's own record, which can be read only while the library is loaded. The
    // count is asserted first because the record says nothing about this host if no call was made.
    const fixtures::StandInCall& call = *last_call_();
    EXPECT_EQ(std::wstring(call.user_data_folder), page.user_data_folder.wstring());
    EXPECT_TRUE(std::filesystem::is_directory(page.user_data_folder));
    EXPECT_EQ(call.runtime_kind, INSTALLED_RUNTIME_KIND);
    EXPECT_EQ(call.check_running_instance, TRUE);
    EXPECT_FALSE(call.options_given);
    EXPECT_TRUE(call.handler_answered_its_interface);
}

TEST_F(Webview2HostStart, AFailureTheRuntimeAnswersEndsTheStartWithTheSystemsText) {
    auto host = host_answering(HRESULT_FROM_WIN32(ERROR_PRODUCT_UNINSTALLED), true, settings());
    ASSERT_TRUE(host);

    host->attach(nullptr, events_);
    // Nothing is ready: what is posted or resized now goes nowhere.
    host->post_json(R"({"event":"x"})");
    host->resize(RECT{0, 0, 800, 600});
    // The host is destroyed before the checks, so an event sent on its way out would be counted
    // too.
    host.reset();

    ASSERT_EQ(events_.ready.size(), 1u);
    ASSERT_FALSE(events_.ready[0].has_value());
    // HRESULT_FROM_WIN32 puts the Win32 code into the low 16 bits below 0x8007:
    // ERROR_PRODUCT_UNINSTALLED is 1614, or 0x064E, which gives 0x8007064E.
    EXPECT_EQ(events_.ready[0].error(),
              "the WebView2 environment could not be created: " +
                  platform::win32::system_text(ERROR_PRODUCT_UNINSTALLED) + " (0x8007064E)");
    EXPECT_TRUE(events_.messages.empty());
    EXPECT_EQ(events_.started, 0);
}

TEST_F(Webview2HostStart, AFailureReturnedAtOnceEndsTheStartOnce) {
    auto host = host_answering(E_ACCESSDENIED, false, settings());
    ASSERT_TRUE(host);

    host->attach(nullptr, events_);
    // A second attach after the failure must neither ask the runtime again nor report the failure
    // again; the two counts below check both.
    host->attach(nullptr, events_);

    EXPECT_EQ(calls(), 1);
    ASSERT_EQ(events_.ready.size(), 1u);
    ASSERT_FALSE(events_.ready[0].has_value());
    // E_ACCESSDENIED is 0x80070005, which carries Win32 error 5, ERROR_ACCESS_DENIED, so the
    // system's text for that code is expected.
    EXPECT_THAT(events_.ready[0].error(),
                AllOf(HasSubstr("the WebView2 environment could not be created"),
                      HasSubstr(platform::win32::system_text(ERROR_ACCESS_DENIED))));
}

TEST_F(Webview2HostStart, ASuccessWithoutAnEnvironmentIsAFailure) {
    // The result alone says success, so the host has to look at the environment it was given as
    // well.
    auto host = host_answering(S_OK, true, settings());
    ASSERT_TRUE(host);

    host->attach(nullptr, events_);

    ASSERT_EQ(events_.ready.size(), 1u);
    ASSERT_FALSE(events_.ready[0].has_value());
    EXPECT_THAT(events_.ready[0].error(), HasSubstr("gave no environment"));
}

TEST_F(Webview2HostStart, AProfileFolderThatCannotBeMadeIsNamedAndNothingIsAsked) {
    // A file stands where the parent folder should be, so making the folder below it fails
    // whatever rights the user has.
    fixtures::write_file(folder_.path() / L"taken", "a file, not a folder");
    PageSettings page = settings();
    page.user_data_folder = folder_.path() / L"taken" / L"EBWebView";
    // This answer is never used: the count of 0 below shows that the folder is made before the
    // runtime is asked.
    auto host = host_answering(E_FAIL, true, std::move(page));
    ASSERT_TRUE(host);

    host->attach(nullptr, events_);

    EXPECT_EQ(calls(), 0);
    ASSERT_EQ(events_.ready.size(), 1u);
    ASSERT_FALSE(events_.ready[0].has_value());
    EXPECT_THAT(events_.ready[0].error(),
                AllOf(HasSubstr("cannot create the WebView2 profile folder"),
                      HasSubstr(narrow((folder_.path() / L"taken" / L"EBWebView").wstring()))));
}

}  // namespace
}  // namespace larkspur::shell::win32::webview2
