#!/usr/bin/env bash
# Fetches real PE files for the disassembler tests and caches them outside the
# repository: 32-bit (PE32) and 64-bit (PE32+) Windows DLLs and programs of the
# Debian wine libraries, and x86-64 EFI programs (PE32+) of the boot loaders.
#
#   scripts/fetch-pe-fixtures.sh      # prints the fixture directory
#
# Directory: $QC3_FIXTURE_DIR/pe, default ${XDG_CACHE_HOME:-$HOME/.cache}/qc3-fixtures/pe,
# holding pe32/ (wine's i386 PE modules), pe32plus/ (wine's x86-64 PE modules)
# and efi/ (the EFI programs). A second run with the cache in place does
# nothing but print it.
#
# Exit status: 0 with the files in place; 77 when they cannot be fetched (no
# package registry, or not root for adding the i386 architecture), so that
# tests can report a skip; anything else is a real failure.
set -euo pipefail

dir=${QC3_FIXTURE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/qc3-fixtures}/pe
stamp="$dir/.complete-1"
# package (with architecture) | directory inside it | fixture subdirectory
sources=(
  "libwine:i386|usr/lib/i386-linux-gnu/wine/i386-windows|pe32"
  "libwine:amd64|usr/lib/x86_64-linux-gnu/wine/x86_64-windows|pe32plus"
  "grub-efi-amd64-bin:amd64|usr/lib/grub/x86_64-efi/monolithic|efi"
  "shim-unsigned:amd64|usr/lib/shim|efi"
  "systemd-boot-efi:amd64|usr/lib/systemd/boot/efi|efi"
)

fixtures_name=fetch-pe-fixtures
source "$(dirname "${BASH_SOURCE[0]}")/lib/fixtures.sh"
exit_if_cached "$stamp" "$dir"

require_apt_tools

enable_architectures i386

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
names=()
for s in "${sources[@]}"; do names+=("${s%%|*}"); done
mkdir -p "$work/debs"
apt_download "$work/debs" "${names[@]}"

mkdir -p "$work/out/pe32" "$work/out/pe32plus" "$work/out/efi"
for s in "${sources[@]}"; do
  IFS='|' read -r package inside subdir <<<"$s"
  name=${package%%:*}
  arch=${package##*:}
  deb=$(ls "$work/debs/${name}_"*"_${arch}.deb")
  rm -rf "$work/tree"
  mkdir "$work/tree"
  dpkg-deb -x "$deb" "$work/tree"
  [[ -d "$work/tree/$inside" ]] || { echo "fetch-pe-fixtures: no $inside in $deb" >&2; exit 1; }
  # Regular files only: the packages also hold links and compressed manuals.
  find "$work/tree/$inside" -maxdepth 1 -type f -size +1k -exec mv -t "$work/out/$subdir" {} +
done

mkdir -p "$dir"
for subdir in pe32 pe32plus efi; do
  rm -rf "${dir:?}/$subdir"
  mv "$work/out/$subdir" "$dir/$subdir"
done
touch "$stamp"
echo "$dir"
