#!/usr/bin/env bash
# Benchmark of the binary difference against the peer programs bsdiff/bspatch on
# two versions of libcrypto.so.3 (see fetch-libcrypto.sh): generation wall time
# and peak memory, difference size, apply time. Each program runs RUNS times
# (default 3); the best wall time and the largest peak memory are shown.
#
#   bench/run.sh [OLD NEW]      (QCPATCH=path/to/qcpatch, default build/bin/qcpatch)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
qcpatch=${QCPATCH:-$root/build/bin/qcpatch}
runs=${RUNS:-3}

for tool in "$qcpatch" bsdiff bspatch /usr/bin/time; do
  if ! command -v "$tool" >/dev/null; then
    echo "bench: $tool not found (build first; scripts/install-deps.sh bench adds the peers)" >&2
    exit 1
  fi
done

if [[ $# -eq 2 ]]; then
  old=$1
  new=$2
else
  mapfile -t pair < <("$root/bench/fetch-libcrypto.sh")
  old=${pair[0]}
  new=${pair[1]}
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# measure NAME COMMAND...: runs the command RUNS times; sets best_ms and peak_kb.
measure() {
  local name=$1
  shift
  best_ms=""
  peak_kb=0
  for ((i = 0; i < runs; i++)); do
    local start=$EPOCHREALTIME
    if ! /usr/bin/time -f %M -o "$work/rss" "$@" >"$work/$name.log" 2>&1; then
      echo "bench: $name failed:" >&2
      cat "$work/$name.log" >&2
      exit 1
    fi
    local end=$EPOCHREALTIME
    local ms=$(( (${end/./} - ${start/./}) / 1000 ))
    local kb
    kb=$(tail -n 1 "$work/rss")
    if [[ -z $best_ms || $ms -lt $best_ms ]]; then best_ms=$ms; fi
    if (( kb > peak_kb )); then peak_kb=$kb; fi
  done
}

measure qcpatch-diff "$qcpatch" diff --method 2 "$old" "$new" "$work/q.qcdiff"
q_diff_ms=$best_ms q_diff_kb=$peak_kb
# Method 0 shows the match scan alone, without the compressor.
measure qcpatch-diff-m0 "$qcpatch" diff --method 0 "$old" "$new" "$work/q0.qcdiff"
q0_diff_ms=$best_ms q0_diff_kb=$peak_kb
measure bsdiff bsdiff "$old" "$new" "$work/b.bsdiff"
b_diff_ms=$best_ms b_diff_kb=$peak_kb
measure qcpatch-apply "$qcpatch" apply-diff "$old" "$work/q.qcdiff" "$work/q.out"
q_apply_ms=$best_ms q_apply_kb=$peak_kb
measure qcpatch-apply-m0 "$qcpatch" apply-diff "$old" "$work/q0.qcdiff" "$work/q0.out"
q0_apply_ms=$best_ms q0_apply_kb=$peak_kb
measure bspatch bspatch "$old" "$work/b.out" "$work/b.bsdiff"
b_apply_ms=$best_ms b_apply_kb=$peak_kb

q_size=$(stat -c %s "$work/q.qcdiff")
q0_size=$(stat -c %s "$work/q0.qcdiff")
b_size=$(stat -c %s "$work/b.bsdiff")

status=0
cmp -s "$work/q.out" "$new" && q_ok=yes || { q_ok=NO; status=1; }
cmp -s "$work/q0.out" "$new" && q0_ok=yes || { q0_ok=NO; status=1; }
cmp -s "$work/b.out" "$new" && b_ok=yes || { b_ok=NO; status=1; }

echo "old: $old ($(stat -c %s "$old") bytes)"
echo "new: $new ($(stat -c %s "$new") bytes)"
echo "best of $runs runs"
row() { printf '%-26s %14s %14s %16s\n' "$@"; }
row "" "qcpatch m2" "(m0, raw)" "bsdiff/bspatch"
row "generation wall time (ms)" "$q_diff_ms" "$q0_diff_ms" "$b_diff_ms"
row "generation peak RSS (KiB)" "$q_diff_kb" "$q0_diff_kb" "$b_diff_kb"
row "difference size (bytes)" "$q_size" "$q0_size" "$b_size"
row "apply wall time (ms)" "$q_apply_ms" "$q0_apply_ms" "$b_apply_ms"
row "apply peak RSS (KiB)" "$q_apply_kb" "$q0_apply_kb" "$b_apply_kb"
row "output equals new" "$q_ok" "$q0_ok" "$b_ok"

goal() { if (( $2 )); then echo "goal met:     $1"; else echo "goal not met: $1"; fi; }
goal "generation faster than bsdiff" "q_diff_ms < b_diff_ms"
goal "generation memory no more than bsdiff" "q_diff_kb <= b_diff_kb"
goal "difference no larger than bsdiff's" "q_size <= b_size"
goal "apply at least as fast as bspatch" "q_apply_ms <= b_apply_ms"
exit $status
