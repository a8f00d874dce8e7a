#!/usr/bin/env bash
# Fetches real 32-bit x86 (i386) and ARM (armhf) ELF executables and shared
# libraries for the disassembler tests and caches them outside the repository.
#
#   scripts/fetch-elf-fixtures.sh      # prints the fixture directory
#
# Directory: $QC3_FIXTURE_DIR, default ${XDG_CACHE_HOME:-$HOME/.cache}/qc3-fixtures,
# with one subdirectory per architecture (i386/, armhf/) holding the unpacked
# packages. A second run with the cache in place does nothing but print it.
#
# Exit status: 0 with the files in place; 77 when they cannot be fetched (no
# package registry, or not root for adding the architectures), so that tests
# can report a skip; anything else is a real failure.
set -euo pipefail

dir=${QC3_FIXTURE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/qc3-fixtures}
# Packages holding both executables and shared libraries, small enough to
# download quickly; libssl3 brings the large libcrypto.so.3.
packages=(zlib1g libssl3 busybox hello)
architectures=(i386 armhf)
stamp="$dir/.complete-1"

fixtures_name=fetch-elf-fixtures
source "$(dirname "${BASH_SOURCE[0]}")/lib/fixtures.sh"
exit_if_cached "$stamp" "$dir"

require_apt_tools

enable_architectures "${architectures[@]}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for arch in "${architectures[@]}"; do
  mkdir -p "$work/debs/$arch" "$work/tree/$arch"
  names=()
  for p in "${packages[@]}"; do names+=("$p:$arch"); done
  apt_download "$work/debs/$arch" "${names[@]}"
  for deb in "$work/debs/$arch"/*.deb; do dpkg-deb -x "$deb" "$work/tree/$arch"; done
done

mkdir -p "$dir"
for arch in "${architectures[@]}"; do
  rm -rf "${dir:?}/$arch"
  mv "$work/tree/$arch" "$dir/$arch"
done
touch "$stamp"
echo "$dir"
