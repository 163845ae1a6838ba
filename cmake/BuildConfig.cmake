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

# Base64 of the minisign public-key file that game releases are signed with.
# With a key, the launcher installs only what a release's signed manifest
# lists; without one, releases are installed unchecked.
set(LAUNCHER_RELEASE_PUBKEY "" CACHE STRING
    "Minisign public key (base64 of the key file) that game release manifests are signed with")
if(LAUNCHER_RELEASE_PUBKEY AND NOT LAUNCHER_RELEASE_PUBKEY MATCHES "^[A-Za-z0-9+/]+=*$")
  message(FATAL_ERROR "LAUNCHER_RELEASE_PUBKEY is not base64: ${LAUNCHER_RELEASE_PUBKEY}")
endif()

# A build for one machine: the demo and the end-to-end tests run the launcher
# against a release host on 127.0.0.1. When this port is set, the three
# addresses above give way to that host's, and the update manifest and
# package may come over plain http (loopback cannot be listened in on; the
# package's signature is still checked).
set(LARKSPUR_LOCAL_HOST_PORT "" CACHE STRING
    "Port of a release host on 127.0.0.1 that the built-in addresses point at (demo and tests)")
if(LARKSPUR_LOCAL_HOST_PORT)
  if(NOT LARKSPUR_LOCAL_HOST_PORT MATCHES "^[1-9][0-9]*$" OR LARKSPUR_LOCAL_HOST_PORT GREATER 65535)
    message(FATAL_ERROR "LARKSPUR_LOCAL_HOST_PORT is not a port number: ${LARKSPUR_LOCAL_HOST_PORT}")
  endif()
  set(_local_host "http://127.0.0.1:${LARKSPUR_LOCAL_HOST_PORT}")
  set(LAUNCHER_VERSION_URL_BUILT_IN "${_local_host}/VERSION")
  set(LAUNCHER_RELEASE_BASE_URL_BUILT_IN "${_local_host}")
  set(LAUNCHER_UPDATE_ENDPOINT_BUILT_IN "${_local_host}/launcher/latest.json")
  set(LAUNCHER_UPDATE_ALLOW_HTTP true)
else()
  set(LAUNCHER_VERSION_URL_BUILT_IN "${LAUNCHER_VERSION_URL}")
  set(LAUNCHER_RELEASE_BASE_URL_BUILT_IN "${LAUNCHER_RELEASE_BASE_URL}")
  set(LAUNCHER_UPDATE_ENDPOINT_BUILT_IN "${LAUNCHER_UPDATE_ENDPOINT}")
  set(LAUNCHER_UPDATE_ALLOW_HTTP false)
endif()

if(NOT LAUNCHER_RELEASE_PUBKEY AND NOT LARKSPUR_LOCAL_HOST_PORT)
  message(WARNING "LAUNCHER_RELEASE_PUBKEY is not set: this launcher installs game releases "
                  "without verifying them. A build for players sets the release key.")
endif()

set(LAUNCHER_PRODUCT_NAME "Larkspur Launcher")
set(LAUNCHER_IDENTIFIER "com.brindlemoor.launcher")
set(LAUNCHER_PACKAGE_NAME "larkspur-launcher")
# The URL scheme of play links, registered by the desktop entry and the
# Windows installer.
set(LAUNCHER_URL_SCHEME "quellan")
set(LAUNCHER_VERSION "${PROJECT_VERSION}")

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_config.hpp.in
               ${CMAKE_BINARY_DIR}/generated/build_config.hpp @ONLY)
add_library(larkspur_build_config INTERFACE)
target_include_directories(larkspur_build_config INTERFACE ${CMAKE_BINARY_DIR}/generated)
