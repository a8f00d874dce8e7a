#!/usr/bin/env bash
# Runs fuzz targets one after another: run-fuzzers.sh DIR SECONDS [TARGET...]
#
# DIR holds the built *_fuzzer programs; each named TARGET (default: all, the
# readers of downloaded files first) runs for SECONDS from its seeds in
# tests/fuzz/corpus/<target>/. Fails on the first crash, leak, time-out or
# memory blow-up: no input of the fuzzer's size legitimately needs more than
# the limits below.
#
# With QC3_FUZZ_CORPUS=DIR the corpus is kept in DIR/<target>/ across runs
# (seeded from the same fixtures, new finds added there) and crashing inputs
# are saved as DIR/<target>.crash-*; otherwise everything is temporary.
# Prints the executions and coverage of every target at the end.
set -euo pipefail
dir=$(cd "${1:?usage: run-fuzzers.sh DIR SECONDS [TARGET...]}" && pwd)
seconds=${2:-60}
shift $(( $# < 2 ? $# : 2 ))
root=$(cd "$(dirname "$0")/.." && pwd)
kept=${QC3_FUZZ_CORPUS:-}
limits=(-rss_limit_mb=512 -malloc_limit_mb=256 -timeout=60)

# Most exposed first: what arrives from the file server before anything else.
order=(ensemble_patch_fuzzer lzma_container_fuzzer lzma2_blob_fuzzer binary_diff_apply_fuzzer
       stream_set_fuzzer product_ini_fuzzer ed25519_signature_fuzzer version_answer_fuzzer
       encoded_program_fuzzer encoded_program_second_fuzzer)
targets=()
if [[ $# -gt 0 ]]; then
  for name in "$@"; do
    [[ -x "$dir/$name" ]] || { echo "run-fuzzers: no fuzz target $name in $dir" >&2; exit 1; }
    targets+=("$name")
  done
else
  for name in "${order[@]}"; do [[ -x "$dir/$name" ]] && targets+=("$name"); done
  shopt -s nullglob
  for path in "$dir"/*_fuzzer; do
    name=$(basename "$path")
    [[ " ${targets[*]} " == *" $name "* ]] || targets+=("$name")
  done
fi
if [[ ${#targets[@]} -eq 0 ]]; then
  echo "run-fuzzers: no fuzz targets in $dir" >&2
  exit 1
fi
[[ -n "$kept" ]] && mkdir -p "$kept" && kept=$(cd "$kept" && pwd)

summary=()
for name in "${targets[@]}"; do
  work=$(mktemp -d)
  if [[ -n "$kept" ]]; then
    corpus="$kept/$name"
    mkdir -p "$corpus"
    artifacts="$kept/$name."
  else
    corpus="$work/corpus"
    mkdir -p "$corpus"
    artifacts="$work/"
  fi
  seeds=()
  [[ -d "$root/tests/fuzz/corpus/$name" ]] && seeds=("$root/tests/fuzz/corpus/$name")
  echo "run-fuzzers: $name for ${seconds}s (corpus $corpus)"
  status=0
  # Each target runs in its own folder: some write scratch files beside them.
  (cd "$work" && "$dir/$name" -max_total_time="$seconds" "${limits[@]}" -print_final_stats=1 \
      -artifact_prefix="$artifacts" "$corpus" "${seeds[@]}" >"$work.log" 2>&1) || status=$?
  tail -n 15 "$work.log"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work.log" | tail -n 1)
  last=$(grep -E '^#[0-9]+' "$work.log" | tail -n 1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  units=$(find "$corpus" -type f | wc -l)
  summary+=("$(printf '%-28s %12s %8s %9s %8s' "$name" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$units")")
  if [[ $status -ne 0 && -z "$kept" ]]; then
    # Keep the input that failed where it can be found.
    for crash in "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-* "$work"/slow-unit-*; do
      [[ -e "$crash" ]] && cp "$crash" "$(dirname "$work")/$name.$(basename "$crash")" &&
        echo "run-fuzzers: input kept as $(dirname "$work")/$name.$(basename "$crash")"
    done
  fi
  rm -rf "$work" "$work.log"
  [[ $status -eq 0 ]] || { echo "run-fuzzers: $name failed (status $status)" >&2; exit 1; }
done

echo "run-fuzzers: ${seconds}s per target"
printf '%-28s %12s %8s %9s %8s\n' target execs cov features corpus
printf '%s\n' "${summary[@]}"
