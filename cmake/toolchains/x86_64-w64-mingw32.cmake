# Cross-building the launcher for 64-bit Windows with Debian's MinGW-w64
# (the POSIX-threads variant, for std::thread), linking everything static, and
# running what it builds under Wine (scripts/wine.sh) where the build or the
# tests need to.
#
# The libraries come from scripts/windows-deps.sh: LARKSPUR_WINDOWS_DEPS
# names its folder (default ~/.cache/larkspur/windows-deps).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(_triplet x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${_triplet}-windres)

if(NOT LARKSPUR_WINDOWS_DEPS)
  set(LARKSPUR_WINDOWS_DEPS "$ENV{HOME}/.cache/larkspur/windows-deps")
endif()
set(LARKSPUR_WINDOWS_DEPS "${LARKSPUR_WINDOWS_DEPS}" CACHE PATH
    "Folder of the cross-built libraries (scripts/windows-deps.sh)")
set(CMAKE_FIND_ROOT_PATH /usr/${_triplet} "${LARKSPUR_WINDOWS_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config looks at the cross-built libraries only, and names them by the
# folder it found them in (the stable link), not by the build's own folder,
# so that a rebuilt set of libraries takes the same paths.
set(ENV{PKG_CONFIG_LIBDIR} "${LARKSPUR_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(PKG_CONFIG_ARGN --define-prefix)

# One executable (or library) each, with the C and C++ runtimes and every
# library inside.
set(ZLIB_USE_STATIC_LIBS ON)
# GCC 12's <typeinfo> defines type_info::operator== inline from C++23 on,
# while the static libstdc++ still carries its own out-of-line copy: the two
# are the same function, and the linker is told to take the first.
# Release executables ship without their symbols.
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "-static -static-libgcc -static-libstdc++ -Wl,--allow-multiple-definition")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${CMAKE_EXE_LINKER_FLAGS_INIT}")

get_filename_component(_top "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)

# A compiler cache when the machine has one (scripts/setup.sh --windows
# installs it): the windows and windows-local builds compile the same sources
# with the same flags but for the built-in addresses. Paths below the
# source tree are hashed relative to the build folder, so the two share.
find_program(LARKSPUR_CCACHE ccache)
if(LARKSPUR_CCACHE)
  set(_launcher "${CMAKE_COMMAND};-E;env;CCACHE_BASEDIR=${_top};${LARKSPUR_CCACHE}")
  set(CMAKE_C_COMPILER_LAUNCHER "${_launcher}")
  set(CMAKE_CXX_COMPILER_LAUNCHER "${_launcher}")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR "${_top}/scripts/wine.sh")
