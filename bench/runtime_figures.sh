#!/usr/bin/env bash
# runtime_figures.sh: the DCPS runtime alone, runtime -> runtime, reliable, beside Cyclone's ddsperf in the
# same run, inside a private network namespace that holds only lo.
#   M      samples of 64 B per rate run (default 200000), written back to back; a subscriber gives up 15 s
#          after its start, so a row with losses ends too
#   L      samples of 64 KiB per throughput run (default 5000)
#   WS, WL the runtime writer's window for the 64 B and the 64 KiB rate rows (defaults 4096 and 16):
#          a write waits while that many samples are unacknowledged, and the history holds as many, so
#          that like ddsperf's keep-all writer it never overwrites a sample a reader still lacks. The
#          writer asks for acknowledgements once half its history is outstanding. 16 x 64 KiB = 1 MiB in
#          flight stays within the reader's socket buffer; 512 (32 MiB) lost most datagrams there and
#          measured the repairs instead of the path.
#   WLT    the 64 KiB window over TCP (default 64): a stream loses nothing to a socket buffer, so a
#          deeper window only keeps it busier
#   BATCH  VORLANE_WRITE_BATCH for the rate rows (default 1: back-to-back samples share datagrams, as
#          ddsperf's writer packs them); latency rows always write unbatched, as the daemon does.
#   SECS   seconds per ddsperf run (default 8)
# Runtime rows go over UDPv4 and over TCPv4 (VORLANE_USER_TRANSPORT, same-host pairing off) and over a
# same-host shared-memory pair (the default between two of our participants on one host); the rate is the
# subscriber's first to last sample. ddsperf rows average its subscriber's per-second rate (first and last second left out).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${VORLANE_FIGURES_NETNS:-}" ]; then
  exec unshare -rn env VORLANE_FIGURES_NETNS=1 "$0" "$@"
fi
ip link set lo up
ip link set lo multicast on

build=${VORLANE_BUILD:-$top/build/release}
rt=$build/dcps/vorlane_runtime_stamp
[ -x "$rt" ] || { echo "missing $rt (scripts/build.sh release vorlane_runtime_stamp)" >&2; exit 2; }
command -v ddsperf > /dev/null || { echo "missing ddsperf (cyclonedds-tools)" >&2; exit 2; }
m=${M:-200000}
l=${L:-5000}
ws=${WS:-4096}
wl=${WL:-16}
wlt=${WLT:-64}
secs=${SECS:-8}
batch=${BATCH:-1}
export CYCLONEDDS_URI=file://$top/testing/peers/cyclone/cyclone-lo.xml
export VORLANE_INTERFACE=127.0.0.1 VORLANE_PEERS=127.0.0.1 VORLANE_NO_MULTICAST=1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

runtime_rate() {  # runtime_rate KIND SIZE COUNT WINDOW [BATCH]  (KIND: UDPv4, TCPv4 or shm)
  local kind=$1 size=$2 count=$3 window=$4 b=${5:-$batch} out=$work/rt-$1-$2.out transport=$1 pairing=0
  if [ "$kind" = shm ]; then transport=UDPv4; pairing=1; fi
  VORLANE_SAME_HOST_SHM=$pairing VORLANE_USER_TRANSPORT=$transport \
    "$rt" sub -t "r$kind$size" -n "$count" -T 15 > "$out" 2> /dev/null &
  local s=$!
  VORLANE_WRITE_BATCH=$b VORLANE_SAME_HOST_SHM=$pairing VORLANE_USER_TRANSPORT=$transport \
    "$rt" pub -t "r$kind$size" -n "$count" -i 0 -s "$size" -W "$window" -H "$window" 2> "$out.pub" || true
  wait $s || true
  local line rate got stalls
  line=$(grep -o 'summary.*' "$out" || echo "summary got=0 rate=0/s")
  got=$(sed -E 's/.*got=([0-9]+).*/\1/' <<< "$line")
  rate=$(sed -E 's/.*rate=([0-9.]+)\/s.*/\1/' <<< "$line")
  # A stall is a write that went ahead after 5 s without the window opening.
  stalls=$(grep -o 'stalls=[0-9]*' "$out.pub" | cut -d= -f2 || true)
  awk -v k="$kind" -v s="$size" -v g="$got" -v n="$count" -v r="$rate" -v w="$window" -v st="${stalls:-?}" -v b="$b" \
    'BEGIN { printf "runtime -> runtime %-6s %6d B: %7d of %7d, %10.0f samples/s, %8.1f MB/s, lost %d (window %d, stalls %s, batch %s)\n", k, s, g, n, r, r * s / 1e6, n - g, w, st, b }'
}

