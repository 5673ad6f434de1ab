#!/usr/bin/env bash
# Installs what is missing, builds the daemon and runs it with the example configuration
# (examples/bridge.yaml: the development defaults plus two demonstration topics and /metrics).
# Arguments replace that configuration and are passed to the daemon (e.g. --config my.yaml).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh" build
"$top/scripts/build.sh" release vorlane-coap-bridged
[ $# -gt 0 ] || set -- --config "$top/examples/bridge.yaml"
exec "$top/build/release/coap-bridge/vorlane-coap-bridged" "$@"
