#!/usr/bin/env bash
# soak.sh: the daemon under steady CoAP and DDS load for a bounded time, inside a private network
# namespace that holds only lo (every participant is pinned to 127.0.0.1 with unicast discovery as well).
#   DURATION     seconds of load (default 600)
#   POST_RATE    CoAP POST/s of vorlane-coap-bench into a topic nobody reads back (default 500)
#   POST_LOOPS   coap-client-notls loops posting valid peers::Blob bodies into the topic two DDS
#                subscribers read (default 2; each posts as fast as one process per request goes)
#   OBSERVERS    CoAP observers of the observe run (default 50), OBS_RATE its POST/s (default 50)
#   DDS_INTERVAL ms between samples of each DDS publisher (default 10, i.e. up to 100/s each)
# Load: coap-client-notls loops POSTing into soak_in, read by a Cyclone DDS and a Fast DDS subscriber
# (the bench's bodies are not CDR, so it loads soak_load instead, which no DDS peer reads);
# vorlane-coap-bench observe on soak_obs; a Cyclone DDS and a Fast DDS publisher into soak_out_c and
# soak_out_f, each watched by a coap-client observer. Every 10 s one line: RSS, CPU of the daemon,
# counters and the load average. At the end: RSS drift after the first minute (a third of the run when
# shorter; RSS_SETTLE seconds when set), reliable samples lost in both directions, and errors. Exit 0
# when RSS stays within 10 %, nothing reliable was lost and nothing failed.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${VORLANE_SOAK_NETNS:-}" ]; then
  exec unshare -rn env VORLANE_SOAK_NETNS=1 "$0" "$@"
fi
ip link set lo up

duration=${DURATION:-600}
post_rate=${POST_RATE:-500}
post_loops=${POST_LOOPS:-2}
observers=${OBSERVERS:-50}
obs_rate=${OBS_RATE:-50}
dds_interval=${DDS_INTERVAL:-10}
build=${VORLANE_BUILD:-$top/build/release}
daemon=$build/coap-bridge/vorlane-coap-bridged
bench=$build/coap-bench/vorlane-coap-bench
cpub=$build/testing/peers/cyclone_blob_pub
csub=$build/testing/peers/cyclone_blob_sub
fdds=$build/testing/peers/fastdds_blob
for f in "$daemon" "$bench" "$cpub" "$csub" "$fdds"; do
  [ -x "$f" ] || {
    echo "missing $f (scripts/build.sh release vorlane-coap-bridged vorlane-coap-bench cyclone_blob_pub cyclone_blob_sub fastdds_blob)" >&2
    exit 2
  }
done
command -v coap-client-notls >/dev/null || { echo "missing coap-client-notls (libcoap3-bin)" >&2; exit 2; }
export CYCLONEDDS_URI=file://$top/testing/peers/cyclone/cyclone-lo.xml
export FASTRTPS_DEFAULT_PROFILES_FILE=$top/testing/peers/fastdds/fastdds-lo.xml
export VORLANE_INTERFACE=127.0.0.1 VORLANE_PEERS=127.0.0.1 VORLANE_NO_MULTICAST=1

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

metrics_url=http://127.0.0.1:9090/metrics
{
  echo "coap:"
  echo "  bind: 127.0.0.1:5683"
  echo "metrics:"
  echo "  enabled: true"
  echo "  address: 127.0.0.1:9090"
  echo "topics:"
  for t in soak_in:in soak_load:in soak_obs:bidir soak_out_c:out soak_out_f:out; do
    echo "  - dds_name: ${t%%:*}"
    echo "    dds_type: peers::Blob"
    echo "    direction: ${t##*:}"
    echo "    keyed: false"
  done
} >"$work/bridge.yaml"
"$daemon" --config "$work/bridge.yaml" >"$work/daemon.log" 2>&1 &
daemon_pid=$!
pids+=("$daemon_pid")
for _ in $(seq 100); do grep -q running "$work/daemon.log" && break; sleep 0.1; done
grep -q running "$work/daemon.log" || { cat "$work/daemon.log" >&2; exit 1; }

metric() {  # metric NAME: its value in the last scrape, 0 when absent
  awk -v n="$1" '$1 == n { print $2; found = 1 } END { if (!found) print 0 }' "$work/scrape"
}
scrape() { curl -s --max-time 2 "$metrics_url" >"$work/scrape" || : >"$work/scrape"; }
wait_for() {  # wait_for FILE TEXT: at most 20 s
  for _ in $(seq 200); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "timed out waiting for '$2' in $1" >&2
  return 1
}

