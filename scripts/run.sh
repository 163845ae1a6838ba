#!/usr/bin/env bash
# Builds the launcher for the demo and starts it: the README's run command.
#
# The demo build's release host is nginx on 127.0.0.1:28411, started here
# with the demo game published as release 1.0.0 (scripts/demo-release.sh
# publishes others), signed with the demo's release key
# (build/demo/release-key). Arguments go to the launcher, e.g. a play link:
#   scripts/run.sh 'quellan://play?token=...'
# Closing the launcher stops the host this run started.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"

bash scripts/setup.sh
# The demo's releases are signed with a key of its own, which its build
# carries.
cmake --preset demo -DLAUNCHER_RELEASE_PUBKEY="$(scripts/demo-key.sh)"
cmake --build --preset demo

if [[ -f build/demo/host/www/VERSION ]]; then
  scripts/demo-release.sh --sign-current
else
  scripts/demo-release.sh 1.0.0
fi
host=$(scripts/demo-host.sh start)
echo "$host"
if [[ $host != *"already runs"* ]]; then
  trap 'scripts/demo-host.sh stop' EXIT
fi
build/demo/src/main/larkspur-launcher "$@"
