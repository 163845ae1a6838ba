#!/usr/bin/env bash
# Builds the launcher and runs every test: the README's test command and what
# CI runs. Installs whatever is missing first. Extra arguments go to ctest
# (for example `-L slow` or `-LE slow`).
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"

bash scripts/setup.sh
bash scripts/check-format.sh
cmake --preset dev
cmake --build --preset dev
ctest --preset dev "$@"

# The fuzz targets build with clang and each runs for a short fixed time; and
# the launcher builds the way a newcomer first tries, with CMake's default
# generator and no preset.
if (($# == 0)); then
  cmake -S . -B build/plain -DLARKSPUR_BUILD_TESTS=OFF
  cmake --build build/plain --parallel "$(nproc)"
  cmake --preset fuzz
  cmake --build --preset fuzz
  ctest --preset fuzz
fi