# Subscribers first, matched before the first POST: the topic is volatile.
"$csub" -t soak_in -q -n 0 -T $((duration + 120)) >"$work/csub.out" 2>"$work/csub.err" &
csub_pid=$!
pids+=("$csub_pid")
"$fdds" sub -t soak_in -q -n 0 -T $((duration + 120)) >"$work/fsub.out" 2>"$work/fsub.err" &
fsub_pid=$!
pids+=("$fsub_pid")
wait_for "$work/csub.err" matched
wait_for "$work/fsub.err" matched

# Observers of the DDS publishers' topics, bounded by -s.
for t in soak_out_c soak_out_f; do
  coap-client-notls -B 5 -s "$((duration + 20))" -m get "coap://127.0.0.1/$t" >/dev/null 2>&1 &
  pids+=("$!")
done
sleep 1

# The publishers sleep between writes and fall a few ms behind per sample on a busy machine; the count
# keeps them within the run.
per_pub=$((duration * 1000 / (dds_interval + 3)))
"$cpub" -t soak_out_c -q -n "$per_pub" -i "$dds_interval" -p "file:/dev/null" -s -w 20 >"$work/cpub.out" 2>&1 &
cpub_pid=$!
"$fdds" pub -t soak_out_f -q -n "$per_pub" -i "$dds_interval" -p "str:soak" -s -w 20 >"$work/fpub.out" 2>&1 &
fpub_pid=$!
"$bench" post --target 127.0.0.1:5683 --path soak_load --size 64 --clients 2 --outstanding 4 \
  --rate "$post_rate" --duration "$duration" --quiet --json >"$work/post.json" 2>&1 &
post_pid=$!
"$bench" observe --target 127.0.0.1:5683 --path soak_obs --observers "$observers" --rate "$obs_rate" \
  --duration "$duration" --quiet --json >"$work/observe.json" 2>&1 &
obs_pid=$!
# A peers::Blob body: 4-byte little-endian length, then the bytes.
{ printf '\074\000\000\000'; head -c 60 /dev/zero | tr '\0' 's'; } >"$work/blob.bin"
post_loop() {  # post_loop N: POSTs until the duration is over; counts answers without an error line
  local ok=0 bad=0 end=$((SECONDS + duration))
  while [ "$SECONDS" -lt "$end" ]; do
    if coap-client-notls -B 3 -m post -f "$work/blob.bin" coap://127.0.0.1/soak_in >"$work/cc$1.out" 2>&1 &&
      [ ! -s "$work/cc$1.out" ]; then
      ok=$((ok + 1))
    else
      bad=$((bad + 1))
      cp "$work/cc$1.out" "$work/cc$1.last-error"
    fi
  done
  echo "$ok $bad" >"$work/loop$1.count"
}
loop_pids=()
for i in $(seq "$post_loops"); do
  post_loop "$i" &
  loop_pids+=("$!")
done
pids+=("$cpub_pid" "$fpub_pid" "$post_pid" "$obs_pid" "${loop_pids[@]}")

ticks() { awk '{ print $14 + $15 }' "/proc/$daemon_pid/stat"; }
hz=$(getconf CLK_TCK)
printf '%6s %9s %6s %10s %10s %10s %7s  %s\n' t_s rss_kib cpu_% coap_in dds_in dds_out errors loadavg
start=$(date +%s)
last_ticks=$(ticks)
rss_log=$work/rss
: >"$rss_log"
cpu_sum=0
cpu_n=0
while :; do
  sleep 10
  now=$(($(date +%s) - start))
  kill -0 "$daemon_pid" 2>/dev/null || { echo "daemon died" >&2; cat "$work/daemon.log" >&2; exit 1; }
  t=$(ticks)
  cpu=$(((t - last_ticks) * 100 / (hz * 10)))
  last_ticks=$t
  cpu_sum=$((cpu_sum + cpu))
  cpu_n=$((cpu_n + 1))
  rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$daemon_pid/status")
  echo "$now $rss" >>"$rss_log"
  scrape
  printf '%6d %9d %6d %10s %10s %10s %7s  %s\n' "$now" "$rss" "$cpu" "$(metric vorlane_coap_frames_in_total)" \
    "$(metric vorlane_coap_dds_samples_in_total)" "$(metric vorlane_coap_dds_samples_out_total)" \
    "$(metric vorlane_coap_errors_total)" "$(cut -d' ' -f1-3 /proc/loadavg)"
  # The loads end on their own; the DDS publishers wait for their acknowledgements first.
  running=0
  for p in "$post_pid" "$obs_pid" "$cpub_pid" "$fpub_pid" "${loop_pids[@]}"; do
    kill -0 "$p" 2>/dev/null && running=1
  done
  [ "$running" -eq 0 ] && break
  if [ "$now" -gt $((duration + 120)) ]; then
    echo "loads still running $((duration + 120)) s after the start" >&2
    break
  fi
