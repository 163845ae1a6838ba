#include "platform/process.hpp"

#include <algorithm>
#include <array>
#include <thread>
#include <utility>

#include "platform/on_stop.hpp"
#include "platform/win32/wide.hpp"

namespace larkspur::platform {
namespace {

using win32::Handle;
using win32::handle_of;
using win32::NO_HANDLE;

// An event that is set once `stop` is triggered, to wait for beside a process.
class StopSignal {
public:
    explicit StopSignal(std::stop_token stop)
        : event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          set_(std::move(stop), [event = event_.get()] { ::SetEvent(event); }) {}

    HANDLE get() const { return event_.get(); }

private:
    Handle event_;
    OnStop set_;
};

std::wstring_view name_of(std::wstring_view entry) {
    // "=C:=C:\folder" entries keep the current folder of each drive.
    return entry.substr(0, entry.find(L'=', 1));
}

// The block CreateProcessW takes: each "NAME=value" ended by NUL, an empty
// one at the end, sorted by name without regard to case as Windows keeps it.
std::wstring environment_block(const std::vector<std::string>& environment) {
    std::vector<std::wstring> entries;
    entries.reserve(environment.size());
    for (const auto& entry : environment)
        entries.push_back(win32::widen(entry));
    std::ranges::stable_sort(entries, [](const std::wstring& a, const std::wstring& b) {
        const auto left = name_of(a);
        const auto right = name_of(b);
        return ::CompareStringOrdinal(left.data(), static_cast<int>(left.size()), right.data(),
                                      static_cast<int>(right.size()), TRUE) == CSTR_LESS_THAN;
    });
    std::wstring block;
    for (const auto& entry : entries) {
        block += entry;
        block += L'\0';
    }
    block += L'\0';
    return block;
}

// A path as CreateProcessW takes it: as it is while short, the long form
// beyond MAX_PATH.
std::wstring usable_path(const std::filesystem::path& path) {
    std::wstring text = path.native();
    std::ranges::replace(text, L'/', L'\\');
    return text.size() < MAX_PATH ? text : win32::long_path(path);
}

struct Streams {
    HANDLE input = nullptr;
    HANDLE output = nullptr;
    HANDLE error = nullptr;
    bool suspended = false;
};

// Starts the program with only `streams` (inheritable copies of them) handed
// down: nothing else of the launcher's reaches it.
std::expected<PROCESS_INFORMATION, std::string> spawn(const ProcessSpec& spec, Streams streams) {
    std::array<HANDLE, 3> wanted{streams.input, streams.output, streams.error};
    std::array<Handle, 3> inheritable;
    std::vector<HANDLE> handed_down;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        if (wanted[i] == nullptr || wanted[i] == INVALID_HANDLE_VALUE) continue;
        HANDLE copy = nullptr;
        if (!::DuplicateHandle(::GetCurrentProcess(), wanted[i], ::GetCurrentProcess(), &copy, 0,
                               TRUE, DUPLICATE_SAME_ACCESS))
            continue;
        inheritable[i] = Handle(copy);
        handed_down.push_back(copy);
    }

    SIZE_T list_size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
    std::vector<unsigned char> list_memory(list_size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_memory.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &list_size))
        return std::unexpected(win32::last_error_text());
    const bool inherit = !handed_down.empty();
    if (inherit &&
        !::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handed_down.data(),
                                     handed_down.size() * sizeof(HANDLE), nullptr, nullptr)) {
        const auto error = win32::last_error_text();
        ::DeleteProcThreadAttributeList(list);
        return std::unexpected(error);
    }

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = inheritable[0].get();
    startup.StartupInfo.hStdOutput = inheritable[1].get();
    startup.StartupInfo.hStdError = inheritable[2].get();
    startup.lpAttributeList = list;

    const std::wstring program = usable_path(spec.program);
    std::wstring line = win32::command_line(
        spec.program, spec.verbatim_arguments ? std::vector<std::string>{} : spec.arguments);
    if (spec.verbatim_arguments) line += L' ' + win32::widen(*spec.verbatim_arguments);
    std::wstring environment = environment_block(spec.environment);
    const std::wstring folder = usable_path(spec.working_folder);
    const DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT |
                        (streams.suspended ? CREATE_SUSPENDED : 0);
    PROCESS_INFORMATION started{};
    const bool created =
        ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, inherit, flags,
                         environment.data(), folder.c_str(), &startup.StartupInfo, &started);
    const DWORD error = ::GetLastError();
    ::DeleteProcThreadAttributeList(list);
    if (!created) return std::unexpected(win32::system_text(error));
    return started;
}

// The exit code of a process that has ended.
std::expected<int, std::string> exit_code_of(HANDLE process) {
    DWORD code = 0;
    if (!::GetExitCodeProcess(process, &code)) return std::unexpected(win32::last_error_text());
    return static_cast<int>(code);
}

DWORD wait_milliseconds(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<DWORD>(std::clamp<std::int64_t>(left.count(), 0, 1'000'000));
}

}  // namespace

