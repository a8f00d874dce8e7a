// The kinds of executable the engine can disassemble. The numeric values are
// stored in patch and container files, so they must never change.
#ifndef QCPATCH_EXECUTABLE_KIND_H_
#define QCPATCH_EXECUTABLE_KIND_H_

#include <cstdint>

namespace qcpatch {

enum ExecutableKind : uint32_t {
  EXE_UNKNOWN = 0,  // no disassembler
  EXE_WIN_32_X86 = 1,
  EXE_ELF_32_X86 = 2,
  EXE_ELF_32_ARM = 3,
  EXE_WIN_32_X64 = 4,
  EXE_ELF_64_X64 = 5,
  EXE_MACHO_X86 = 6,
  EXE_MACHO_X64 = 7,
  // Second-format patches only.
  EXE_ELF_64_AARCH64 = 8,
};

// The name of a kind ("UNKNOWN", "WIN_32_X86", "EXE_ELF_32_X86", ...); any value
// outside the table gives "UNKNOWN".
const char* KindName(uint32_t kind);

}  // namespace qcpatch

#endif  // QCPATCH_EXECUTABLE_KIND_H_
