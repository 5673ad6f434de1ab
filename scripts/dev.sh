#!/usr/bin/env bash
# Installs what is missing, builds the daemon and runs it with the example configuration
# (examples/bridge.yaml: the development defaults plus two demonstration topics and /metrics).
# Arguments replace that configuration and are passed to the daemon (e.g. --config my.yaml).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh" build
"$top/scripts/build.sh" release vorlane-coap-bridged
[ $# -gt 0 ] || set -- --config "$top/examples/bridge.yaml"
# DDS stays on this machine unless the caller says otherwise: loopback interface, unicast peers on
# loopback, multicast only when the loopback device has it (else it would leave by the default route).
export VORLANE_INTERFACE=${VORLANE_INTERFACE:-127.0.0.1}
export VORLANE_PEERS=${VORLANE_PEERS:-127.0.0.1}
if [ -z "${VORLANE_NO_MULTICAST+x}" ] && ! ip link show lo 2>/dev/null | grep -q MULTICAST; then
  export VORLANE_NO_MULTICAST=1
fi
exec "$top/build/release/coap-bridge/vorlane-coap-bridged" "$@"
