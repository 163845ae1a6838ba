# The Windows installer (packaging/windows/installer.nsi) under Wine: included
# by tests/CMakeLists.txt when the windows-tests build is given.
#
# The tests install the installer that build made, with the launcher it holds,
# into the Wine desktop's prefix, and take it out again: they share that prefix
# with the other Wine desktop tests, one at a time.
larkspur_test(windows_installer_tests DISPLAY
  SOURCES e2e/windows_installer_test.cpp
  LIBS larkspur_wine_desktop larkspur_minisign_tool
  LOCK wine_desktop)
target_compile_definitions(windows_installer_tests PRIVATE
  LARKSPUR_WINE="${PROJECT_SOURCE_DIR}/scripts/wine.sh"
  LARKSPUR_WINDOWS_TESTS_DIR="${LARKSPUR_WINDOWS_TESTS_DIR}"
  LARKSPUR_INSTALLER_NAME="${LAUNCHER_PACKAGE_NAME}-setup-${LAUNCHER_VERSION}.exe"
  LARKSPUR_LAUNCHER_VERSION="${LAUNCHER_VERSION}")
