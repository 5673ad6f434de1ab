#!/usr/bin/env bash
# figures.sh [echo] [libcoap] [bridge] [observe] [memory] [dtls] [libcoap-dtls]: measures the load
# tool's figures on loopback inside a private network namespace (so the bridge's DDS participant cannot
# reach any network), each server pinned to SERVER_CPU and the load to LOAD_CPU. Without arguments:
# echo libcoap bridge observe memory. SECS sets the length of each load run (default 10).
# dtls and libcoap-dtls need the openssl command and curl.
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
repeat=${REPEAT:-1}  # dtls, libcoap-dtls: rounds of the POST rows, for a machine that others load too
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

load() {  # load ARGS...: one pinned run, summary line to stdout
  taskset -c "$load_cpu" "$tool" "$@" --target "$target" --duration "$secs" --quiet
}

# coaps:// figures: the PSK of bench/bridge-dtls.yaml, and an ECDSA P-256 certificate made here.
dtls_target=127.0.0.1:$((port + 1))
dtls_psk=bench:bench-psk-0123456789
pki=
make_pki() {
  [ -n "$pki" ] && return 0
  pki=$(mktemp -d)
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$pki/bridge.key" \
    -out "$pki/bridge.crt" -subj /CN=127.0.0.1 -days 2 2> /dev/null
  export VORLANE_BENCH_DTLS_CERT=$pki/bridge.crt VORLANE_BENCH_DTLS_KEY=$pki/bridge.key
}
cleanup() {
  stop_server
  [ -n "$pki" ] && rm -rf "$pki"
  return 0
}
trap cleanup EXIT
dload() {  # dload ARGS...: one pinned run against the coaps:// port
  taskset -c "$load_cpu" "$tool" "$@" --target "$dtls_target" --duration "$secs" --quiet
}
dtls_sessions() { curl -s http://127.0.0.1:9090/metrics | grep '^vorlane_coap_dtls_sessions_active' || true; }
loadavg() { echo "   [uptime:$(uptime | sed 's/.*load average/ load average/')]"; }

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
    dtls)
      echo "== 6. bridge over coaps:// (DTLS 1.2) beside coap://, one daemon"
      make_pki
      start_server "$daemon" --config "$top/bench/bridge-dtls.yaml"
      for clients in $(for _ in $(seq "$repeat"); do echo 1 4; done); do
        loadavg
        echo "-- coap://, CON ${clients} x 16"
        load post --size 64 --clients "$clients" --outstanding 16
        echo "-- coaps:// PSK, CON ${clients} x 16"
        dload post --size 64 --clients "$clients" --outstanding 16 --dtls-psk "$dtls_psk"
        echo "-- coaps:// ECDSA certificate, CON ${clients} x 16"
        dload post --size 64 --clients "$clients" --outstanding 16 --dtls-cert-ca "$pki/bridge.crt"
      done
      loadavg
      echo "-- full handshakes, PSK, 8 at a time from 8 addresses"
      dload handshake --clients 8 --sources 8 --dtls-psk "$dtls_psk"
      echo "-- full handshakes, ECDSA P-256 certificate, 8 at a time from 8 addresses"
      dload handshake --clients 8 --sources 8 --dtls-cert-ca "$pki/bridge.crt"
      loadavg
      echo "-- resident memory (VmRSS) with 10,000 PSK sessions from 64 addresses"
      echo "before: $(rss_kib "$server_pid") KiB"
      taskset -c "$load_cpu" "$tool" sessions --target "$dtls_target" --dtls-psk "$dtls_psk" --sessions 10000 \
        --clients 64 --sources 64 --duration "$secs" --timeout 30000 --quiet > /tmp/vorlane-figures-sessions.out \
        2> /tmp/vorlane-figures-sessions.err &
      holder=$!
      for _ in $(seq 600); do
        grep -q "sessions established" /tmp/vorlane-figures-sessions.err && break
        sleep 0.1
      done
      sleep 1
      grep "sessions established" /tmp/vorlane-figures-sessions.err || true
      echo "holding: $(rss_kib "$server_pid") KiB, the daemon's $(dtls_sessions)"
      wait "$holder"
      cat /tmp/vorlane-figures-sessions.out
      sleep 1
      echo "after close_notify: $(rss_kib "$server_pid") KiB, the daemon's $(dtls_sessions)"
      stop_server ;;
    libcoap-dtls)
      echo "== 7. libcoap coap-server-openssl -d 16, DTLS PSK"
      start_server coap-server-openssl -d 16 -A 127.0.0.1 -p "$port" -k "${dtls_psk#*:}"
      dload post --requests 1 --dtls-psk "$dtls_psk" > /dev/null  # creates the resource
      for clients in $(for _ in $(seq "$repeat"); do echo 1 4; done); do
        loadavg
        echo "-- coaps:// PSK, CON ${clients} x 16"
        dload post --size 64 --clients "$clients" --outstanding 16 --dtls-psk "$dtls_psk"
      done
      stop_server ;;
    *) echo "unknown figure: $figure" >&2; exit 2 ;;
  esac
done
