#!/usr/bin/env bash
# Benchmark of ensemble patches (qcpatch make-patch / apply) against the peer
# programs bsdiff/bspatch, xdelta3 -9 and zstd --patch-from (-19 --long) on
# pairs of versions of real executables (scripts/fetch-patch-fixtures.sh):
# patch size, patch making time and peak memory, apply time, and whether the
# rebuilt file equals the new one. Both of our patch formats are measured: the
# size of each (format 1 made with --format 1, format 2 by default) and their
# ratio, and the times and memory of format 2, the one that ships. Apply times
# are the best of RUNS runs (default 3). Ends with the geometric means of our
# figures over bsdiff's and writes a chart of the patch sizes (share of the new
# file, each program) to OUT/patches.png with its data in OUT/patches.tsv (OUT:
# $BENCH_OUT, default build/bench; the chart needs gnuplot, from
# scripts/install-deps.sh bench).
#
#   bench/patches.sh [PAIR...]   (QCPATCH=path/to/qcpatch, default build/bin/qcpatch)
#
# A PAIR is a name of the fixture directory or the path of any directory
# holding the files old and new (the table shows its last component). Without
# pairs: the fixture script's sixteen, and chromium-x86_64 (a program of over
# 200 MB) when LARGE=1 or its pair is already cached.
#
# Goals for format 2 (each missed one is printed and makes the exit status 1,
# as does a patch of either format that does not rebuild its file): geometric
# mean of the sizes at most 0.40 x bsdiff's; every pair whose new file is ELF
# AArch64 at most 0.6 x bsdiff's; no pair larger than its format-1 patch;
# make-patch time and peak memory at most 1.5 x bsdiff's on every pair; apply
# at most 3 x bspatch's time.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
qcpatch=${QCPATCH:-$root/build/bin/qcpatch}
runs=${RUNS:-3}
out_dir=${BENCH_OUT:-$root/build/bench}

for tool in "$qcpatch" bsdiff bspatch xdelta3 zstd /usr/bin/time; do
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
  pairs=(libcrypto-x86_64 libcrypto-i386 libcrypto-armhf libcrypto-arm64 postgres-x86_64
    libc-x86_64 libc-i386 libc-armhf libc-arm64 sshd-x86_64 ssh-armhf libcurl-x86_64
    libxml2-i386 git-x86_64 python-x86_64 mariadbd-arm64)
  if [[ ${LARGE:-} == 1 ]]; then
    "$root/scripts/fetch-patch-fixtures.sh" --large >/dev/null ||
      echo "bench: the large pair cannot be fetched; measured without it" >&2
  fi
  [[ -f $dir/chromium-x86_64/new ]] && pairs+=(chromium-x86_64)
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out_dir"

