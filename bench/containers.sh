#!/usr/bin/env bash
# Benchmark of the LZMA2 file container on real executables against xz:
# container size plain and preprocessed, `xz -9e` and `xz` with its branch
# filter (--x86, or --armthumb for ARM) at -9e; unpack time against `xz -d`;
# pack time and peak memory. Each timed program runs RUNS times (default 3);
# the best wall time and the largest peak memory are shown.
#
#   bench/containers.sh [FILE...]   (QCPATCH=path/to/qcpatch, default build/bin/qcpatch)
#
# Without files: libcrypto.so.3, PostgreSQL's postgres binary (postgresql-15)
# and libQt5Core.so.5 for x86-64 (taken from the system, else downloaded with
# apt-get into the cache), and libcrypto.so.3 for i386 and armhf from
# scripts/fetch-elf-fixtures.sh. Downloads are kept in
# $QC3_BENCH_CACHE (default ~/.cache/qc3-bench), outside the repository.
#
# Goal: preprocessed containers smaller than xz's branch-filtered output on
# every x86 and x86-64 file, and unpacking no slower than 1.5 x `xz -d`.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
qcpatch=${QCPATCH:-$root/build/bin/qcpatch}
runs=${RUNS:-3}
cache=${QC3_BENCH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/qc3-bench}

for tool in "$qcpatch" xz /usr/bin/time; do
  if ! command -v "$tool" >/dev/null; then
    echo "bench: $tool not found (build first; scripts/install-deps.sh bench adds the peers)" >&2
    exit 1
  fi
done