Process::Process(Process&& other) noexcept
    : id_(std::exchange(other.id_, -1)), handle_(std::exchange(other.handle_, NO_HANDLE)) {}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        if (handle_ != NO_HANDLE) ::CloseHandle(handle_of(handle_));
        id_ = std::exchange(other.id_, -1);
        handle_ = std::exchange(other.handle_, NO_HANDLE);
    }
    return *this;
}

Process::~Process() {
    // Closing the handle leaves the process running on its own.
    if (handle_ != NO_HANDLE) ::CloseHandle(handle_of(handle_));
}

std::expected<int, std::string> Process::wait(std::stop_token stop) {
    if (handle_ == NO_HANDLE) return std::unexpected("the process has already been waited for");
    const StopSignal stopping(std::move(stop));
    const std::array<HANDLE, 2> watched{handle_of(handle_), stopping.get()};
    const DWORD woken = ::WaitForMultipleObjects(watched.size(), watched.data(), FALSE, INFINITE);
    if (woken == WAIT_OBJECT_0 + 1) return std::unexpected(std::string(SHUTTING_DOWN_TEXT));
    if (woken != WAIT_OBJECT_0) return std::unexpected(win32::last_error_text());
    auto code = exit_code_of(handle_of(handle_));
    ::CloseHandle(handle_of(std::exchange(handle_, NO_HANDLE)));
    return code;
}

std::expected<Process, std::string> start_process(const ProcessSpec& spec) {
    auto started = spawn(spec, {::GetStdHandle(STD_INPUT_HANDLE), ::GetStdHandle(STD_OUTPUT_HANDLE),
                                ::GetStdHandle(STD_ERROR_HANDLE)});
    if (!started) return std::unexpected(std::move(started.error()));
    ::CloseHandle(started->hThread);
    return Process(static_cast<int>(started->dwProcessId),
                   reinterpret_cast<std::intptr_t>(started->hProcess));
}

std::expected<ProgramOutput, std::string> run_for_output(const ProcessSpec& spec,
                                                         std::chrono::milliseconds limit,
                                                         std::size_t max_output,
                                                         std::stop_token stop) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!::CreatePipe(&read_end, &write_end, nullptr, 0))
        return std::unexpected(win32::last_error_text());
    Handle output(read_end);
    Handle output_end(write_end);
    const Handle null(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    // Everything the program starts is in its job, and ends with it.
    const Handle job(::CreateJobObjectW(nullptr, nullptr));
    if (!null || !job) return std::unexpected(win32::last_error_text());
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION ending{};
    ending.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &ending, sizeof ending);

    auto started = spawn(spec, {null.get(), output_end.get(), null.get(), /*suspended=*/true});
    if (!started) return std::unexpected(std::move(started.error()));
    const Handle process(started->hProcess);
    const Handle thread(started->hThread);
    ::AssignProcessToJobObject(job.get(), process.get());
    ::ResumeThread(thread.get());
    output_end.reset();

    ProgramOutput result;
    const Handle read_done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::jthread reader([&] {
        std::array<char, 4096> chunk{};
        DWORD got = 0;
        while (::ReadFile(output.get(), chunk.data(), chunk.size(), &got, nullptr) && got > 0) {
            const auto room = max_output - std::min(max_output, result.output.size());
            result.output.append(chunk.data(), std::min<std::size_t>(room, got));
            if (got > room) result.complete = false;
        }
        ::SetEvent(read_done.get());
    });
    const auto end_all = [&] {
        ::TerminateJobObject(job.get(), 1);
        ::WaitForSingleObject(process.get(), INFINITE);
        ::WaitForSingleObject(read_done.get(), INFINITE);
    };

    const StopSignal stopping(std::move(stop));
    for (const HANDLE awaited : {process.get(), read_done.get()}) {
        const std::array<HANDLE, 2> watched{awaited, stopping.get()};
        const DWORD woken = ::WaitForMultipleObjects(watched.size(), watched.data(), FALSE,
                                                     wait_milliseconds(deadline));
        if (woken == WAIT_OBJECT_0 + 1) {
            end_all();
            return std::unexpected(std::string(SHUTTING_DOWN_TEXT));
        }
        if (woken != WAIT_OBJECT_0) {
            // Out of time; a program that ended but left its output open to
            // a child of its own counts as not having answered either.
            end_all();
            result.exit_code.reset();
            return result;
        }
    }
    auto code = exit_code_of(process.get());
    end_all();  // nothing the program started outlives it
    if (!code) return std::unexpected(std::move(code.error()));
    result.exit_code = *code;
    return result;
}

std::vector<std::string> current_environment() {
    std::vector<std::string> entries;
    wchar_t* block = ::GetEnvironmentStringsW();
    if (block == nullptr) return entries;
    for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1)
        entries.push_back(win32::narrow(entry));
    ::FreeEnvironmentStringsW(block);
    return entries;
}

}  // namespace larkspur::platform