# timed NAME COMMAND...: runs the command once; sets ms and kb (peak resident
# memory).
timed() {
  local name=$1
  shift
  local start=$EPOCHREALTIME
  if ! /usr/bin/time -f %M -o "$work/$name.mem" "$@" >"$work/$name.log" 2>&1; then
    echo "bench: $name failed:" >&2
    cat "$work/$name.log" >&2
    exit 1
  fi
  local end=$EPOCHREALTIME
  ms=$(( (${end/./} - ${start/./}) / 1000 ))
  kb=$(tail -n 1 "$work/$name.mem")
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

# ratio A B [DIGITS]: A / B, rounded to DIGITS decimals (default 2: the
# table's; the goals and the means take 6, so that rounding decides nothing).
ratio() { awk -v a="$1" -v b="$2" -v d="${3:-2}" 'BEGIN { printf "%." d "f", (b > 0 ? a / b : 0) }'; }
# above R LIMIT: whether the ratio R is over LIMIT.
above() { awk -v r="$1" -v l="$2" 'BEGIN { exit !(r > l) }'; }

# is_aarch64 FILE: an ELF file for machine 183 (AArch64), from its header.
is_aarch64() {
  [[ $(head -c 4 "$1" | od -An -c | tr -d ' ') == '177ELF' ]] &&
    [[ $(od -An -tu2 -j18 -N2 "$1" | tr -d ' ') == 183 ]]
}

row() {
  printf '%-17s %10s %9s %9s %9s %9s %9s %5s %5s %5s %8s %8s %5s %7s %6s %5s %8s %7s %5s %4s\n' "$@"
}
status=0
goals=()
# 2/b, 1/b: format 2's and format 1's size over bsdiff's; 2/1: format 2's over
# format 1's; q/b: format 2's time or memory over bsdiff's (bspatch's).
row "pair" "new bytes" "bsdiff" "xdelta3" "zstd" "format 1" "format 2" "2/b" "1/b" "2/1" \
  "make ms" "bsdiff" "q/b" "peak MB" "bsdiff" "q/b" "apply ms" "bspatch" "q/b" "same"
printf 'pair\tnew\tqcpatch\tbsdiff\txdelta3\tzstd\tqcpatch_format1\n' >"$out_dir/patches.tsv"
: >"$work/ratios"
for pair in "${pairs[@]}"; do
  if [[ $pair == */* ]]; then
    old="$pair/old"
    new="$pair/new"
    pair=$(basename "$pair")
  else
    old="$dir/$pair/old"
    new="$dir/$pair/new"
  fi
  declare -A size make mem apply same

  timed q-make "$qcpatch" make-patch "$old" "$new" "$work/q.patch"
  make[qcpatch]=$ms mem[qcpatch]=$kb
  best q-apply "$qcpatch" apply "$old" "$work/q.patch" "$work/q.out"; apply[qcpatch]=$ms
  size[qcpatch]=$(stat -c %s "$work/q.patch")

  # Format 1 only for its size (and that it rebuilds the file).
  timed f-make "$qcpatch" make-patch --format 1 "$old" "$new" "$work/f.patch"
  timed f-apply "$qcpatch" apply "$old" "$work/f.patch" "$work/f.out"
  size[format1]=$(stat -c %s "$work/f.patch")

  timed b-make bsdiff "$old" "$new" "$work/b.patch"; make[bsdiff]=$ms mem[bsdiff]=$kb
  best b-apply bspatch "$old" "$work/b.out" "$work/b.patch"; apply[bsdiff]=$ms
  size[bsdiff]=$(stat -c %s "$work/b.patch")

  timed x-make xdelta3 -9 -e -f -s "$old" "$new" "$work/x.patch"
  best x-apply xdelta3 -d -f -s "$old" "$work/x.patch" "$work/x.out"
  size[xdelta3]=$(stat -c %s "$work/x.patch")

  timed z-make zstd -q -f -19 --long --patch-from="$old" "$new" -o "$work/z.patch"
  best z-apply zstd -q -f -d --long --patch-from="$old" "$work/z.patch" -o "$work/z.out"
  size[zstd]=$(stat -c %s "$work/z.patch")

  all_same=yes
  for program in qcpatch format1 bsdiff xdelta3 zstd; do
    if ! cmp -s "$work/${program:0:1}.out" "$new"; then
      all_same="NO ($program)"
      status=1
    fi
  done
  new_bytes=$(stat -c %s "$new")
  size_ratio=$(ratio "${size[qcpatch]}" "${size[bsdiff]}")
  format1_ratio=$(ratio "${size[format1]}" "${size[bsdiff]}")
  formats_ratio=$(ratio "${size[qcpatch]}" "${size[format1]}")
  make_ratio=$(ratio "${make[qcpatch]}" "${make[bsdiff]}")
  mem_ratio=$(ratio "${mem[qcpatch]}" "${mem[bsdiff]}")
  apply_ratio=$(ratio "${apply[qcpatch]}" "${apply[bsdiff]}")
  row "$pair" "$new_bytes" "${size[bsdiff]}" "${size[xdelta3]}" "${size[zstd]}" \
    "${size[format1]}" "${size[qcpatch]}" "$size_ratio" "$format1_ratio" "$formats_ratio" \
    "${make[qcpatch]}" "${make[bsdiff]}" "$make_ratio" \
    "$(( mem[qcpatch] / 1024 ))" "$(( mem[bsdiff] / 1024 ))" "$mem_ratio" \
    "${apply[qcpatch]}" "${apply[bsdiff]}" "$apply_ratio" "$all_same"
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$pair" "$new_bytes" "${size[qcpatch]}" "${size[bsdiff]}" \
    "${size[xdelta3]}" "${size[zstd]}" "${size[format1]}" >>"$out_dir/patches.tsv"
  exact_size=$(ratio "${size[qcpatch]}" "${size[bsdiff]}" 6)
  exact_make=$(ratio "${make[qcpatch]}" "${make[bsdiff]}" 6)
  exact_mem=$(ratio "${mem[qcpatch]}" "${mem[bsdiff]}" 6)
  exact_apply=$(ratio "${apply[qcpatch]}" "${apply[bsdiff]}" 6)
  echo "$exact_size $exact_make $exact_mem $exact_apply" \
    "$(ratio "${size[format1]}" "${size[bsdiff]}" 6)" >>"$work/ratios"

  if is_aarch64 "$new" && above "$exact_size" 0.6; then
    goals+=("$pair (AArch64): patch ${size[qcpatch]} bytes > 0.6 x bsdiff's ${size[bsdiff]} (${size_ratio} x)")
  fi
  if (( size[qcpatch] > size[format1] )); then
    goals+=("$pair: format-2 patch ${size[qcpatch]} bytes > format 1's ${size[format1]} (+$(( size[qcpatch] - size[format1] )) bytes)")
  fi
  above "$exact_make" 1.5 &&
    goals+=("$pair: make-patch ${make[qcpatch]} ms > 1.5 x bsdiff's ${make[bsdiff]} ms (${make_ratio} x)")
  above "$exact_mem" 1.5 &&
    goals+=("$pair: make-patch peak $(( mem[qcpatch] / 1024 )) MB > 1.5 x bsdiff's $(( mem[bsdiff] / 1024 )) MB (${mem_ratio} x)")
  above "$exact_apply" 3 &&
    goals+=("$pair: apply ${apply[qcpatch]} ms > 3 x bspatch's ${apply[bsdiff]} ms (${apply_ratio} x)")
  unset size make mem apply same
done

read -r gsize gmake gmem gapply gsize1 < <(awk '
  { for (i = 1; i <= 5; i++) if ($i > 0) { s[i] += log($i); n[i]++ } }
  END { for (i = 1; i <= 5; i++) printf "%.3f ", (n[i] ? exp(s[i] / n[i]) : 0); print "" }' \
  "$work/ratios")
echo "geometric means over bsdiff/bspatch: size format 2 ${gsize} x, format 1 ${gsize1} x;" \
  "format 2 make-patch time ${gmake} x, peak memory ${gmem} x, apply time ${gapply} x" \
  "(apply: best of $runs runs)"
above "$gsize" 0.40 &&
  goals+=("geometric mean of the format-2 patch sizes ${gsize} x bsdiff's > 0.40 x")
for goal in "${goals[@]}"; do
  echo "goal not met: $goal"
  status=1
done

if command -v gnuplot >/dev/null; then
  gnuplot -e "data='$out_dir/patches.tsv'; out='$out_dir/patches.png'" \
    "$root/bench/patches.gnuplot" && echo "chart: $out_dir/patches.png"
else
  echo "chart: not drawn (no gnuplot; scripts/install-deps.sh bench adds it)"
fi
exit $status