# fetch_from_package PACKAGE PATH_IN_PACKAGE: extracts one file of the newest
# version apt knows into the cache (once) and prints its path.
fetch_from_package() {
  local package=$1 inside=$2
  local version
  version=$(apt-cache policy "$package" 2>/dev/null | awk '/Candidate:/ {print $2}')
  if [[ -z $version || $version == "(none)" ]]; then
    apt-get update >/dev/null 2>&1 || true
    version=$(apt-cache policy "$package" 2>/dev/null | awk '/Candidate:/ {print $2}')
  fi
  [[ -n $version && $version != "(none)" ]] || return 1
  local dir="$cache/$package-$version"
  local file="$dir/$(basename "$inside")"
  if [[ ! -s $file ]]; then
    mkdir -p "$cache"
    local work
    work=$(mktemp -d "$cache/work.XXXXXX")
    if ! (cd "$work" && apt-get download "$package=$version") >"$work.log" 2>&1; then
      cat "$work.log" >&2
      rm -rf "$work" "$work.log"
      return 1
    fi
    rm -f "$work.log"
    dpkg-deb -x "$work"/*.deb "$work/root"
    mkdir -p "$dir"
    cp "$work/root/$inside" "$file"
    rm -rf "$work"
  fi
  echo "$file"
}

# first_of PATH... : the first existing regular file (symbolic links resolved).
first_of() {
  local p
  for p in "$@"; do
    if [[ -f $p ]]; then
      readlink -f "$p"
      return 0
    fi
  done
  return 1
}

files=()
if [[ $# -gt 0 ]]; then
  files=("$@")
else
  lib=/usr/lib/x86_64-linux-gnu
  f=$(first_of "$lib/libcrypto.so.3" || fetch_from_package libssl3 "usr/lib/x86_64-linux-gnu/libcrypto.so.3") &&
    files+=("$f") || echo "bench: no x86-64 libcrypto.so.3" >&2
  f=$(fetch_from_package postgresql-15 usr/lib/postgresql/15/bin/postgres ||
      first_of /usr/lib/postgresql/15/bin/postgres) &&
    files+=("$f") || echo "bench: no postgres binary" >&2
  f=$(first_of "$lib/libQt5Core.so.5" ||
      fetch_from_package libqt5core5a "usr/lib/x86_64-linux-gnu/libQt5Core.so.5.15.8") &&
    files+=("$f") || echo "bench: no libQt5Core.so.5" >&2
  if fixtures=$("$root/scripts/fetch-elf-fixtures.sh" 2>/dev/null | tail -n 1); then
    files+=("$fixtures/i386/usr/lib/i386-linux-gnu/libcrypto.so.3")
    files+=("$fixtures/armhf/usr/lib/arm-linux-gnueabihf/libcrypto.so.3")
  else
    echo "bench: no 32-bit fixtures (scripts/fetch-elf-fixtures.sh failed)" >&2
  fi
fi
[[ ${#files[@]} -gt 0 ]] || { echo "bench: nothing to measure" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# measure COMMAND...: runs the command RUNS times (stdout to $work/stdout);
# sets best_ms (wall), best_cpu_ms (user + system; steadier on a busy machine)
# and peak_kb.
measure() {
  best_ms=""
  best_cpu_ms=""
  peak_kb=0
  for ((i = 0; i < runs; i++)); do
    local start=$EPOCHREALTIME
    if ! /usr/bin/time -f '%M %U %S' -o "$work/rss" "$@" >"$work/stdout" 2>"$work/stderr"; then
      echo "bench: failed: $*" >&2
      cat "$work/stderr" >&2
      exit 1
    fi
    local end=$EPOCHREALTIME
    local ms=$(( (${end/./} - ${start/./}) / 1000 ))
    local kb cpu
    read -r kb cpu < <(tail -n 1 "$work/rss" | awk '{ printf "%d %d\n", $1, ($2 + $3) * 1000 }')
    if [[ -z $best_ms || $ms -lt $best_ms ]]; then best_ms=$ms; fi
    if [[ -z $best_cpu_ms || $cpu -lt $best_cpu_ms ]]; then best_cpu_ms=$cpu; fi
    if (( kb > peak_kb )); then peak_kb=$kb; fi
  done
}

size_of() { stat -c %s "$1"; }
percent() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%+.1f%%", (a - b) * 100 / b }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

status=0
sizes=()
times=()
for file in "${files[@]}"; do
  name=$(basename "$file")
  kind=$("$qcpatch" detect "$file" | awk '{print $1}') || true
  case $kind in
    ELF_32_ARM) filter=--armthumb ;;
    *) filter=--x86 ;;
  esac

  "$qcpatch" pack "$file" "$work/plain.qclz"
  measure "$qcpatch" pack --preprocess --verbose "$file" "$work/pre.qclz"
  pack_ms=$best_ms pack_kb=$peak_kb
  if grep -q "falling back" "$work/stderr"; then
    echo "bench: $name: preprocessing fell back to plain compression" >&2
  fi
  xz -9e -T1 -c "$file" >"$work/plain.xz"
  xz "$filter" --lzma2=preset=9e -T1 -c "$file" >"$work/bcj.xz"

  measure "$qcpatch" unpack "$work/pre.qclz" "$work/out"
  unpack_ms=$best_ms unpack_cpu=$best_cpu_ms unpack_kb=$peak_kb
  cmp -s "$work/out" "$file" || { echo "bench: $name: unpacked file differs" >&2; status=1; }
  measure sh -c 'xz -d -c "$1" >"$2"' sh "$work/bcj.xz" "$work/xz.out"
  xz_ms=$best_ms xz_cpu=$best_cpu_ms

  plain=$(size_of "$work/plain.qclz")
  pre=$(size_of "$work/pre.qclz")
  xz9=$(size_of "$work/plain.xz")
  bcj=$(size_of "$work/bcj.xz")
  sizes+=("$(printf '%-22s %-15s %10s %10s %10s %10s %10s %9s' "$name" "$kind" \
    "$(size_of "$file")" "$plain" "$pre" "$xz9" "$bcj" "$(percent "$pre" "$bcj")")")
  times+=("$(printf '%-22s %-15s %7s %7s %6s %8s %8s %6s %8s %10s %10s' "$name" "$kind" \
    "$unpack_ms" "$xz_ms" "$(ratio "$unpack_ms" "$xz_ms")" "$unpack_cpu" "$xz_cpu" \
    "$(ratio "$unpack_cpu" "$xz_cpu")" "$pack_ms" "$pack_kb" "$unpack_kb")")
  if [[ $kind != ELF_32_ARM ]] && (( pre >= bcj )); then status=2; fi
  if awk -v a="$unpack_ms" -v b="$xz_ms" 'BEGIN { exit !(a > 1.5 * b) }'; then status=2; fi
done

echo "sizes in bytes; 'vs filter' = preprocessed container against xz with the branch filter"
printf '%-22s %-15s %10s %10s %10s %10s %10s %9s\n' file kind input plain preproc "xz -9e" \
  "xz+filter" "vs filter"
printf '%s\n' "${sizes[@]}"
echo
echo "times in ms (best of $runs; wall, and cpu = user + system), peak memory in KiB"
printf '%-22s %-15s %7s %7s %6s %8s %8s %6s %8s %10s %10s\n' file kind unpack "xz -d" ratio \
  "cpu unp" "cpu xz" ratio pack "pack peak" "unp. peak"
printf '%s\n' "${times[@]}"
case $status in
  0) echo "goal met" ;;
  1) echo "bench: an unpacked file differs" >&2 ;;
  2) echo "goal missed (see the table)" ;;
esac
[[ $status -ne 1 ]]
