#!/usr/bin/env bash
# Prepares real Mach-O files for the disassembler, container and patch tests
# and caches them outside the repository:
#   built/  x86-64 programs linked here from tests/data/macho-src (two versions
#           of each), as executables, libraries and bundles, and universal files
#           made of them with llvm-lipo; bulk-dylib-* (about 100 KiB) is the
#           largest;
#   go/     the 32-bit and 64-bit Mach-O test files that Debian's Go source
#           package carries (a registry download; the linker here cannot make
#           32-bit Mach-O files).
#
#   scripts/fetch-macho-fixtures.sh      # prints the fixture directory
#
# Directory: $QC3_FIXTURE_DIR/macho, default ${XDG_CACHE_HOME:-$HOME/.cache}/qc3-fixtures/macho.
# A second run with the cache in place does nothing but print it. Tools: clang,
# ld64.lld 15 or later (earlier ones ignore -pagezero_size) and llvm-lipo.
#
# Exit status: 0 with the files in place; 77 when they cannot be made (a tool
# missing, no package registry), so that tests can report a skip; anything
# else is a real failure.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
src="$root/tests/data/macho-src"
dir=${QC3_FIXTURE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/qc3-fixtures}/macho
# The stamp names the sources, so that a changed program is built again.
stamp="$dir/.complete-1-$(cat "$src"/*.c "${BASH_SOURCE[0]}" | cksum | cut -d' ' -f1)"
go_packages=(golang-1.19-src golang-src)

fixtures_name=fetch-macho-fixtures
source "$(dirname "${BASH_SOURCE[0]}")/lib/fixtures.sh"
exit_if_cached "$stamp" "$dir"

# The newest versioned tool, or the plain name.
find_tool() {
  local name=$1 minimum=$2 v
  for v in 19 18 17 16 15 14; do
    ((v >= minimum)) || continue
    if command -v "$name-$v" >/dev/null; then
      echo "$name-$v"
      return
    fi
  done
  if [[ $minimum -le 14 ]] && command -v "$name" >/dev/null; then echo "$name"; fi
}

clang=$(find_tool clang 14)
ld64=$(find_tool ld64.lld 15)
lipo=$(find_tool llvm-lipo 14)
[[ -n "$clang" ]] || unavailable "clang is needed"
[[ -n "$ld64" ]] || unavailable "ld64.lld 15 or later is needed (Debian: lld-15)"
[[ -n "$lipo" ]] || unavailable "llvm-lipo is needed (Debian: llvm)"
require_apt_tools

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/built" "$work/go" "$work/obj"

# compile PROGRAM VERSION ARCH: an object file of tests/data/macho-src/PROGRAM.c
compile() {
  local program=$1 version=$2 arch=$3 macro
  macro=$(echo "$program" | tr a-z A-Z)_VERSION
  "$clang" -target "$arch-apple-macos11" -O2 -fno-stack-protector -ffreestanding \
    -D"$macro=$version" -c "$src/$program.c" -o "$work/obj/$program-$version-$arch.o"
}

# link OUTPUT ARCH OBJECT OPTIONS...
link() {
  local out=$1 arch=$2 object=$3
  shift 3
  "$ld64" -arch "$arch" -platform_version macos 11.0 11.0 -o "$work/built/$out" "$object" "$@"
}

for v in 1 2; do
  for arch in x86_64 x86_64h arm64; do
    compile tally $v $arch
    compile shapes $v $arch
  done
  compile bulk $v x86_64
  # Executables loaded low enough for 32-bit rvas, and one at the usual
  # 4 GiB base, which the disassembler refuses.
  link "tally-exe-v$v" x86_64 "$work/obj/tally-$v-x86_64.o" -e _start -pagezero_size 0x1000
  link "tally-exe-h-v$v" x86_64h "$work/obj/tally-$v-x86_64h.o" -e _start -pagezero_size 0x1000
  # The linker writes the generic x86-64 subtype even for x86_64h code; the
  # universal file needs the Haswell subtype (8) to hold both slices.
  printf '\x08\x00\x00\x00' | dd of="$work/built/tally-exe-h-v$v" bs=1 seek=8 conv=notrunc status=none
  link "tally-exe-arm64-v$v" arm64 "$work/obj/tally-$v-arm64.o" -e _start -pagezero_size 0x4000
  link "tally-exe-4g-v$v" x86_64 "$work/obj/tally-$v-x86_64.o" -e _start
  link "shapes-dylib-v$v" x86_64 "$work/obj/shapes-$v-x86_64.o" -dylib -install_name @rpath/libshapes.dylib
  link "shapes-bundle-v$v" x86_64 "$work/obj/shapes-$v-x86_64.o" -bundle
  link "bulk-dylib-v$v" x86_64 "$work/obj/bulk-$v-x86_64.o" -dylib -install_name @rpath/libbulk.dylib
  "$lipo" -create "$work/built/tally-exe-v$v" "$work/built/tally-exe-h-v$v" \
    -output "$work/built/tally-universal-v$v"
  "$lipo" -create "$work/built/tally-exe-arm64-v$v" "$work/built/tally-exe-v$v" \
    -output "$work/built/tally-universal-arm64-v$v"
  "$lipo" -create "$work/built/tally-exe-4g-v$v" "$work/built/tally-exe-h-v$v" \
    -output "$work/built/tally-universal-4g-v$v"
done
rm -f "$work"/built/tally-exe-h-* "$work"/built/tally-exe-arm64-*

download() {
  (cd "$work" && apt-get download -qq "$1" >/dev/null 2>&1)
}
got=""
for package in "${go_packages[@]}"; do
  if download "$package"; then got=$package; break; fi
done
if [[ -z "$got" ]]; then
  # The package lists may be stale or missing.
  apt_update || unavailable "apt-get update failed (no registry?)"
  for package in "${go_packages[@]}"; do
    if download "$package"; then got=$package; break; fi
  done
fi
[[ -n "$got" ]] || unavailable "cannot download any of ${go_packages[*]}"
deb=$(ls "$work/${got}_"*.deb)
# golang-src only depends on the versioned package that holds the tree.
if ! dpkg-deb -c "$deb" | grep 'debug/macho/testdata/' >/dev/null; then
  inner=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed -n 's/^ *\(golang-[0-9.]*-src\).*/\1/p' | head -1)
  [[ -n "$inner" ]] && download "$inner" || unavailable "cannot download the Go source tree"
  deb=$(ls "$work/${inner}_"*.deb)
fi
mkdir "$work/tree"
dpkg-deb --fsys-tarfile "$deb" |
  tar -x -C "$work/tree" --wildcards '*/src/debug/macho/testdata/*' '*/src/cmd/internal/buildid/testdata/a.macho*'
found=0
while IFS= read -r -d '' f; do
  base=$(basename "$f")
  case "$base" in
    *.base64) base64 -d "$f" >"$work/go/${base%.base64}" ;;
    *.c) ;;
    *) cp "$f" "$work/go/$base" ;;
  esac
  found=$((found + 1))
done < <(find "$work/tree" -type f -print0)
((found > 0)) || { echo "fetch-macho-fixtures: no Mach-O test files in $deb" >&2; exit 1; }

mkdir -p "$dir"
rm -rf "${dir:?}/built" "${dir:?}/go" "$dir"/.complete-*
mv "$work/built" "$dir/built"
mv "$work/go" "$dir/go"
touch "$stamp"
echo "$dir"
