#!/usr/bin/env bash
# Runs every libFuzzer target of build/fuzz over its seed corpus for a bounded time each.
# VORLANE_FUZZ_SECONDS (default 10) bounds each target; findings (undefined behaviour included) fail the
# run. A target's <module>/fuzz/<name>.options holds extra libFuzzer flags, e.g. -max_len for decoders of
# whole datagrams, which libFuzzer would otherwise cap at 4096 bytes.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
secs=${VORLANE_FUZZ_SECONDS:-10}
cd "$top"
status=0
out="$top/build/fuzz/findings"
mkdir -p "$out"
while read -r src; do
  module=${src%%/fuzz/*}
  name=$(basename "$src" .cpp)
  bin="$top/build/fuzz/$module/$name"
  corpus="$top/$module/fuzz/corpus/$name"
  work="$top/build/fuzz/corpus/$name"
  mkdir -p "$work"
  [ -d "$corpus" ] || { echo "fuzz: $name has no seed corpus at $corpus" >&2; status=1; continue; }
  extra=()
  [ -f "$top/$module/fuzz/$name.options" ] && read -r -a extra < "$top/$module/fuzz/$name.options"
  echo "fuzz: $name for ${secs}s ${extra[*]:-}" >&2
  # New inputs go to a scratch corpus so the checked-in seeds stay small.
  if ! UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1 \
       "$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 "${extra[@]}" \
       -artifact_prefix="$out/$name-" "$work" "$corpus" > "$out/$name.log" 2>&1; then
    echo "fuzz: $name FAILED, see $out/$name.log" >&2
    tail -n 40 "$out/$name.log" >&2
    status=1
  fi
done < <(git ls-files '*/fuzz/*_fuzz.cpp'; git ls-files --others --exclude-standard '*/fuzz/*_fuzz.cpp')
exit $status
