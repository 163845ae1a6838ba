#!/usr/bin/env bash
# Builds the launcher and starts it: the README's run command.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"

bash scripts/setup.sh
cmake --preset release
cmake --build --preset release
exec build/release/src/main/larkspur-launcher "$@"
