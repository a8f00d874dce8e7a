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

unavailable() {
  echo "fetch-elf-fixtures: $*" >&2
  exit 77
}

if [[ -f "$stamp" ]]; then
  echo "$dir"
  exit 0
fi

command -v apt-get >/dev/null && command -v dpkg-deb >/dev/null ||
  unavailable "apt-get and dpkg-deb are needed"

missing=()
for arch in "${architectures[@]}"; do
  dpkg --print-foreign-architectures | grep -qx "$arch" || missing+=("$arch")
done
if [[ ${#missing[@]} -gt 0 ]]; then
  [[ $(id -u) -eq 0 ]] || unavailable "architectures ${missing[*]} not enabled and not root"
  for arch in "${missing[@]}"; do dpkg --add-architecture "$arch"; done
  apt-get update -qq >/dev/null 2>&1 || unavailable "apt-get update failed (no registry?)"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for arch in "${architectures[@]}"; do
  mkdir -p "$work/debs/$arch" "$work/tree/$arch"
  names=()
  for p in "${packages[@]}"; do names+=("$p:$arch"); done
  if ! (cd "$work/debs/$arch" && apt-get download -qq "${names[@]}" >/dev/null 2>&1); then
    # The package lists may be stale or missing for a newly added architecture.
    [[ $(id -u) -eq 0 ]] && apt-get update -qq >/dev/null 2>&1 ||
      unavailable "apt-get update failed (no registry?)"
    (cd "$work/debs/$arch" && apt-get download -qq "${names[@]}" >/dev/null 2>&1) ||
      unavailable "cannot download ${names[*]}"
  fi
  for deb in "$work/debs/$arch"/*.deb; do dpkg-deb -x "$deb" "$work/tree/$arch"; done
done

mkdir -p "$dir"
for arch in "${architectures[@]}"; do
  rm -rf "${dir:?}/$arch"
  mv "$work/tree/$arch" "$dir/$arch"
done
touch "$stamp"
echo "$dir"
