# The public roots the HTTP client trusts: Debian's copy of Mozilla's CA set,
# exactly as the ca-certificates package ships it. The machine's whole store
# (/etc/ssl/certs) is never taken: it also holds the roots an administrator or
# an interception proxy added under /usr/local/share/ca-certificates, and those
# would ship in every launcher built there.
#
# Also a script, for the tests:
#   cmake -DFOLDER=<dir> -DPACKAGE_SUMS=<md5sums> -DBUNDLE=<file> -P MozillaRoots.cmake

set(LARKSPUR_MOZILLA_ROOTS_FOLDER "/usr/share/ca-certificates/mozilla")
# dpkg's list of every file of the package with its MD5 sum, paths relative to /.
set(LARKSPUR_MOZILLA_ROOTS_SUMS "/var/lib/dpkg/info/ca-certificates.md5sums")

# larkspur_mozilla_roots(BUNDLE <file> FOLDER <dir> PACKAGE_SUMS <md5sums>)
# Writes every certificate file of <dir>, in name order, into <file> (touched
# only when its bytes change). Fails the configuration when <dir> holds a file
# the package does not list with that content: a root added or altered on the
# build machine never reaches the bundle.
function(larkspur_mozilla_roots)
  cmake_parse_arguments(ARG "" "BUNDLE;FOLDER;PACKAGE_SUMS" "" ${ARGN})
  set(advice "Reinstall the package (apt-get install --reinstall ca-certificates), or name a \
bundle of the build's own with -DLARKSPUR_CA_BUNDLE=<PEM file>.")
  if(NOT EXISTS "${ARG_PACKAGE_SUMS}")
    message(FATAL_ERROR "The built-in roots are Debian's Mozilla set, but the ca-certificates \
package's file list ${ARG_PACKAGE_SUMS} is missing. ${advice}")
  endif()
  file(READ "${ARG_PACKAGE_SUMS}" sums)
  # Every line then starts after a line feed and ends with one.
  set(sums "\n${sums}\n")

  if(CMAKE_SCRIPT_MODE_FILE)
    file(GLOB files LIST_DIRECTORIES false "${ARG_FOLDER}/*")
  else()
    file(GLOB files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${ARG_FOLDER}/*")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${ARG_PACKAGE_SUMS}" ${files})
  endif()
  list(SORT files)
  if(NOT files)
    message(FATAL_ERROR "The built-in roots are Debian's Mozilla set, but ${ARG_FOLDER} holds \
no certificates. ${advice}")
  endif()

  set(refused "")
  set(bundle "")
  foreach(file IN LISTS files)
    string(REGEX REPLACE "^/+" "" listed_path "${file}")
    file(MD5 "${file}" sum)
    string(FIND "${sums}" "\n${sum}  ${listed_path}\n" shipped)
    if(shipped EQUAL -1)
      string(FIND "${sums}" "  ${listed_path}\n" listed)
      if(listed EQUAL -1)
        string(APPEND refused "\n  ${file} (not a file of the package)")
      else()
        string(APPEND refused "\n  ${file} (changed since it was installed)")
      endif()
      continue()
    endif()
    file(READ "${file}" certificate)
    if(NOT certificate MATCHES "\n$")
      string(APPEND certificate "\n")
    endif()
    string(APPEND bundle "${certificate}")
  endforeach()
  if(refused)
    message(FATAL_ERROR "The built-in roots must be Debian's Mozilla set as the ca-certificates \
package ships it; refused:${refused}\n${advice}")
  endif()

  file(WRITE "${ARG_BUNDLE}.new" "${bundle}")
  file(COPY_FILE "${ARG_BUNDLE}.new" "${ARG_BUNDLE}" ONLY_IF_DIFFERENT)
  file(REMOVE "${ARG_BUNDLE}.new")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  larkspur_mozilla_roots(BUNDLE "${BUNDLE}" FOLDER "${FOLDER}" PACKAGE_SUMS "${PACKAGE_SUMS}")
endif()
