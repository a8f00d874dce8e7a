/*
 * Detects an executable's format by building each candidate disassembler in a fixed order and
 * returning the first whose ReadHeader accepts the range. One candidate table exists for each
 * program model. The base Disassembler holds the unowned range and a length that ReadHeader may
 * lower, plus a failure message that Fail sets and Good clears. DetectExecutableKind and
 * ParseDetectedExecutable wrap detection, and the latter then fills a new AsmProgram through
 * BuildProgram.
 */
#include "disassemblers/disassembler.h"

#include <iterator>
#include <new>

#include <qcpatch/engine_status.h>

#include "disassemblers/disassembler_elf32_arm.h"
#include "disassemblers/disassembler_elf32_x86.h"
#include "disassemblers/disassembler_elf32_x86_references.h"
#include "disassemblers/disassembler_elf64_references.h"
#include "disassemblers/disassembler_elf64_x64.h"
#include "disassemblers/disassembler_macho.h"
#include "disassemblers/disassembler_win32_x64.h"
#include "disassemblers/disassembler_win32_x86.h"
#include "programs/asm_program.h"

namespace qcpatch {

namespace {

using Factory = Disassembler* (*)(const void* data, size_t length);

template <class Variant>
Disassembler* Make(const void* data, size_t length) {
  // Nothrow new yields null on allocation failure, and detection then moves on to the next
  // candidate.
  return new (std::nothrow) Variant(data, length);
}

// The architecture is a template argument so that each instantiation fits the plain Factory
// function-pointer type, which cannot carry extra state.
template <const ElfArchitecture& architecture>
Disassembler* MakeElf64References(const void* data, size_t length) {
  return new (std::nothrow) DisassemblerElf64References(data, length, architecture);
}

// The order is part of the formats: a 32-bit PE file is taken by the x86 class,
// which rejects PE32+ files so that the x64 class gets them, and the 32-bit ELF
// classes reject x86-64 files by their machine number.
const Factory kCandidates[] = {
    &Make<DisassemblerWin32X86>,
    &Make<DisassemblerWin32X64>,
    &Make<DisassemblerElf32X86>,
    &Make<DisassemblerElf64X64>,
    &Make<DisassemblerElf32ARM>,
    &Make<DisassemblerMacho>,
};

// The second model: the same order, with the ELF x86 and x86-64 variants
// replaced and ELF AArch64 after the latter.
const Factory kSecondModelCandidates[] = {
    &Make<DisassemblerWin32X86>,
    &Make<DisassemblerWin32X64>,
    &Make<DisassemblerElf32X86References>,
    &MakeElf64References<kElf64X64References>,
    &MakeElf64References<kElf64Aarch64References>,
    &Make<DisassemblerElf32ARM>,
    &Make<DisassemblerMacho>,
};

}  // namespace

// Any value without a case, including EXE_UNKNOWN, gives "UNKNOWN".
const char* KindName(uint32_t kind) {
  switch (kind) {
    case EXE_WIN_32_X86:
      return "WIN_32_X86";
    case EXE_ELF_32_X86:
      return "EXE_ELF_32_X86";
    case EXE_ELF_32_ARM:
      return "ELF_32_ARM";
    case EXE_WIN_32_X64:
      return "WIN_32_X64";
    case EXE_ELF_64_X64:
      return "ELF_64_X64";
    case EXE_MACHO_X86:
      return "MACHO_X86";
    case EXE_MACHO_X64:
      return "MACHO_X64";
    case EXE_ELF_64_AARCH64:
      return "ELF_64_AARCH64";
    default:
      return "UNKNOWN";
  }
}

// A null start gives length 0 and a null end, so every later read sees an empty range.
Disassembler::Disassembler(const void* start, size_t length)
    : length_(start == nullptr ? 0 : length),
      start_(static_cast<const uint8_t*>(start)),
      end_(start == nullptr ? nullptr : static_cast<const uint8_t*>(start) + length) {}

Disassembler::~Disassembler() = default;

// Only ever lowers the length; a larger n leaves it unchanged.
void Disassembler::ReduceLength(uint64_t n) {
  if (n < length_) length_ = n;
}

// Returns false, so checks can end with return Fail(reason).
bool Disassembler::Fail(const char* reason) {
  failure_message_ = reason;
  return false;
}

bool Disassembler::Good() {
  failure_message_ = nullptr;
  return true;
}

std::unique_ptr<Disassembler> DetectDisassembler(const void* data, size_t length,
                                                 ProgramModel model) {
  if (data == nullptr) return nullptr;
  const bool second = model == ProgramModel::kSecond;
  const Factory* first = second ? std::begin(kSecondModelCandidates) : std::begin(kCandidates);
  const Factory* last = second ? std::end(kSecondModelCandidates) : std::end(kCandidates);
  for (const Factory* make = first; make != last; ++make) {
    // A candidate whose ReadHeader fails is destroyed by its unique_ptr before the next one is
    // built.
    std::unique_ptr<Disassembler> candidate((*make)(data, length));
    if (candidate != nullptr && candidate->ReadHeader()) return candidate;
  }
  return nullptr;
}

EngineStatus DetectExecutableKind(const void* data, size_t length, ExecutableKind* kind,
                                  uint64_t* detected_length, ProgramModel model) {
  // The outputs are cleared before detection, so they hold 0 on every failure path.
  if (kind != nullptr) *kind = EXE_UNKNOWN;
  if (detected_length != nullptr) *detected_length = 0;
  std::unique_ptr<Disassembler> disassembler = DetectDisassembler(data, length, model);
  if (disassembler == nullptr) return STATUS_UNSUPPORTED_EXECUTABLE;
  if (kind != nullptr) *kind = disassembler->Kind();
  if (detected_length != nullptr) *detected_length = disassembler->length();
  return STATUS_OK;
}

EngineStatus ParseDetectedExecutable(const void* data, size_t length,
                                     std::unique_ptr<AsmProgram>* program, ProgramModel model) {
  if (program != nullptr) program->reset();
  std::unique_ptr<Disassembler> disassembler = DetectDisassembler(data, length, model);
  if (disassembler == nullptr) return STATUS_UNSUPPORTED_EXECUTABLE;
  // The null check comes after detection, so an unsupported range still reports
  // STATUS_UNSUPPORTED_EXECUTABLE.
  if (program == nullptr) return STATUS_DISASSEMBLY_FAILED;
  std::unique_ptr<AsmProgram> result(new (std::nothrow) AsmProgram(disassembler->Kind(), model));
  // On failure, result is destroyed and *program stays reset from the start of the call.
  if (result == nullptr || !disassembler->BuildProgram(result.get()))
    return STATUS_DISASSEMBLY_FAILED;
  *program = std::move(result);
  return STATUS_OK;
}

}  // namespace qcpatch
