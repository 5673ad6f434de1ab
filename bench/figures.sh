#!/usr/bin/env bash
# figures.sh [echo] [libcoap] [bridge] [observe] [memory]: measures the load tool's figures on
# loopback inside a private network namespace (so the bridge's DDS participant cannot reach any
# network), each server pinned to SERVER_CPU and the load to LOAD_CPU. Without arguments:
# echo libcoap bridge observe memory. SECS sets the length of each load run (default 10).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${VORLANE_FIGURES_NETNS:-}" ]; then
  exec unshare -n env VORLANE_FIGURES_NETNS=1 "$0" "$@"
fi
ip link set lo up

build=${VORLANE_BUILD:-$top/build/release}
tool=$build/coap-bench/vorlane-coap-bench
daemon=$build/coap-bridge/vorlane-coap-bridged
secs=${SECS:-10}
server_cpu=${SERVER_CPU:-0}
load_cpu=${LOAD_CPU:-1}
port=5683
target=127.0.0.1:$port
[ $# -gt 0 ] || set -- echo libcoap bridge observe memory

server_pid=
probe=()  # extra arguments of the readiness GET (--echo-peer for the echo loop)
start_server() {  # start_server CMD...: runs the server pinned, waits until it answers a GET
  taskset -c "$server_cpu" "$@" > /tmp/vorlane-figures-server.log 2>&1 &
  server_pid=$!
  for _ in $(seq 50); do
    if "$tool" get --target "$target" --path .well-known/core --requests 1 --ack-timeout 100 \
         --max-retransmit 0 --quiet --json "${probe[@]}" 2>/dev/null | grep -q '"answered":1'; then
      return 0
    fi
    sleep 0.1
  done
  echo "server did not answer: $*" >&2
  cat /tmp/vorlane-figures-server.log >&2
  return 1
}
stop_server() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  server_pid=
}
trap stop_server EXIT

load() {  # load ARGS...: one pinned run, summary line to stdout
  taskset -c "$load_cpu" "$tool" "$@" --target "$target" --duration "$secs" --quiet
}

# Figures 1-3 share this matrix; "4 clients, CON" is the goal row.
post_matrix() {  # post_matrix EXTRA-ARGS...
  for type in CON NON; do
    for clients in 1 4 16; do
      flag=; [ "$type" = NON ] && flag=--non
      load post $flag --size 64 --clients "$clients" --outstanding 16 "$@"
    done
  done
}

rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }

for figure in "$@"; do
  case "$figure" in
    echo)
      echo "== 3. UDP echo ceiling (recvfrom -> sendto, one thread)"
      probe=(--echo-peer)
      start_server "$tool" echo --bind "$target"
      post_matrix --echo-peer
      stop_server
      probe=() ;;
    libcoap)
      echo "== 2. libcoap coap-server-notls -d 16"
      start_server coap-server-notls -d 16 -A 127.0.0.1 -p "$port"
      load post --requests 1 > /dev/null  # creates the resource; later POSTs change it
      post_matrix
      stop_server ;;
    bridge)
      echo "== 1. bridge, topic Bench (bidir)"
      start_server "$daemon" --config "$top/bench/bridge.yaml"
      post_matrix
      stop_server ;;
    observe)
      echo "== 4. bridge observe fan-out, 1 publisher"
      start_server "$daemon" --config "$top/bench/bridge.yaml"
      for observers in 100 1000; do
        load observe --observers "$observers" --clients 32 --size 64 --outstanding 1
      done
      stop_server ;;
    memory)
      echo "== 5. bridge resident memory (VmRSS)"
      start_server "$daemon" --config "$top/bench/bridge.yaml"
      sleep 2
      echo "idle: $(rss_kib "$server_pid") KiB"
      "$tool" observe --target "$target" --observers 1000 --clients 32 --duration "$secs" --rate 10 --quiet \
        > /dev/null &
      sleep $((secs / 2))
      echo "1000 observers: $(rss_kib "$server_pid") KiB"
      wait $!
      "$tool" observe --target "$target" --observers 10000 --clients 64 --duration "$secs" --rate 10 --quiet \
        > /dev/null &
      sleep $((secs / 2))
      echo "10000 observers: $(rss_kib "$server_pid") KiB"
      wait $!
      load post --clients 4 --outstanding 16 > /dev/null &
      peak=0
      for _ in $(seq "$secs"); do
        sleep 1
        now=$(rss_kib "$server_pid")
        [ "$now" -gt "$peak" ] && peak=$now
      done
      wait $!
      echo "during a ${secs} s CON POST load (4 x 16): peak $peak KiB"
      stop_server ;;
    *) echo "unknown figure: $figure" >&2; exit 2 ;;
  esac
done
