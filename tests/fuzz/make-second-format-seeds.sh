#!/usr/bin/env bash
# Makes the fuzz seeds of the second patch format from two versions of a small
# shared library, built for x86-64 and AArch64 with clang and lld (no C
# library, so each file is a few KB):
#   tests/fuzz/make-second-format-seeds.sh [BUILD]   (default build-fuzz)
# BUILD holds the fuzz build's qcpatch tool and encoded_program_writer. Writes
#   corpus/elf_references_fuzzer/<arch>.so                 the old library
#   corpus/encoded_program_second_fuzzer/<arch>           its encoded program
#   corpus/ensemble_patch_fuzzer/<arch>-format2-patch     mode 0: the patch
#   corpus/ensemble_patch_fuzzer/<arch>-format2-body      mode 3: its stream set
#   corpus/x86_length_decoder_fuzzer/x86_64-text           its code (x86-64)
#   corpus/aarch64_reference_fuzzer/aarch64-text           pc, window 8, code
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build-fuzz}" && pwd)
qcpatch="$build/bin/qcpatch"
writer="$build/fuzz/encoded_program_writer"
corpus="$here/corpus"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Pointers relocated by the loader (the name table, the constructor), calls
# and address loads: what the second model follows.
cat >"$work/v1.c" <<'C'
static const char *const names[] = {"alpha", "beta", "gamma"};
static int counter;
int (*const hooks[])(int) = {0, 0};
static int twice(int x) { return 2 * x + counter; }
__attribute__((constructor)) static void start(void) { counter = 3; }
int lookup(int i) { return i >= 0 && i < 3 ? names[i][0] + twice(i) : -1; }
int bump(int n) { for (int i = 0; i < n; ++i) counter += lookup(i % 3); return counter; }
C
sed -e 's/"gamma"/"gamma", "delta"/' -e 's/i < 3/i < 4/' -e 's/i % 3/i % 4/' \
    -e 's/2 \* x/3 * x/' "$work/v1.c" >"$work/v2.c"

# The fuzzer's input: mode byte, old length (2 bytes, little-endian), old file, rest.
prefixed() {
  local mode=$1 old=$2 rest=$3 out=$4
  python3 - "$mode" "$old" "$rest" "$out" <<'PY'
import sys
mode, old, rest, out = int(sys.argv[1]), open(sys.argv[2], 'rb').read(), open(sys.argv[3], 'rb').read(), sys.argv[4]
assert len(old) < 65536
open(out, 'wb').write(bytes([mode]) + len(old).to_bytes(2, 'little') + old + rest)
PY
}

# The stream set inside a patch: five varints, then the blob (dictionary
# property byte, varint size, raw LZMA2 chunks).
patch_body() {
  python3 - "$1" "$2" <<'PY'
import lzma, sys
data = open(sys.argv[1], 'rb').read()
pos = 0
def varint():
    global pos
    value = shift = 0
    while True:
        b = data[pos]; pos += 1
        value |= (b & 0x7F) << shift; shift += 7
        if b < 0x80: return value
for _ in range(5): varint()
pos += 1  # dictionary property
size = varint()
body = lzma.LZMADecompressor(lzma.FORMAT_RAW, filters=[{'id': lzma.FILTER_LZMA2, 'dict_size': 1 << 20}]).decompress(data[pos:])
assert len(body) == size
open(sys.argv[2], 'wb').write(body)
PY
}

# The bytes of the .text section of a 64-bit ELF file, after a prefix.
text_section() {
  python3 - "$1" "$2" "$3" <<'PY'
import struct, sys
data = open(sys.argv[1], 'rb').read()
shoff, = struct.unpack_from('<Q', data, 0x28)
shentsize, shnum, shstrndx = struct.unpack_from('<HHH', data, 0x3A)
def section(i):
    return struct.unpack_from('<IIQQQQ', data, shoff + i * shentsize)
names = section(shstrndx)[4]
for i in range(shnum):
    name, _, _, _, offset, size = section(i)
    if data[names + name:names + name + 6] == b'.text\0':
        open(sys.argv[2], 'wb').write(bytes.fromhex(sys.argv[3]) + data[offset:offset + size])
PY
}

mkdir -p "$corpus/x86_length_decoder_fuzzer" "$corpus/aarch64_reference_fuzzer"
mkdir -p "$corpus/elf_references_fuzzer" "$corpus/encoded_program_second_fuzzer" \
         "$corpus/ensemble_patch_fuzzer"
for arch in x86_64 aarch64; do
  for v in 1 2; do
    clang --target=$arch-linux-gnu -O2 -fPIC -nostdlib -shared -fuse-ld=lld \
      -Wl,-z,max-page-size=4096 -Wl,-z,norelro -Wl,--build-id=none -s \
      -o "$work/$arch-v$v.so" "$work/v$v.c"
  done
  cp "$work/$arch-v1.so" "$corpus/elf_references_fuzzer/$arch.so"
  "$writer" "$work/$arch-v1.so" "$corpus/encoded_program_second_fuzzer/$arch"
  "$qcpatch" make-patch --format 2 "$work/$arch-v1.so" "$work/$arch-v2.so" "$work/$arch.patch"
  patch_body "$work/$arch.patch" "$work/$arch.body"
  prefixed 0 "$work/$arch-v1.so" "$work/$arch.patch" "$corpus/ensemble_patch_fuzzer/$arch-format2-patch"
  prefixed 3 "$work/$arch-v1.so" "$work/$arch.body" "$corpus/ensemble_patch_fuzzer/$arch-format2-body"
done
# The AArch64 seed starts with pc 0x1000 (little-endian) and a window of 8
# words.
text_section "$work/x86_64-v1.so" "$corpus/x86_length_decoder_fuzzer/x86_64-text" ""
text_section "$work/aarch64-v1.so" "$corpus/aarch64_reference_fuzzer/aarch64-text" "0010000008"
