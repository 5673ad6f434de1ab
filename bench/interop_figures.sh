#!/usr/bin/env bash
# interop_figures.sh: latency and rate through the bridge between CoAP and a Cyclone DDS peer, beside
# Cyclone-to-Cyclone in the same run, inside a private network namespace that holds only lo.
#   N            samples per latency run (default 2000), one per millisecond, 64-byte Blobs
#   M            samples per rate run (default 50000), written as fast as the writer goes
# Latency = receive time minus a CLOCK_MONOTONIC stamp the sender put into the payload (same machine).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${VORLANE_FIGURES_NETNS:-}" ]; then
  exec unshare -rn env VORLANE_FIGURES_NETNS=1 "$0" "$@"
fi
ip link set lo up

build=${VORLANE_BUILD:-$top/build/release}
daemon=$build/coap-bridge/vorlane-coap-bridged
pub=$build/testing/peers/cyclone_blob_pub
sub=$build/testing/peers/cyclone_blob_sub
rt=$build/dcps/vorlane_runtime_stamp
stamp="python3 $top/bench/coap_stamp.py"
n=${N:-2000}
m=${M:-50000}
for f in "$daemon" "$pub" "$sub" "$rt"; do
  [ -x "$f" ] || { echo "missing $f (scripts/build.sh release vorlane-coap-bridged cyclone_blob_pub cyclone_blob_sub vorlane_runtime_stamp)" >&2; exit 2; }
done
export CYCLONEDDS_URI=file://$top/testing/peers/cyclone/cyclone-lo.xml
export VORLANE_INTERFACE=127.0.0.1 VORLANE_PEERS=127.0.0.1 VORLANE_NO_MULTICAST=1

work=$(mktemp -d)
daemon_pid=
cleanup() {
  [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
head -c 64 /dev/zero > "$work/64.bin"

{
  echo "coap:"
  echo "  bind: 127.0.0.1:5683"
  echo "topics:"
  for t in lat_in:in lat_out:out rate_in:in rate_out:out; do
    echo "  - dds_name: ${t%%:*}"
    echo "    dds_type: peers::Blob"
    echo "    direction: ${t##*:}"
    echo "    keyed: false"
  done
} > "$work/bridge.yaml"
"$daemon" --config "$work/bridge.yaml" > "$work/daemon.log" 2>&1 &
daemon_pid=$!
for _ in $(seq 100); do grep -q running "$work/daemon.log" && break; sleep 0.1; done

wait_matched() {  # wait_matched LOG: until the subscriber reports its first match (at most 20 s)
  for _ in $(seq 200); do grep -q matched "$1" && { sleep 0.5; return 0; }; sleep 0.1; done
  echo "no match: $1" >&2
  return 1
}
summary() { grep -o 'summary.*' "$1" || echo "(none: $(tail -1 "$1"))"; }

echo "== latency, $n samples of 64 B, 1 per ms (p50/p99 in the summary lines)"
"$sub" -t c2c -m -q -n "$n" -T 60 > "$work/c2c.out" 2> "$work/c2c.err" &
s=$!
"$pub" -t c2c -m -q -n "$n" -i 1 -p "file:$work/64.bin" 2> /dev/null || true
wait $s || true
echo "Cyclone -> Cyclone:          $(summary "$work/c2c.out")"

# The runtime alone, without the CoAP hop: its DDS side beside Cyclone's.
"$sub" -t v2c -m -q -n "$n" -T 60 > "$work/v2c.out" 2> /dev/null &
s=$!
"$rt" pub -t v2c -n "$n" -i 1000 -s 64 2> /dev/null || true
wait $s || true
echo "runtime -> Cyclone:          $(summary "$work/v2c.out")"

"$rt" sub -t c2v -n "$n" -T 60 > "$work/c2v.out" 2> /dev/null &
s=$!
sleep 0.3
"$pub" -t c2v -m -q -n "$n" -i 1 -p "file:$work/64.bin" -S 500 2> /dev/null || true
wait $s || true
echo "Cyclone -> runtime:          $(summary "$work/c2v.out")"

"$sub" -t lat_in -m -q -n "$n" -T 60 > "$work/in.out" 2> "$work/in.err" &
s=$!
wait_matched "$work/in.err" || true
$stamp post 127.0.0.1:5683 lat_in "$n" 1000 64 > /dev/null
wait $s || true
echo "CoAP POST -> bridge -> Cyclone: $(summary "$work/in.out")"

$stamp observe 127.0.0.1:5683 lat_out "$n" 60 > "$work/out.out" &
s=$!
sleep 0.3
"$pub" -t lat_out -m -q -n "$n" -i 1 -p "file:$work/64.bin" -S 500 2> /dev/null || true
wait $s || true
echo "Cyclone -> bridge -> CoAP observer: $(summary "$work/out.out")"

echo "== samples/s, $m samples of 64 B as fast as the writer goes (reliable)"
"$sub" -t c2c_rate -m -q -n "$m" -T 60 > "$work/c2cr.out" 2> /dev/null &
s=$!
"$pub" -t c2c_rate -m -q -n "$m" -i 0 -p "file:$work/64.bin" 2> /dev/null || true
wait $s || true
echo "Cyclone -> Cyclone:          $(summary "$work/c2cr.out")"

$stamp observe 127.0.0.1:5683 rate_out "$m" 30 > "$work/outr.out" &
s=$!
sleep 0.3
"$pub" -t rate_out -m -q -n "$m" -i 0 -p "file:$work/64.bin" -S 500 2> /dev/null || true
wait $s || true
echo "Cyclone -> bridge -> CoAP observer: $(summary "$work/outr.out")"

"$sub" -t rate_in -m -q -n 0 -T 15 > "$work/inr.out" 2> "$work/inr.err" &
s=$!
wait_matched "$work/inr.err" || true
echo "CoAP NON POST flood: $($stamp post 127.0.0.1:5683 rate_in "$m" 0 64)"
wait $s || true
echo "CoAP POST -> bridge -> Cyclone: $(summary "$work/inr.out")"
