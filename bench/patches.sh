#!/usr/bin/env bash
# Benchmark of ensemble patches (qcpatch make-patch / apply) against the peer
# programs bsdiff/bspatch, xdelta3 -9 and zstd --patch-from (-19 --long) on
# pairs of versions of real executables (scripts/fetch-patch-fixtures.sh):
# patch size, patch making time, apply time, and whether the rebuilt file
# equals the new one. Apply times are the best of RUNS runs (default 3).
#
#   bench/patches.sh [PAIR...]   (QCPATCH=path/to/qcpatch, default build/bin/qcpatch)
#
# A PAIR is a name of the fixture directory or the path of any directory
# holding the files old and new (the table shows its last component).
#
# Goal: every patch rebuilds its new file, and qcpatch apply takes at most
# three times bspatch's time.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
qcpatch=${QCPATCH:-$root/build/bin/qcpatch}
runs=${RUNS:-3}

for tool in "$qcpatch" bsdiff bspatch xdelta3 zstd; do
  if ! command -v "$tool" >/dev/null; then
    echo "bench: $tool not found (build first; scripts/install-deps.sh bench adds the peers)" >&2
    exit 1
  fi
done

dir=$("$root/scripts/fetch-patch-fixtures.sh") || {
  echo "bench: the version pairs cannot be fetched" >&2
  exit 1
}
if [[ $# -gt 0 ]]; then
  pairs=("$@")
else
  pairs=(libcrypto-x86_64 postgres-x86_64 libcrypto-i386 libcrypto-armhf)
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# timed NAME COMMAND...: runs the command once; sets ms.
timed() {
  local name=$1
  shift
  local start=$EPOCHREALTIME
  if ! "$@" >"$work/$name.log" 2>&1; then
    echo "bench: $name failed:" >&2
    cat "$work/$name.log" >&2
    exit 1
  fi
  local end=$EPOCHREALTIME
  ms=$(( (${end/./} - ${start/./}) / 1000 ))
}

# best NAME COMMAND...: runs the command RUNS times; sets ms to the best time.
best() {
  local name=$1
  shift
  local best_ms=""
  for ((i = 0; i < runs; i++)); do
    timed "$name" "$@"
    if [[ -z $best_ms || $ms -lt $best_ms ]]; then best_ms=$ms; fi
  done
  ms=$best_ms
}

row() { printf '%-18s %-12s %12s %10s %10s %6s\n' "$@"; }
status=0
row "pair" "program" "patch bytes" "make ms" "apply ms" "same"
for pair in "${pairs[@]}"; do
  if [[ $pair == */* ]]; then
    old="$pair/old"
    new="$pair/new"
    pair=$(basename "$pair")
  else
    old="$dir/$pair/old"
    new="$dir/$pair/new"
  fi
  declare -A size make apply same

  timed q-make "$qcpatch" make-patch "$old" "$new" "$work/q.patch"; make[qcpatch]=$ms
  best q-apply "$qcpatch" apply "$old" "$work/q.patch" "$work/q.out"; apply[qcpatch]=$ms
  size[qcpatch]=$(stat -c %s "$work/q.patch")

  timed b-make bsdiff "$old" "$new" "$work/b.patch"; make[bsdiff]=$ms
  best b-apply bspatch "$old" "$work/b.out" "$work/b.patch"; apply[bsdiff]=$ms
  size[bsdiff]=$(stat -c %s "$work/b.patch")

  timed x-make xdelta3 -9 -e -f -s "$old" "$new" "$work/x.patch"; make[xdelta3]=$ms
  best x-apply xdelta3 -d -f -s "$old" "$work/x.patch" "$work/x.out"; apply[xdelta3]=$ms
  size[xdelta3]=$(stat -c %s "$work/x.patch")

  timed z-make zstd -q -f -19 --long --patch-from="$old" "$new" -o "$work/z.patch"; make[zstd]=$ms
  best z-apply zstd -q -f -d --long --patch-from="$old" "$work/z.patch" -o "$work/z.out"
  apply[zstd]=$ms
  size[zstd]=$(stat -c %s "$work/z.patch")

  for program in qcpatch bsdiff xdelta3 zstd; do
    out="$work/${program:0:1}.out"
    if cmp -s "$out" "$new"; then same[$program]=yes; else same[$program]=NO; status=1; fi
    row "$pair" "$program" "${size[$program]}" "${make[$program]}" "${apply[$program]}" \
      "${same[$program]}"
  done
  if (( apply[qcpatch] > 3 * apply[bsdiff] )); then
    echo "goal not met: $pair: qcpatch apply ${apply[qcpatch]} ms > 3 x bspatch ${apply[bsdiff]} ms"
    status=1
  fi
  unset size make apply same
done
echo "apply: best of $runs runs"
exit $status
