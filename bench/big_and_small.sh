#!/usr/bin/env bash
# big_and_small.sh: how much a 64 B writer's latency suffers while a writer of the same participant sends
# big samples (16 MiB by default) to four readers, against the same 64 B writer alone; runtime to
# runtime, inside a private network namespace that holds only lo.
#   N      small samples per run (default 2000), one per ms, 64 B
#   BIG    size of a big sample in bytes (default 16777216); big samples go back to back for as long as
#          the small ones are written
#   KINDS  paths to measure (default "UDPv4 shm": UDP with same-host pairing off, and the default
#          same-host shared-memory pairs)
# Each row: p50/p99 of the small samples' write -> take, and how many big samples went out meanwhile.
# Every run is bounded: a subscriber gives up after 60 s, the big readers are ended with the run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${VORLANE_FIGURES_NETNS:-}" ]; then
  exec unshare -rn env VORLANE_FIGURES_NETNS=1 "$0" "$@"
fi
ip link set lo up

build=${VORLANE_BUILD:-$top/build/release}
rt=$build/dcps/vorlane_runtime_stamp
[ -x "$rt" ] || { echo "missing $rt (scripts/build.sh release vorlane_runtime_stamp)" >&2; exit 2; }
n=${N:-2000}
big=${BIG:-16777216}
kinds=${KINDS:-UDPv4 shm}
export VORLANE_INTERFACE=127.0.0.1 VORLANE_PEERS=127.0.0.1 VORLANE_NO_MULTICAST=1
work=$(mktemp -d)
big_pids=()
cleanup() {
  for p in "${big_pids[@]}"; do kill "$p" 2> /dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

run() {  # run KIND WITH_BIG(0|1)
  local kind=$1 with_big=$2 transport=$1 pairing=0 tag=$1-$2
  if [ "$kind" = shm ]; then transport=UDPv4; pairing=1; fi
  export VORLANE_SAME_HOST_SHM=$pairing VORLANE_USER_TRANSPORT=$transport
  local extra=()
  big_pids=()
  if [ "$with_big" = 1 ]; then
    for i in 1 2 3 4; do
      "$rt" sub -t "big$tag" -n 1000000 -T 90 > "$work/big-$tag-$i.out" 2> /dev/null &
      big_pids+=($!)
    done
    extra=(-B "$big" -U "big$tag" -R 4 -I 0)
  fi
  "$rt" sub -t "small$tag" -n "$n" -T 60 > "$work/small-$tag.out" 2> /dev/null &
  local s=$!
  "$rt" pub -t "small$tag" -n "$n" -i 1000 -s 64 -T 60 "${extra[@]}" 2> "$work/pub-$tag.err" || true
  wait $s || true
  for p in "${big_pids[@]}"; do kill "$p" 2> /dev/null || true; done
  for p in "${big_pids[@]}"; do wait "$p" 2> /dev/null || true; done
  big_pids=()
  local written="-"
  if [ "$with_big" = 1 ]; then
    written=$(grep -o 'big written=.*' "$work/pub-$tag.err" | sed 's/big written=//' || true)
    written=${written:-0}
  fi
  printf "64 B %-6s %-22s %s big samples written: %s\n" "$kind" \
    "$([ "$with_big" = 1 ] && echo "beside $big B x4:" || echo "alone:")" \
    "$(grep -o 'got=[0-9]*\|p50_us=[0-9.]*\|p99_us=[0-9.]*' "$work/small-$tag.out" | tr '\n' ' ')" "$written"
}

for k in $kinds; do
  run "$k" 0
  run "$k" 1
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
