#!/usr/bin/env bash
# Builds the launcher for the demo and starts it: the README's run command.
#
# The demo build's release host is nginx on 127.0.0.1:28411, started here
# with the demo game published as release 1.0.0 (scripts/demo-release.sh
# publishes others). Arguments go to the launcher, e.g. a play link:
#   scripts/run.sh 'quellan://play?token=...'
# Closing the launcher stops the host this run started.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"

bash scripts/setup.sh
cmake --preset demo
cmake --build --preset demo

[[ -f build/demo/host/www/VERSION ]] || scripts/demo-release.sh 1.0.0
host=$(scripts/demo-host.sh start)
echo "$host"
if [[ $host != *"already runs"* ]]; then
  trap 'scripts/demo-host.sh stop' EXIT
fi
build/demo/src/main/larkspur-launcher "$@"
