#!/usr/bin/env bash
# Fetches the benchmark pair: libcrypto.so.3 from two versions of Debian's
# libssl3 package (by default the two newest that apt knows), kept in a cache
# directory outside the repository. Prints the two paths, old then new.
#
#   bench/fetch-libcrypto.sh [OLD_VERSION NEW_VERSION]
set -euo pipefail

cache=${QC3_BENCH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/qc3-bench}
mkdir -p "$cache"

versions() {
  apt-cache madison libssl3 | awk -F'|' '{gsub(/ /, "", $2); print $2}' | sort -u -V
}

if [[ $# -eq 2 ]]; then
  old_version=$1
  new_version=$2
else
  mapfile -t known < <(versions)
  if [[ ${#known[@]} -lt 2 ]]; then
    # A fresh machine may have empty package lists.
    apt-get update >/dev/null
    mapfile -t known < <(versions)
  fi
  if [[ ${#known[@]} -lt 2 ]]; then
    echo "fetch-libcrypto: apt knows fewer than two versions of libssl3" >&2
    exit 1
  fi
  old_version=${known[-2]}
  new_version=${known[-1]}
fi

# Extracts libcrypto.so.3 of one version unless it is already cached.
extract() {
  local version=$1
  local dir="$cache/libssl3-$version"
  local lib="$dir/libcrypto.so.3"
  if [[ ! -s "$lib" ]]; then
    local work
    work=$(mktemp -d "$cache/work.XXXXXX")
    if ! (cd "$work" && apt-get download "libssl3=$version") >"$work.log" 2>&1; then
      cat "$work.log" >&2
      rm -rf "$work" "$work.log"
      exit 1
    fi
    rm -f "$work.log"
    dpkg-deb -x "$work"/libssl3_*.deb "$work/root"
    mkdir -p "$dir"
    cp "$(find "$work/root" -name libcrypto.so.3 -type f | head -n 1)" "$lib"
    rm -rf "$work"
  fi
  echo "$lib"
}

extract "$old_version"
extract "$new_version"
