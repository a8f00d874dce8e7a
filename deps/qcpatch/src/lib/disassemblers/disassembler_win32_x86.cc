/*
 * Thin PE32 front end over the shared PeImage: ReadHeader parses and bounds the headers, then
 * rejects PE32+ and images lacking .text; BuildProgram reuses that image with the PE32 variant.
 */
#include "disassemblers/disassembler_win32_x86.h"

#include "programs/asm_program.h"

namespace qcpatch {

bool DisassemblerWin32X86::ReadHeader() {
  uint64_t image_length = 0;
  const char* reason = image_.ReadHeaders(start(), length(), &image_length);
  if (reason != nullptr) return Fail(reason);
  ReduceLength(image_length);
  if (image_.pe32_plus() != kPe32Variant.pe32_plus)
    return Fail("64 bit executables are not supported by this disassembler");
  if (!image_.has_text_section()) return Fail("Resource-only executables are not yet supported");
  return Good();
}

bool DisassemblerWin32X86::BuildProgram(AsmProgram* program) {
  if (program == nullptr || failure_message() != nullptr) return false;
  if (image_.BuildProgram(kPe32Variant, length(), program)) return true;
  // A null reason means an emission failed, so false returns without Fail.
  if (image_.build_failure() != nullptr) Fail(image_.build_failure());
  return false;
}

}  // namespace qcpatch
