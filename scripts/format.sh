#!/usr/bin/env bash
# format.sh [--check]: formats every tracked C++ file with the checked-in .clang-format, or
# with --check fails listing the files that are not formatted.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.hpp')
if [ "${1:-}" = "--check" ]; then
  bad=$(clang-format --dry-run -Werror "${files[@]}" 2>&1 | grep -oE '^[^:]+\.(cpp|hpp)' | sort -u || true)
  if [ -n "$bad" ]; then
    echo "not formatted (run scripts/format.sh):" >&2
    echo "$bad" >&2
    exit 1
  fi
else
  clang-format -i "${files[@]}"
fi
