// A launcher reduced to its single-instance part, for tests that need real
// Windows processes: `single-instance-probe <folder> [arguments...]`, its
// arguments read by the C runtime's wide parser, as the launcher reads them.
// In place of the folder, `--identifier=<identifier>` takes the names the
// launcher takes, with that identifier.
//
// First process: prints "primary", then "message <arguments as JSON>
// <working folder>" for each message forwarded to it; when its standard
// input ends (or gives a line), it releases the instance, prints "released"
// and exits 0. TerminateProcess plays a crash. Second process: prints
// "forwarded" and exits 0. Failure: "error <text>", 1.

#include <cstdio>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/win32/wide.hpp"
#include "shell/single_instance.hpp"
#include "support/print_line.hpp"

int wmain(int argc, wchar_t** argv) {
    using larkspur::fixtures::print_line;
    using larkspur::shell::InstanceMessage;
    using larkspur::shell::SingleInstance;

    if (argc < 2) {
        print_line("error usage: single-instance-probe <folder> [arguments...]");
        return 1;
    }
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; ++i)
        arguments.push_back(larkspur::platform::win32::narrow(argv[i]));
    // The working folder is the one Windows gives the process, whatever this says.
    const InstanceMessage self{arguments, "(unused)"};
    constexpr std::wstring_view IDENTIFIER_OPTION = L"--identifier=";
    const std::wstring_view first = argv[1];
    auto acquired =
        first.starts_with(IDENTIFIER_OPTION)
            ? SingleInstance::acquire(arguments[1].substr(IDENTIFIER_OPTION.size()), self)
            : SingleInstance::acquire("com.brindlemoor.launcher", self,
                                      std::filesystem::path(argv[1]));
    if (!acquired) {
        print_line("error " + acquired.error());
        return 1;
    }
    if (std::holds_alternative<SingleInstance::Forwarded>(*acquired)) {
        print_line("forwarded");
        return 0;
    }

    auto& instance = std::get<SingleInstance>(*acquired);
    print_line("primary");
    auto started = instance.start([](InstanceMessage message) {
        const nlohmann::json forwarded = message.arguments;
        print_line("message " + forwarded.dump() + " " + message.working_folder);
        return true;
    });
    if (!started) {
        print_line("error " + started.error());
        return 1;
    }
    char line[64];
    (void)std::fgets(line, sizeof line, stdin);
    instance.release();
    print_line("released");
    return 0;
}