done
wait "$cpub_pid" || echo "cyclone publisher: exit $?, $(tail -1 "$work/cpub.out")" >&2
wait "$fpub_pid" || echo "fast dds publisher: exit $?, $(tail -1 "$work/fpub.out")" >&2
sleep 2
kill -TERM "$csub_pid" "$fsub_pid" 2>/dev/null || true
wait "$csub_pid" "$fsub_pid" 2>/dev/null || true
scrape

json() { python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(d.get(sys.argv[2], 0))' "$1" "$2"; }
posted=0
loop_errors=0
for i in $(seq "$post_loops"); do
  read -r ok bad <"$work/loop$i.count" || { ok=0; bad=1; }
  posted=$((posted + ok))
  loop_errors=$((loop_errors + bad))
  [ -e "$work/cc$i.last-error" ] && echo "coap-client loop $i, last error: $(head -c 200 "$work/cc$i.last-error")" >&2
done
got_c=$(sed -n 's/^summary got=\([0-9]*\).*/\1/p' "$work/csub.out")
got_f=$(sed -n 's/^summary got=\([0-9]*\).*/\1/p' "$work/fsub.out")
published=$((2 * per_pub))
taken=$(metric vorlane_coap_dds_samples_out_total)
# Samples the observe run wrote into its own topic also count as taken; subtract them.
obs_posted=$(($(json "$work/observe.json" answered) - $(json "$work/observe.json" errors)))
taken_pub=$((taken - obs_posted))
lost_c=$((posted - ${got_c:-0}))
lost_f=$((posted - ${got_f:-0}))
lost_in=$((published - taken_pub))
clamp() { [ "$1" -lt 0 ] && echo 0 || echo "$1"; }
lost=$(($(clamp $lost_c) + $(clamp $lost_f) + $(clamp $lost_in)))
errors=$(($(metric vorlane_coap_errors_total) +
  $(json "$work/post.json" errors) + $(json "$work/post.json" lost) + $(json "$work/observe.json" errors) +
  $(json "$work/observe.json" lost) + loop_errors))

rss_drift() {  # rss_drift FROM_S: "base min max drift%" over the samples from that second on
  awk -v b="$1" '$1 >= b { if (!n++) base = $2; if ($2 < min || n == 1) min = $2; if ($2 > max) max = $2 }
    END { d = (max - base > base - min ? max - base : base - min); printf "%d %d %d %.1f\n", base, min, max, base ? 100 * d / base : 100 }' "$rss_log"
}
base_t=${RSS_SETTLE:-$((duration < 180 ? duration / 3 : 60))}
read -r rss_base rss_min rss_max drift < <(rss_drift "$base_t")

echo
echo "== soak: ${duration} s, POST ${post_rate}/s, observe ${observers} observers at ${obs_rate}/s, 2 DDS publishers, ${per_pub} samples each, ${dds_interval} ms apart"
echo "post:    $(cat "$work/post.json")"
echo "observe: $(cat "$work/observe.json")"
echo "coap-client loops: ${posted} POSTs answered without error, ${loop_errors} with an error or none"
echo "CoAP -> DDS: ${posted} POSTs written; Cyclone got ${got_c:-none}, Fast DDS got ${got_f:-none}"
echo "  Cyclone subscriber: $(tail -1 "$work/csub.out") $(tail -1 "$work/csub.err")"
echo "  Fast DDS subscriber: $(tail -1 "$work/fsub.out") $(tail -1 "$work/fsub.err")"
echo "DDS -> CoAP: ${published} published by Cyclone and Fast DDS; the bridge took ${taken_pub}"
echo "daemon CPU: mean $((cpu_n ? cpu_sum / cpu_n : 0)) % of one core; load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "RSS after ${base_t} s: ${rss_base} KiB, then ${rss_min}..${rss_max} KiB: drift ${drift} %"
# Each client's message-id deduplication state lives for EXCHANGE_LIFETIME (247 s) before it is
# forgotten, so the resident set only settles after that; say how flat it is from then on.
if [ "$duration" -ge 400 ]; then
  read -r b2 lo2 hi2 d2 < <(rss_drift 300)
  echo "RSS after 300 s (past the 247 s exchange lifetime): ${b2} KiB, then ${lo2}..${hi2} KiB: drift ${d2} %"
fi
# Unicast discovery announces to the ports of absent participant indices too; the kernel refuses those.
echo "DDS send errors (announcements to unused discovery ports): $(awk '/^dds_transport_send_errors_total/ { n += $2 } END { print n + 0 }' "$work/scrape")"
echo "reliable samples lost: ${lost}"
echo "errors: ${errors}"
ok=1
awk -v d="$drift" 'BEGIN { exit !(d <= 10) }' || ok=0
[ "$lost" -eq 0 ] || ok=0
[ "$errors" -eq 0 ] || ok=0
[ "$ok" -eq 1 ] && echo "soak: PASS" || { echo "soak: FAIL"; exit 1; }
