# The script that signs a launcher build and publishes its update manifest:
# included by tests/CMakeLists.txt. What it writes is read back with the
# launcher's own manifest reader, signature check and updater (against nginx);
# keys come from the real minisign.
larkspur_test(publish_launcher_tests
  SOURCES e2e/publish_launcher_test.cpp
  LIBS larkspur_shell larkspur_minisign_tool)
target_compile_definitions(publish_launcher_tests PRIVATE
  LARKSPUR_PUBLISH_LAUNCHER="${PROJECT_SOURCE_DIR}/scripts/publish-launcher.sh"
  LARKSPUR_MINISIGN="${LARKSPUR_MINISIGN}")
