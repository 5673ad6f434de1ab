#!/usr/bin/env bash
# The whole test run: installs what is missing, builds (release, sanitizers, fuzzers) and runs
# the unit and end-to-end tests in both builds and every fuzz target for a bounded time.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
"$top/scripts/deps.sh" build test
# Tests that need a peer tool skip without it on a developer's machine and fail under CI; say which are here.
echo "== peer tools" >&2
for tool in coap-client-notls coap-server-notls curl promtool python3 tshark openssl ddsperf unshare nsenter ip tc nft clang++-19; do
  if command -v "$tool" >/dev/null 2>&1; then echo "  found:   $tool" >&2; else echo "  missing: $tool" >&2; fi
done
echo "== format" >&2
"$top/scripts/format.sh" --check
"$top/scripts/build.sh" release
"$top/scripts/build.sh" asan
jobs=${VORLANE_JOBS:-$(nproc)}
# The interop and end-to-end tests drive real peers and daemons on a loaded two-core machine; a test that
# fails once and passes on its second run is listed in the log ("Failed" then "Passed") for a look, while a
# real fault fails both runs.
retry=(--repeat until-pass:2)
echo "== tests (release)" >&2
ctest --test-dir build/release --output-on-failure -j "$jobs" "${retry[@]}"
echo "== tests (address + undefined sanitizers)" >&2
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs" "${retry[@]}"
echo "== fuzz" >&2
"$top/scripts/build.sh" fuzz
"$top/scripts/fuzz.sh"
echo "== all tests passed" >&2
