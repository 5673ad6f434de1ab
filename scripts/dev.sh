#!/usr/bin/env bash
# Installs what is missing, builds the daemon and runs it on its development defaults.
# Arguments are passed to the daemon (e.g. --config examples/bridge.yaml).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh" build
"$top/scripts/build.sh" release vorlane-coap-bridged
exec "$top/build/release/coap-bridge/vorlane-coap-bridged" "$@"
