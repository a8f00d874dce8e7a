#!/usr/bin/env bash
# Fetches pairs of real executables (an older and a newer version of the same
# file) for the ensemble patch round trips and caches them outside the
# repository:
#   libcrypto-x86_64  libcrypto.so.3 of two libssl3 versions (bench/fetch-libcrypto.sh)
#   postgres-x86_64   postgres of the two versions of postgresql-15
#   libcrypto-i386    libcrypto.so.3 of the same two libssl3 versions, 32-bit x86
#   libcrypto-armhf   the same for 32-bit ARM
# Each pair is a directory holding the files old and new.
#
#   scripts/fetch-patch-fixtures.sh      # prints the fixture directory
#
# Directory: $QC3_PATCH_FIXTURE_DIR, default
# ${XDG_CACHE_HOME:-$HOME/.cache}/qc3-patch-fixtures. A second run with the cache in
# place does nothing but print it.
#
# Exit status: 0 with every pair in place; 77 when they cannot be fetched (no
# package registry, or not root for adding the architectures), so that tests
# can report a skip; anything else is a real failure.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
dir=${QC3_PATCH_FIXTURE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/qc3-patch-fixtures}
stamp="$dir/.complete-1"

fixtures_name=fetch-patch-fixtures
source "$(dirname "${BASH_SOURCE[0]}")/lib/fixtures.sh"
exit_if_cached "$stamp" "$dir"

require_apt_tools

# The two newest versions of a package that apt knows (old, then new).
two_versions() {
  apt-cache madison "$1" 2>/dev/null | awk -F'|' '{gsub(/ /, "", $2); print $2}' |
    sort -u -V | tail -n 2
}

versions_of() {
  local -n out=$2
  mapfile -t out < <(two_versions "$1")
  if [[ ${#out[@]} -lt 2 ]]; then
    apt_update_once || true
    mapfile -t out < <(two_versions "$1")
  fi
  [[ ${#out[@]} -eq 2 ]] || unavailable "apt knows fewer than two versions of $1"
}

enable_architectures i386 armhf

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# extract PACKAGE VERSION FILE_NAME TARGET: downloads one package version and
# copies the regular file FILE_NAME found in it to TARGET.
extract() {
  local package=$1 version=$2 name=$3 target=$4
  local debs="$work/debs-$RANDOM"
  mkdir -p "$debs" "$debs/root"
  if ! (cd "$debs" && apt-get download -qq "$package=$version" >/dev/null 2>&1); then
    apt_update_once || unavailable "cannot download $package=$version"
    (cd "$debs" && apt-get download -qq "$package=$version" >/dev/null 2>&1) ||
      unavailable "cannot download $package=$version"
  fi
  dpkg-deb -x "$debs"/*.deb "$debs/root"
  local found
  found=$(find "$debs/root" -name "$name" -type f | head -n 1)
  [[ -n $found ]] || { echo "fetch-patch-fixtures: no $name in $package=$version" >&2; exit 1; }
  cp "$found" "$target"
  rm -rf "$debs"
}

mkdir -p "$work/pairs"

# The x86-64 libcrypto pair is the benchmark's; reuse its cache.
pair=$("$root/bench/fetch-libcrypto.sh" 2>"$work/libcrypto.log") || {
  cat "$work/libcrypto.log" >&2
  unavailable "cannot fetch the libcrypto pair"
}
mapfile -t libcrypto <<<"$pair"
mkdir -p "$work/pairs/libcrypto-x86_64"
cp "${libcrypto[0]}" "$work/pairs/libcrypto-x86_64/old"
cp "${libcrypto[1]}" "$work/pairs/libcrypto-x86_64/new"

versions_of postgresql-15 pg
mkdir -p "$work/pairs/postgres-x86_64"
extract postgresql-15 "${pg[0]}" postgres "$work/pairs/postgres-x86_64/old"
extract postgresql-15 "${pg[1]}" postgres "$work/pairs/postgres-x86_64/new"

for arch in i386 armhf; do
  versions_of "libssl3:$arch" ssl
  mkdir -p "$work/pairs/libcrypto-$arch"
  extract "libssl3:$arch" "${ssl[0]}" libcrypto.so.3 "$work/pairs/libcrypto-$arch/old"
  extract "libssl3:$arch" "${ssl[1]}" libcrypto.so.3 "$work/pairs/libcrypto-$arch/new"
done

mkdir -p "$dir"
for p in "$work"/pairs/*; do
  rm -rf "${dir:?}/$(basename "$p")"
  mv "$p" "$dir/"
done
touch "$stamp"
echo "$dir"
