# The launcher's built-in configuration. Everything here is compiled into one
# generated header; the launcher reads no configuration at run time.
set(LAUNCHER_VERSION_URL "https://raw.githubusercontent.com/brindlemoor/releases/main/VERSION"
    CACHE STRING "Address of the VERSION file that names the current game release")
set(LAUNCHER_RELEASE_BASE_URL "https://github.com/brindlemoor/releases/releases/download"
    CACHE STRING "Prefix of the release archives, without a trailing slash")
set(LAUNCHER_UPDATE_ENDPOINT "https://download.brindlemoor.com/launcher/latest.json"
    CACHE STRING "Address of the signed launcher-update manifest")
# Base64 of a two-line minisign public-key file. The default is a placeholder
# key: release builds set the key that signs the published launcher packages.
set(LAUNCHER_UPDATE_PUBKEY
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMjM4Mjk1ODM0N0M3RUM1QgpSV1JiN01kSGc1V0NJK05ya2ZsUGNBeDcvY0k2dUVsbDFQRUpqSlNRQUtmRDNZeXVVRDBKdnJKMAo="
    CACHE STRING "Minisign public key (base64 of the key file) that update packages are signed with")

set(LAUNCHER_PRODUCT_NAME "Larkspur Launcher")
set(LAUNCHER_IDENTIFIER "com.brindlemoor.launcher")
set(LAUNCHER_PACKAGE_NAME "larkspur-launcher")
set(LAUNCHER_VERSION "${PROJECT_VERSION}")

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_config.hpp.in
               ${CMAKE_BINARY_DIR}/generated/build_config.hpp @ONLY)
add_library(larkspur_build_config INTERFACE)
target_include_directories(larkspur_build_config INTERFACE ${CMAKE_BINARY_DIR}/generated)
