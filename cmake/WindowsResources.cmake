# The resources of a Windows executable, compiled by MinGW-w64's windres:
#   - version information: the product name, version and company of the build
#     configuration (cmake/BuildConfig.cmake), and the executable's own name,
#   - the icon group 32512: the logo's emblem at 16, 24, 32, 48, 64 and 256
#     pixels, 32 bits each, written by tools/artwork/make_icon.py,
#   - the application manifest (packaging/windows/larkspur-launcher.manifest):
#     common controls 6, per-monitor DPI awareness, asInvoker.
#
#   larkspur_windows_resources(<target>)
#     adds them to the executable <target>.

enable_language(RC)

set(LARKSPUR_WINDOWS_COMPANY "Brindlemoor")
set(LARKSPUR_WINDOWS_ICON "${CMAKE_BINARY_DIR}/artwork/larkspur-launcher.ico")
set(LARKSPUR_WINDOWS_MANIFEST "${PROJECT_SOURCE_DIR}/packaging/windows/larkspur-launcher.manifest")
set(_windows_rc_template "${PROJECT_SOURCE_DIR}/packaging/windows/larkspur-launcher.rc.in")

# VERSIONINFO's numbers: major, minor, patch and 0, each at most 65535.
if(NOT LAUNCHER_VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)")
  message(FATAL_ERROR "The version \"${LAUNCHER_VERSION}\" does not start with major.minor.patch")
endif()
set(LARKSPUR_RC_VERSION_NUMBERS "")
foreach(_part ${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ${CMAKE_MATCH_3})
  if(_part GREATER 65535)
    message(FATAL_ERROR "The version \"${LAUNCHER_VERSION}\" has a part over 65535")
  endif()
  string(APPEND LARKSPUR_RC_VERSION_NUMBERS "${_part},")
endforeach()
string(APPEND LARKSPUR_RC_VERSION_NUMBERS "0")

# The icon is drawn by the artwork tools with the Python and Pillow that
# cmake/Page.cmake (included first) found: LARKSPUR_ARTWORK_PYTHON.
set(_icon_tool "${PROJECT_SOURCE_DIR}/tools/artwork/make_icon.py")
add_custom_command(
  OUTPUT "${LARKSPUR_WINDOWS_ICON}"
  COMMAND "${LARKSPUR_ARTWORK_PYTHON}" -B "${_icon_tool}" "${LARKSPUR_WINDOWS_ICON}"
  DEPENDS "${_icon_tool}" "${PROJECT_SOURCE_DIR}/tools/artwork/make_artwork.py"
  COMMENT "Drawing the Windows icon"
  VERBATIM)
add_custom_target(larkspur-windows-icon DEPENDS "${LARKSPUR_WINDOWS_ICON}")

function(larkspur_windows_resources target)
  get_target_property(_name ${target} OUTPUT_NAME)
  if(NOT _name)
    set(_name ${target})
  endif()
  set(LARKSPUR_RC_INTERNAL_NAME "${_name}")
  set(LARKSPUR_RC_FILE_NAME "${_name}${CMAKE_EXECUTABLE_SUFFIX}")
  set(LARKSPUR_RC_COMPANY "${LARKSPUR_WINDOWS_COMPANY}")
  set(LARKSPUR_RC_ICON "${LARKSPUR_WINDOWS_ICON}")
  set(LARKSPUR_RC_MANIFEST "${LARKSPUR_WINDOWS_MANIFEST}")
  set(rc "${CMAKE_CURRENT_BINARY_DIR}/${target}-resources/${_name}.rc")
  configure_file("${_windows_rc_template}" "${rc}" @ONLY)
  # windres reports no dependencies of its own: the icon and the manifest
  # are named here, so that a new drawing or manifest rebuilds the resources.
  set_source_files_properties("${rc}" PROPERTIES
    OBJECT_DEPENDS "${LARKSPUR_WINDOWS_ICON};${LARKSPUR_WINDOWS_MANIFEST}")
  target_sources(${target} PRIVATE "${rc}")
  add_dependencies(${target} larkspur-windows-icon)
endfunction()
