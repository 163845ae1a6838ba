#!/usr/bin/env bash
# Builds the launcher and runs every test: the README's test command and what
# CI runs. Installs whatever is missing first. Extra arguments go to ctest
# (for example `-L slow` or `-LE slow`).
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"

bash scripts/setup.sh --windows
bash scripts/check-format.sh

# The Windows build first: its libraries cross-built from Debian's sources
# (once; kept in ~/.cache/larkspur), then the core and its tests. The Linux
# suite runs its Play under Wine with what this builds.
bash scripts/windows-deps.sh >/dev/null
cmake --preset windows-tests
cmake --build --preset windows-tests
# The release launcher too, made for the tests' release host: the Windows
# page tests run it beside the windows-tests one.
cmake --preset windows-local
cmake --build --preset windows-local

cmake --preset dev -DLARKSPUR_WINDOWS_TESTS_DIR="$top/build/windows-tests" \
  -DLARKSPUR_WINDOWS_RELEASE_DIR="$top/build/windows-local"
cmake --build --preset dev
ctest --preset dev "$@"
ctest --preset windows-tests "$@"

# The fuzz targets build with clang and each runs for a short fixed time; the
# launcher builds the way a newcomer first tries, with CMake's default
# generator and no preset; and the Windows core builds for release.
if (($# == 0)); then
  cmake -S . -B build/plain -DLARKSPUR_BUILD_TESTS=OFF
  cmake --build build/plain --parallel "$(nproc)"
  cmake --preset windows
  cmake --build --preset windows
  cmake --preset fuzz
  cmake --build --preset fuzz
  ctest --preset fuzz
fi
