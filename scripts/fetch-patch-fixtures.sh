#!/usr/bin/env bash
# Fetches pairs of real executables (an older and a newer version of the same
# file) for the ensemble patch round trips and caches them outside the
# repository:
#   libcrypto-x86_64  libcrypto.so.3 of two libssl3 versions (bench/fetch-libcrypto.sh)
#   postgres-x86_64   postgres of the two versions of postgresql-15
#   libcrypto-i386    libcrypto.so.3 of the same two libssl3 versions, 32-bit x86
#   libcrypto-armhf   the same for 32-bit ARM
#   libcrypto-arm64   the same for 64-bit ARM (AArch64)
# and, for the benchmark (bench/patches.sh), the two newest versions of:
#   libc-x86_64 libc-i386 libc-armhf libc-arm64
#                                      the C library, libc.so.6 of libc6
#   sshd-x86_64 ssh-armhf              openssh-server's sshd, openssh-client's ssh
#   libcurl-x86_64 libxml2-i386        libcurl.so.4, libxml2.so.2
#   git-x86_64 python-x86_64           git, python3.11: multi-megabyte programs
#   mariadbd-arm64                     mariadb-server-core's mariadbd, a large
#                                      C++ program for 64-bit ARM
# Each pair is a directory holding the files old and new.
#
#   scripts/fetch-patch-fixtures.sh          # prints the fixture directory
#   scripts/fetch-patch-fixtures.sh --large  # also chromium-x86_64, two versions of
#                                            # chromium's 200+ MB program (two
#                                            # downloads of about 70 MB)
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
stamp="$dir/.complete-3"
large=no
if [[ ${1:-} == --large ]]; then
  large=yes
  stamp="$dir/.complete-large-2"
fi

fixtures_name=fetch-patch-fixtures
source "$(dirname "${BASH_SOURCE[0]}")/lib/fixtures.sh"
exit_if_cached "$stamp" "$dir"
if [[ $large == yes && ! -f $dir/.complete-3 ]]; then
  "$0" >/dev/null || exit $?
fi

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

enable_architectures i386 armhf arm64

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
  # The ELF file of that name (a package may also hold a configuration file or
  # a completion script named like its program).
  found=""
  while IFS= read -r candidate; do
    if [[ $(head -c 4 "$candidate" | od -An -c | tr -d ' ') == '177ELF' ]]; then
      found=$candidate
      break
    fi
  done < <(find "$debs/root" -name "$name" -type f | sort)
  [[ -n $found ]] || { echo "fetch-patch-fixtures: no $name in $package=$version" >&2; exit 1; }
  cp "$found" "$target"
  rm -rf "$debs"
}

mkdir -p "$work/pairs"

# fetch_pair NAME PACKAGE FILE_NAME: the file of the two newest versions of PACKAGE.
fetch_pair() {
  local name=$1 package=$2 file=$3 v
  versions_of "$package" v
  mkdir -p "$work/pairs/$name"
  extract "$package" "${v[0]}" "$file" "$work/pairs/$name/old"
  extract "$package" "${v[1]}" "$file" "$work/pairs/$name/new"
}

# publish: moves the fetched pairs into the cache and stamps it.
publish() {
  mkdir -p "$dir"
  for p in "$work"/pairs/*; do
    rm -rf "${dir:?}/$(basename "$p")"
    mv "$p" "$dir/"
  done
  touch "$stamp"
  echo "$dir"
}

if [[ $large == yes ]]; then
  fetch_pair chromium-x86_64 chromium:amd64 chromium
  publish
  exit 0
fi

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

for arch in i386 armhf arm64; do
  versions_of "libssl3:$arch" ssl
  mkdir -p "$work/pairs/libcrypto-$arch"
  extract "libssl3:$arch" "${ssl[0]}" libcrypto.so.3 "$work/pairs/libcrypto-$arch/old"
  extract "libssl3:$arch" "${ssl[1]}" libcrypto.so.3 "$work/pairs/libcrypto-$arch/new"
done

fetch_pair libc-x86_64 libc6:amd64 libc.so.6
fetch_pair libc-i386 libc6:i386 libc.so.6
fetch_pair libc-armhf libc6:armhf libc.so.6
fetch_pair libc-arm64 libc6:arm64 libc.so.6
fetch_pair sshd-x86_64 openssh-server:amd64 sshd
fetch_pair ssh-armhf openssh-client:armhf ssh
fetch_pair libcurl-x86_64 libcurl4:amd64 libcurl.so.4.8.0
fetch_pair libxml2-i386 libxml2:i386 libxml2.so.2.9.14
fetch_pair git-x86_64 git:amd64 git
fetch_pair python-x86_64 python3.11-minimal:amd64 python3.11
fetch_pair mariadbd-arm64 mariadb-server-core:arm64 mariadbd

publish