runtime_latency() {  # runtime_latency KIND SIZE: 2000 samples, one per ms, p50/p99 of write -> take
  local kind=$1 size=$2 out=$work/lat-$1-$2.out transport=$1 pairing=0
  if [ "$kind" = shm ]; then transport=UDPv4; pairing=1; fi
  VORLANE_SAME_HOST_SHM=$pairing VORLANE_USER_TRANSPORT=$transport \
    "$rt" sub -t "l$kind$size" -n 2000 -T 60 > "$out" 2> /dev/null &
  local s=$!
  VORLANE_SAME_HOST_SHM=$pairing VORLANE_USER_TRANSPORT=$transport \
    "$rt" pub -t "l$kind$size" -n 2000 -i 1000 -s "$size" 2> /dev/null || true
  wait $s || true
  printf "latency runtime -> runtime %-6s %6d B: %s\n" "$kind" "$size" \
    "$(grep -o 'got=[0-9]*\|p50_us=[0-9.]*\|p99_us=[0-9.]*' "$out" | tr '\n' ' ')"
}

ddsperf_rate() {  # ddsperf_rate SIZE (0: ddsperf's own 12-byte KeyedSeq)
  local size=$1 out=$work/dp-$1.out
  ddsperf -D $((secs + 2)) sub > "$out" 2>&1 &
  local s=$!
  sleep 0.5
  if [ "$size" = 0 ]; then ddsperf -D "$secs" pub > /dev/null 2>&1 || true
  else ddsperf -D "$secs" pub size "$size" > /dev/null 2>&1 || true; fi
  wait $s || true
  # "... rate X kS/s Y Mb/s" once a second; drop the first and the last.
  grep -o 'rate [0-9.]* kS/s' "$out" | awk '{ v[NR] = $2 } END {
    n = 0; t = 0; for (i = 2; i < NR; ++i) { t += v[i]; ++n }
    if (n == 0) { printf "no rate\n"; exit }
    printf "%10.0f samples/s\n", t / n * 1000 }' | while read -r line; do
      if [ "$size" = 0 ]; then printf "ddsperf pub -> sub      12 B KS:                    %s\n" "$line"
      else awk -v s="$size" -v l="$line" 'BEGIN { split(l, a, " "); printf "ddsperf pub -> sub  %9d B:                    %10.0f samples/s, %8.1f MB/s\n", s, a[1], a[1] * s / 1e6 }'; fi
    done
}

# Our writer timed by ddsperf's subscriber, and ddsperf's writer feeding our reader, on ddsperf's topic.
cross_rate() {  # cross_rate SIZE
  local size=$1 out=$work/x-$1
  ddsperf -D $((secs + 2)) sub > "$out.dsub" 2>&1 &
  local s=$!
  VORLANE_WRITE_BATCH=$batch VORLANE_SAME_HOST_SHM=0 timeout $((secs + 5)) \
    "$rt" pub -K 1 -n 100000000 -i 0 -s "$size" -W "$ws" -H "$ws" -T "$secs" > /dev/null 2>&1 || true
  wait $s || true
  grep -o 'rate [0-9.]* kS/s' "$out.dsub" | awk -v s="$size" '{ v[NR] = $2 } END {
    n = 0; t = 0; for (i = 2; i < NR; ++i) { t += v[i]; ++n }
    if (n == 0) { printf "runtime -> ddsperf sub %6d B: no rate\n", s; exit }
    printf "runtime -> ddsperf sub %6d B:                  %10.0f samples/s\n", s, t / n * 1000 }'
  VORLANE_SAME_HOST_SHM=0 "$rt" sub -K 1 -n 100000000 -T "$((secs + 1))" > "$out.rsub" 2> /dev/null &
  s=$!
  sleep 0.5
  ddsperf -D "$secs" pub size "$size" > /dev/null 2>&1 || true
  wait $s || true
  printf "ddsperf pub -> runtime %6d B: %s\n" "$size" "$(grep -o 'got=[0-9]*\|rate=[0-9.]*/s' "$out.rsub" | tr '\n' ' ')"
}

ddsperf_rate 0
ddsperf_rate 64
ddsperf_rate 65536
runtime_rate UDPv4 64 "$m" "$ws"
runtime_rate UDPv4 64 "$m" "$ws" 0
runtime_rate UDPv4 65536 "$l" "$wl"
runtime_rate TCPv4 64 "$m" "$ws"
runtime_rate TCPv4 65536 "$l" "$wlt"
runtime_rate shm 64 "$m" "$ws"
runtime_rate shm 65536 "$l" "$wl"
cross_rate 64
for k in UDPv4 shm; do
  runtime_latency "$k" 64
  runtime_latency "$k" 65536
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
