#include "shell/updater/installer.hpp"

#include <gtest/gtest.h>

namespace larkspur::shell::updater {
namespace {

std::string utf8(std::u8string_view text) {
    return {reinterpret_cast<const char*>(text.data()), text.size()};
}

struct ArgumentsCase {
    const char* name;
    WindowsInstallMode mode;
    std::filesystem::path folder;
    std::string expected;
};

class InstallerArguments : public testing::TestWithParam<ArgumentsCase> {};

TEST_P(InstallerArguments, AskForTheModeTheRestartAndTheFolderUnquotedAndLast) {
    EXPECT_EQ(installer_arguments(GetParam().mode, GetParam().folder), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, InstallerArguments,
    testing::Values(
        ArgumentsCase{"Passive", WindowsInstallMode::passive,
                      "C:\\Users\\Ann\\AppData\\Local\\Programs\\Larkspur Launcher",
                      "/PASSIVE /RUN /D=C:\\Users\\Ann\\AppData\\Local\\Programs\\Larkspur "
                      "Launcher"},
        ArgumentsCase{"Quiet", WindowsInstallMode::quiet, "D:\\Games\\Larkspur",
                      "/S /RUN /D=D:\\Games\\Larkspur"},
        ArgumentsCase{"BasicUi", WindowsInstallMode::basic_ui, "D:\\Games\\Larkspur",
                      "/RUN /D=D:\\Games\\Larkspur"},
        ArgumentsCase{"ForwardSlashesBecomeBackslashes", WindowsInstallMode::passive,
                      "C:/Games/Larkspur", "/PASSIVE /RUN /D=C:\\Games\\Larkspur"},
        ArgumentsCase{"NonAsciiFolderIsUtf8", WindowsInstallMode::passive,
                      std::filesystem::path(u8"C:\\Users\\Zoë\\Spiele 日本"),
                      utf8(u8"/PASSIVE /RUN /D=C:\\Users\\Zoë\\Spiele 日本")}),
    [](const testing::TestParamInfo<ArgumentsCase>& param) { return param.param.name; });

}  // namespace
}  // namespace larkspur::shell::updater
