#!/usr/bin/env bash
# Benchmark on PE files (scripts/fetch-pe-fixtures.sh), in two parts:
#
# 1. Container sizes, plain and preprocessed, against `xz -9e` and
#    `xz --x86 -9e` (bench/containers.sh, which also times unpacking) on:
#    wined3d.dll for i386 and x86-64 (the wine modules with the most code),
#    the x86-64 clock.exe (no base relocations at all) and systemd-boot's
#    EFI program.
# 2. Patch size against bsdiff (bench/patches.sh, which also runs xdelta3 and
#    zstd and checks that every patch rebuilds the new file) between two
#    versions of one wine DLL, when apt knows two versions of libwine. When it
#    knows one, this is said, and the pair is instead two builds of our own
#    engine library (deps/qcpatch at two revisions) as an x86-64 DLL,
#    made with Debian's mingw-w64 C++ compiler if it is installed. Sources
#    that do not build for Windows (memory mapping, file locking) are left
#    out of both builds alike, and their symbols stay unresolved (linked with
#    --noinhibit-exec): the DLL is never run, only diffed.
#
#   bench/pe.sh     (QCPATCH=path/to/qcpatch, default build/bin/qcpatch;
#                    PE_PAIR_DLL=name.dll, default kernelbase.dll, for the wine
#                    pair; PE_OLD_REV and PE_NEW_REV, default the two newest
#                    commits that changed the engine library, for our own pair)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
status=0
dir=$("$root/scripts/fetch-pe-fixtures.sh" | tail -n 1) || status=$?
if [[ $status -ne 0 ]]; then
  echo "bench: PE fixtures unavailable (fetch-pe-fixtures.sh status $status)" >&2
  exit 1
fi

echo "== container sizes on PE files"
"$root/bench/containers.sh" \
  "$dir/pe32/wined3d.dll" \
  "$dir/pe32plus/wined3d.dll" \
  "$dir/pe32plus/clock.exe" \
  "$dir/efi/systemd-bootx64.efi" || status=$?
[[ $status -eq 0 ]] || exit "$status"

echo
echo "== patch sizes between two versions of a PE file"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mapfile -t versions < <(apt-cache madison libwine 2>/dev/null | awk -F'|' '{gsub(/ /, "", $2); print $2}' |
  sort -uV)
if [[ ${#versions[@]} -ge 2 ]]; then
  dll=${PE_PAIR_DLL:-kernelbase.dll}
  old_v=${versions[-2]} new_v=${versions[-1]}
  echo "pair: x86-64 $dll of libwine $old_v (old) and $new_v (new)"
  pair="$work/wine-$dll"
  mkdir -p "$pair"
  for side in old new; do
    v=old_v
    [[ $side == new ]] && v=new_v
    mkdir -p "$work/$side-deb"
    (cd "$work/$side-deb" && apt-get download -qq "libwine:amd64=${!v}" >/dev/null 2>&1) || {
      echo "bench: cannot download libwine ${!v}" >&2
      exit 1
    }
    dpkg-deb -x "$work/$side-deb"/*.deb "$work/$side-tree"
    cp "$work/$side-tree/usr/lib/x86_64-linux-gnu/wine/x86_64-windows/$dll" "$pair/$side"
  done
else
  echo "libwine: apt knows only version ${versions[0]:-(none)}; no pair of wine DLLs can be had"
  cxx=x86_64-w64-mingw32-g++
  if ! command -v "$cxx" >/dev/null; then
    echo "no PE compiler ($cxx, Debian's g++-mingw-w64-x86-64-win32) either: no pair measured"
    exit 0
  fi
  mapfile -t revs < <(git -C "$root" log -n 2 --format=%h -- deps/qcpatch/src/lib deps/qcpatch/include)
  old_rev=${PE_OLD_REV:-${revs[1]}} new_rev=${PE_NEW_REV:-${revs[0]}}
  echo "pair: our engine library as an x86-64 DLL built with $cxx -O2 -s," \
    "revisions $old_rev (old) and $new_rev (new)"
  pair="$work/engine-dll"
  mkdir -p "$pair"
  # elf.h for the ELF reader, taken from the system's C library headers.
  mkdir -p "$work/include/bits"
  if [[ -f /usr/include/elf.h ]]; then
    cp /usr/include/elf.h "$work/include/"
    : >"$work/include/features.h"
    auxv=$(ls /usr/include/*/bits/auxv.h 2>/dev/null | head -n 1)
    [[ -n $auxv ]] && cp "$auxv" "$work/include/bits/"
  fi
  for side in old new; do
    rev=$old_rev
    [[ $side == new ]] && rev=$new_rev
    src="$work/src-$side"
    mkdir -p "$src" "$work/obj-$side"
    git -C "$root" archive "$rev" deps/qcpatch deps/qclog | tar -x -C "$src"
    # Older revisions keep every source and header in src/lib; newer ones
    # group the sources in subfolders and keep the interface in include/.
    while read -r file; do
      name=$(basename "$file" .cc)
      "$cxx" -std=c++17 -O2 -c -I"$src/deps/qcpatch/include" -I"$src/deps/qcpatch/src/lib" \
        -I"$src/deps/qclog/include" -I"$src/deps/qclog/src/lib" \
        -I"$work/include" "$file" -o "$work/obj-$side/$name.o" 2>/dev/null ||
        echo "$name" >>"$work/skipped-$side"
    done < <(find "$src/deps/qcpatch/src/lib" -name '*.cc' | sort)
  done
  # The same sources are left out of both builds.
  cat "$work"/skipped-* 2>/dev/null | sort -u >"$work/skipped"
  echo "left out (not built for Windows): $(tr '\n' ' ' <"$work/skipped")"
  for side in old new; do
    while read -r name; do rm -f "$work/obj-$side/$name.o"; done <"$work/skipped"
    "$cxx" -shared -s -static-libgcc -static-libstdc++ -Wl,--noinhibit-exec \
      -o "$work/$side.dll" "$work/obj-$side"/*.o >/dev/null 2>&1 || true
    # (the linker appends .exe to an output name without an extension)
    [[ -s $work/$side.dll ]] && mv "$work/$side.dll" "$pair/$side"
    [[ -s $pair/$side ]] || { echo "bench: the $side DLL could not be linked" >&2; exit 1; }
  done
fi
for side in old new; do
  echo "$side: $(stat -c %s "$pair/$side") bytes, $("${QCPATCH:-$root/build/bin/qcpatch}" detect "$pair/$side")"
done
"$root/bench/patches.sh" "$pair"
