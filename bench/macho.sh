#!/usr/bin/env bash
# Container sizes on Mach-O files against `xz -9e` and `xz --x86 -9e`: the thin
# and universal files of scripts/fetch-macho-fixtures.sh (x86-64 programs built
# from tests/data/macho-src, the 32-bit and universal test files of Debian's Go
# source package), run through bench/containers.sh, which also times unpacking.
#
#   bench/macho.sh      (QCPATCH=path/to/qcpatch, default build/bin/qcpatch)
#
# The files are small (4 to 110 KiB), so the container's fixed costs weigh more
# than on the ELF benchmark; a file that is not detected is packed plain.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
status=0
dir=$("$root/scripts/fetch-macho-fixtures.sh" | tail -n 1) || status=$?
if [[ $status -ne 0 ]]; then
  echo "bench: Mach-O fixtures unavailable (fetch-macho-fixtures.sh status $status)" >&2
  exit 1
fi

files=(
  "$dir/built/bulk-dylib-v2"
  "$dir/built/tally-exe-v2"
  "$dir/built/shapes-dylib-v2"
  "$dir/built/shapes-bundle-v2"
  "$dir/built/tally-exe-4g-v2"
  "$dir/built/tally-universal-v2"
  "$dir/built/tally-universal-arm64-v2"
  "$dir/go/gcc-386-darwin-exec"
  "$dir/go/clang-386-darwin-exec-with-rpath"
  "$dir/go/fat-gcc-386-amd64-darwin-exec"
)
exec "$root/bench/containers.sh" "${files[@]}"
