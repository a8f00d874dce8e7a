#!/usr/bin/env bash
# Runs every fuzz target in DIR for SECONDS each, starting from its seed corpus
# (tests/fuzz/corpus/<target>/) when there is one. Fails on the first crash.
set -euo pipefail
dir=$(cd "${1:?usage: run-fuzzers.sh DIR SECONDS}" && pwd)
seconds=${2:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
shopt -s nullglob
targets=("$dir"/*_fuzzer)
if [[ ${#targets[@]} -eq 0 ]]; then
  echo "run-fuzzers: no fuzz targets in $dir" >&2
  exit 1
fi
for target in "${targets[@]}"; do
  name=$(basename "$target")
  work=$(mktemp -d)
  seeds=()
  [[ -d "$root/tests/fuzz/corpus/$name" ]] && seeds=("$root/tests/fuzz/corpus/$name")
  echo "run-fuzzers: $name for ${seconds}s"
  status=0
  (cd "$work" && "$target" -max_total_time="$seconds" -rss_limit_mb=4096 -print_final_stats=1 \
      "$work" "${seeds[@]}" >"$work.log" 2>&1) || status=$?
  tail -n 15 "$work.log"
  rm -rf "$work" "$work.log"
  [[ $status -eq 0 ]] || { echo "run-fuzzers: $name failed (status $status)" >&2; exit 1; }
done
