#include "disassemblers/x86_length_decoder.h"

namespace qcpatch {
namespace {

constexpr size_t kMaxInstructionLength = 15;

// What follows the opcode and its ModRM bytes.
enum Immediate : uint8_t {
  kImmNone,
  kImm8,
  kImm16,
  kImmZ,          // 16 bits under 66, else 32 (REX.W keeps 32)
  kImmV,          // 16, 32 or 64 bits: MOV B8+r only
  kImm16Imm8,     // ENTER
  kImmMoffs,      // an address: 16, 32 or 64 bits by address size
  kImmFarPtr,     // offset and 16-bit selector
  kRel8,          // short branch
  kRelZ,          // near branch: rel32, or rel16 under 66 in 32-bit mode
  kImmGroup3Byte, // F6: imm8 for TEST (/0, /1) only
  kImmGroup3Z,    // F7: immz for TEST (/0, /1) only
  kImm32,         // XOP map A
  kImm8Imm8,      // EXTRQ/INSERTQ with an index and a length
};

// Opcode attributes, one 16-bit entry per opcode of a map.
constexpr uint16_t kImmMask = 0x000F;
constexpr uint16_t kModRM = 0x0010;
constexpr uint16_t kInvalid64 = 0x0020;    // only outside 64-bit mode
constexpr uint16_t kUndefined = 0x0040;    // faults in every mode
constexpr uint16_t kPrefix = 0x0080;       // legacy prefix
constexpr uint16_t kEscape = 0x0100;       // 0F, or VEX/EVEX/XOP by the next byte
constexpr uint16_t kRegisterOnly = 0x0200; // mod is ignored, the operand is a register
constexpr uint16_t kCheckForm = 0x0400;    // some ModRM forms fault or change the operands

struct OpcodeMap {
  uint16_t attr[256];
};

constexpr void SetRange(OpcodeMap& map, int first, int last, uint16_t attr) {
  for (int op = first; op <= last; ++op) map.attr[op] = attr;
}

constexpr OpcodeMap MakeOneByteMap() {
  OpcodeMap m{};
  // 00-3F: eight ALU operations, each r/m,r and r,r/m forms, then AL,imm8
  // and eAX,immz; the last two slots of each are segment pushes, prefixes or
  // BCD adjustments.
  for (int base = 0x00; base < 0x40; base += 8) {
    SetRange(m, base, base + 3, kModRM);
    m.attr[base + 4] = kImm8;
    m.attr[base + 5] = kImmZ;
    m.attr[base + 6] = kInvalid64;
    m.attr[base + 7] = kInvalid64;
  }
  m.attr[0x0F] = kEscape;
  m.attr[0x26] = m.attr[0x2E] = m.attr[0x36] = m.attr[0x3E] = kPrefix;
  // 40-5F: INC/DEC/PUSH/POP of a register (40-4F are REX in 64-bit mode).
  m.attr[0x60] = m.attr[0x61] = kInvalid64;
  m.attr[0x62] = kModRM | kEscape;  // BOUND, or EVEX
  m.attr[0x63] = kModRM;
  SetRange(m, 0x64, 0x67, kPrefix);
  m.attr[0x68] = kImmZ;
  m.attr[0x69] = kModRM | kImmZ;
  m.attr[0x6A] = kImm8;
  m.attr[0x6B] = kModRM | kImm8;
  SetRange(m, 0x70, 0x7F, kRel8);
  m.attr[0x80] = kModRM | kImm8;
  m.attr[0x81] = kModRM | kImmZ;
  m.attr[0x82] = kModRM | kImm8 | kInvalid64;
  m.attr[0x83] = kModRM | kImm8;
  SetRange(m, 0x84, 0x8E, kModRM);
  m.attr[0x8D] = kModRM | kCheckForm;  // LEA needs a memory operand
  m.attr[0x8F] = kModRM | kEscape;     // POP r/m, or XOP
  m.attr[0x9A] = kImmFarPtr | kInvalid64;
  SetRange(m, 0xA0, 0xA3, kImmMoffs);
  m.attr[0xA8] = kImm8;
  m.attr[0xA9] = kImmZ;
  SetRange(m, 0xB0, 0xB7, kImm8);
  SetRange(m, 0xB8, 0xBF, kImmV);
  m.attr[0xC0] = m.attr[0xC1] = kModRM | kImm8;
  m.attr[0xC2] = kImm16;
  m.attr[0xC4] = m.attr[0xC5] = kModRM | kEscape;  // LES/LDS, or VEX
  m.attr[0xC6] = kModRM | kImm8 | kCheckForm;
  m.attr[0xC7] = kModRM | kImmZ | kCheckForm;
  m.attr[0xC8] = kImm16Imm8;
  m.attr[0xCA] = kImm16;
  m.attr[0xCD] = kImm8;
  m.attr[0xCE] = kInvalid64;
  SetRange(m, 0xD0, 0xD3, kModRM);
  m.attr[0xD4] = m.attr[0xD5] = kImm8 | kInvalid64;
  m.attr[0xD6] = kInvalid64;
  SetRange(m, 0xD8, 0xDF, kModRM);  // x87
  SetRange(m, 0xE0, 0xE3, kRel8);   // LOOPcc, JCXZ
  SetRange(m, 0xE4, 0xE7, kImm8);
  m.attr[0xE8] = m.attr[0xE9] = kRelZ;
  m.attr[0xEA] = kImmFarPtr | kInvalid64;
  m.attr[0xEB] = kRel8;
  m.attr[0xF0] = m.attr[0xF2] = m.attr[0xF3] = kPrefix;
  m.attr[0xF6] = kModRM | kImmGroup3Byte;
  m.attr[0xF7] = kModRM | kImmGroup3Z;
  m.attr[0xFE] = m.attr[0xFF] = kModRM | kCheckForm;
  return m;
}

constexpr OpcodeMap MakeTwoByteMap() {
  OpcodeMap m{};
  SetRange(m, 0x00, 0x03, kModRM);
  m.attr[0x04] = m.attr[0x0A] = m.attr[0x0C] = kUndefined;
  m.attr[0x0D] = kModRM;          // prefetch
  m.attr[0x0F] = kModRM | kImm8;  // 3DNow!: its opcode byte sits where an imm8 would
  SetRange(m, 0x10, 0x1F, kModRM);
  SetRange(m, 0x20, 0x23, kModRM | kRegisterOnly);  // MOV to/from CR, DR
  SetRange(m, 0x24, 0x27, kUndefined);
  SetRange(m, 0x28, 0x2F, kModRM);
  m.attr[0x36] = kUndefined;
  m.attr[0x38] = m.attr[0x3A] = kEscape;
  m.attr[0x39] = kUndefined;
  SetRange(m, 0x3B, 0x3F, kUndefined);
  SetRange(m, 0x40, 0x76, kModRM);
  SetRange(m, 0x70, 0x73, kModRM | kImm8);
  m.attr[0x78] = kModRM | kCheckForm;  // VMREAD, or EXTRQ/INSERTQ with two imm8
  m.attr[0x79] = kModRM;
  m.attr[0x7A] = m.attr[0x7B] = kUndefined;
  SetRange(m, 0x7C, 0x7F, kModRM);
  SetRange(m, 0x80, 0x8F, kRelZ);
  SetRange(m, 0x90, 0x9F, kModRM);
  m.attr[0xA3] = m.attr[0xA5] = m.attr[0xAB] = kModRM;
  m.attr[0xA4] = m.attr[0xAC] = kModRM | kImm8;
  m.attr[0xA6] = m.attr[0xA7] = kUndefined;
  SetRange(m, 0xAD, 0xC1, kModRM);
  m.attr[0xBA] = kModRM | kImm8;
  m.attr[0xC2] = kModRM | kImm8;
  m.attr[0xC3] = kModRM;
  SetRange(m, 0xC4, 0xC6, kModRM | kImm8);
  m.attr[0xC7] = kModRM;
  SetRange(m, 0xD0, 0xFF, kModRM);
  return m;
}

// VEX and EVEX map 1: every instruction has ModRM but VZEROUPPER/VZEROALL.
constexpr OpcodeMap MakeVexMap1() {
  OpcodeMap m{};
  SetRange(m, 0x00, 0xFF, kModRM);
  SetRange(m, 0x70, 0x73, kModRM | kImm8);
  SetRange(m, 0xC2, 0xC2, kModRM | kImm8);
  SetRange(m, 0xC4, 0xC6, kModRM | kImm8);
  m.attr[0x77] = 0;
  return m;
}

constexpr OpcodeMap kOneByteMap = MakeOneByteMap();
constexpr OpcodeMap kTwoByteMap = MakeTwoByteMap();
constexpr OpcodeMap kVexMap1 = MakeVexMap1();

// Maps whose every opcode has the same shape.
constexpr uint16_t kModRMOnly = kModRM;
constexpr uint16_t kModRMImm8 = kModRM | kImm8;
constexpr uint16_t kModRMImm32 = kModRM | kImm32;

// The bytes being decoded, limited to what may be read and to the longest
// instruction.
struct Cursor {
  const uint8_t* p;
  size_t limit;
  size_t pos;

  bool Peek(size_t ahead, uint8_t* b) const {
    if (pos + ahead >= limit) return false;
    *b = p[pos + ahead];
    return true;
  }
  bool Next(uint8_t* b) {
    if (!Peek(0, b)) return false;
    ++pos;
    return true;
  }
  bool Skip(size_t n) {
    if (n > limit - pos) return false;
    pos += n;
    return true;
  }
};

struct Prefixes {
  bool operand16 = false;         // 66
  bool address_override = false;  // 67
  bool forbid_vex = false;        // 66, F2, F3 or F0: VEX, EVEX and XOP fault after them
  bool repne = false;             // F2
  uint8_t rex = 0;                // REX right before the opcode, 0 when none
  bool RexW() const { return (rex & 0x08) != 0; }
};

enum class Map : uint8_t { kOneByte, kTwoByte, kOther };

struct Opcode {
  uint16_t attr = 0;
  uint8_t byte = 0;
  Map map = Map::kOther;
};

bool ReadPrefixes(Cursor& c, X86Mode mode, Prefixes* pre) {
  for (;;) {
    uint8_t b = 0;
    if (!c.Peek(0, &b)) return false;
    if (mode == X86Mode::k64 && (b & 0xF0) == 0x40) {
      pre->rex = b;
      ++c.pos;
      continue;
    }
    if ((kOneByteMap.attr[b] & kPrefix) == 0) return true;
    // A REX followed by another prefix has no effect.
    pre->rex = 0;
    if (b == 0x66) pre->operand16 = true;
    if (b == 0x67) pre->address_override = true;
    if (b == 0xF2) pre->repne = true;
    if (b == 0x66 || b == 0xF0 || b == 0xF2 || b == 0xF3) pre->forbid_vex = true;
    ++c.pos;
  }
}

// The shape of an opcode in a VEX (C4, C5), EVEX (62) or XOP (8F) map; false
// for a map that does not exist.
bool VexOpcodeShape(uint8_t escape, uint8_t map, uint8_t opcode, uint16_t* attr) {
  if (escape == 0x8F) {
    if (map < 8 || map > 0x0A) return false;
    *attr = map == 8 ? kModRMImm8 : map == 9 ? kModRMOnly : kModRMImm32;
    return true;
  }
  switch (map) {
    case 1:
      // VZEROUPPER/VZEROALL, the one form without ModRM, exist only as VEX.
      *attr = kVexMap1.attr[opcode] | (escape == 0x62 ? kModRM : 0);
      return true;
    case 2:
      *attr = kModRMOnly;
      return true;
    case 3:
      *attr = kModRMImm8;
      return true;
    case 5:
    case 6:  // EVEX only (half-precision)
      *attr = kModRMOnly;
      return escape == 0x62;
    default:
      return false;
  }
}

// VEX, EVEX and XOP carry their map inside their prefix bytes. Called with c
// at the byte after the escape.
bool ReadVexOpcode(Cursor& c, const Prefixes& pre, uint8_t escape, Opcode* op) {
  if (pre.forbid_vex || pre.rex != 0) return false;
  uint8_t b1 = 0;
  if (!c.Next(&b1)) return false;
  uint8_t map = 1;  // implied by the two-byte VEX (C5)
  if (escape != 0xC5) {
    uint8_t b2 = 0;
    if (!c.Next(&b2)) return false;
    map = b1 & 0x1F;
    if (escape == 0x62) {
      // EVEX: a bit that must be 0, one that must be 1, a third payload byte.
      uint8_t b3 = 0;
      if ((b1 & 0x08) != 0 || (b2 & 0x04) == 0 || !c.Next(&b3)) return false;
      map = b1 & 0x07;
    }
  }
  uint8_t opcode = 0;
  if (!c.Next(&opcode)) return false;
  op->byte = opcode;
  op->map = Map::kOther;
  return VexOpcodeShape(escape, map, opcode, &op->attr);
}

// Whether the escape byte at c starts a VEX, EVEX or XOP prefix rather than
// its legacy instruction.
bool StartsVex(const Cursor& c, X86Mode mode, uint8_t escape) {
  uint8_t next = 0;
  if (!c.Peek(0, &next)) return false;
  // 8F /0 is POP; other ModRM.reg values are XOP in both modes.
  if (escape == 0x8F) return (next & 0x38) != 0;
  // Outside 64-bit mode LES, LDS and BOUND take a memory operand, so a
  // register form (mod 11) marks the prefix.
  return mode == X86Mode::k64 || (next & 0xC0) == 0xC0;
}

bool ReadOpcode(Cursor& c, X86Mode mode, const Prefixes& pre, Opcode* op) {
  uint8_t b = 0;
  if (!c.Next(&b)) return false;
  const uint16_t attr = kOneByteMap.attr[b];
  if ((attr & kInvalid64) != 0 && mode == X86Mode::k64) return false;
  if ((attr & kEscape) == 0) {
    *op = Opcode{attr, b, Map::kOneByte};
    return true;
  }
  if (b != 0x0F) {
    if (StartsVex(c, mode, b)) return ReadVexOpcode(c, pre, b, op);
    *op = Opcode{static_cast<uint16_t>(attr & ~kEscape), b, Map::kOneByte};
    return true;
  }
  if (!c.Next(&b)) return false;
  if (b == 0x38 || b == 0x3A) {
    uint8_t third = 0;
    if (!c.Next(&third)) return false;
    *op = Opcode{b == 0x38 ? kModRMOnly : kModRMImm8, third, Map::kOther};
    return true;
  }
  *op = Opcode{kTwoByteMap.attr[b], b, Map::kTwoByte};
  return (op->attr & kUndefined) == 0;
}

// Applies what the ModRM byte says about forms that fault or that change the
// operands; false for a faulting form.
bool CheckForm(const Opcode& op, const Prefixes& pre, uint8_t modrm, uint8_t* imm) {
  const uint8_t mod = modrm >> 6;
  const uint8_t reg = (modrm >> 3) & 7;
  if (op.map == Map::kTwoByte) {  // 0F 78
    if (pre.operand16 || pre.repne) *imm = kImm8Imm8;
    return true;
  }
  switch (op.byte) {
    case 0x8D:
      return mod != 3;
    case 0xC6:
    case 0xC7:
      // /0 is MOV; C6 F8 is XABORT imm8, C7 F8 XBEGIN with a near branch.
      if (reg == 0) return true;
      if (modrm != 0xF8) return false;
      if (op.byte == 0xC7) *imm = kRelZ;
      return true;
    case 0xFE:
      return reg < 2;
    case 0xFF:
      // /3 and /5 are far CALL/JMP through memory.
      if (reg == 7) return false;
      return !(mod == 3 && (reg == 3 || reg == 5));
    default:
      return true;
  }
}

enum class AddressSize : uint8_t { k16, k32, k64 };

AddressSize AddressSizeOf(X86Mode mode, const Prefixes& pre) {
  if (mode == X86Mode::k64) return pre.address_override ? AddressSize::k32 : AddressSize::k64;
  return pre.address_override ? AddressSize::k16 : AddressSize::k32;
}

// Skips the SIB and displacement bytes that follow modrm. *disp32_at receives
// the position of a disp32 that has no base register (mod 00, rm 101 without
// SIB), which 64-bit mode makes relative to the instruction's end; 0 when none.
bool SkipMemoryOperand(Cursor& c, uint8_t modrm, AddressSize size, size_t* disp32_at) {
  *disp32_at = 0;
  const uint8_t mod = modrm >> 6;
  const uint8_t rm = modrm & 7;
  if (mod == 3) return true;
  if (size == AddressSize::k16) {
    const size_t disp = mod == 1 ? 1 : (mod == 2 || (mod == 0 && rm == 6)) ? 2 : 0;
    return c.Skip(disp);
  }
  size_t disp = mod == 1 ? 1 : mod == 2 ? 4 : 0;
  if (rm == 4) {
    uint8_t sib = 0;
    if (!c.Next(&sib)) return false;
    if (mod == 0 && (sib & 7) == 5) disp = 4;
  } else if (mod == 0 && rm == 5) {
    disp = 4;
    *disp32_at = c.pos;
  }
  return c.Skip(disp);
}

struct ImmediateShape {
  size_t size = 0;
  X86Instruction::Relative relative = X86Instruction::kNone;
};

ImmediateShape ShapeOf(uint8_t imm, X86Mode mode, const Prefixes& pre) {
  const bool mode64 = mode == X86Mode::k64;
  const bool operand16 = pre.operand16 && !pre.RexW();
  switch (imm) {
    case kImm8:
      return {1};
    case kImm16:
      return {2};
    case kImmZ:
      return {operand16 ? 2u : 4u};
    case kImmV:
      return {pre.RexW() ? 8u : operand16 ? 2u : 4u};
    case kImm16Imm8:
      return {3};
    case kImmMoffs:
      if (mode64) return {pre.address_override ? 4u : 8u};
      return {pre.address_override ? 2u : 4u};
    case kImmFarPtr:
      return {operand16 ? 4u : 6u};
    case kRel8:
      return {1, X86Instruction::kBranch8};
    case kRelZ:
      // 64-bit mode ignores 66 on near branches.
      if (!mode64 && operand16) return {2};
      return {4, X86Instruction::kBranch32};
    case kImm32:
      return {4};
    case kImm8Imm8:
      return {2};
    default:
      return {0};
  }
}

bool ReadOperands(Cursor& c, X86Mode mode, const Prefixes& pre, const Opcode& op,
                  X86Instruction* out) {
  uint8_t imm = op.attr & kImmMask;
  size_t disp_at = 0;
  bool rip_relative = false;
  if ((op.attr & kModRM) != 0) {
    uint8_t modrm = 0;
    if (!c.Next(&modrm)) return false;
    if ((op.attr & kRegisterOnly) != 0) modrm |= 0xC0;
    const uint8_t reg = (modrm >> 3) & 7;
    if (imm == kImmGroup3Byte) imm = reg < 2 ? kImm8 : kImmNone;
    if (imm == kImmGroup3Z) imm = reg < 2 ? kImmZ : kImmNone;
    if ((op.attr & kCheckForm) != 0 && !CheckForm(op, pre, modrm, &imm)) return false;
    if (!SkipMemoryOperand(c, modrm, AddressSizeOf(mode, pre), &disp_at)) return false;
    rip_relative = disp_at != 0 && mode == X86Mode::k64;
  }
  // Most instructions have no immediate: spare them the switch.
  const ImmediateShape shape = imm == kImmNone ? ImmediateShape{} : ShapeOf(imm, mode, pre);
  const size_t imm_at = c.pos;
  if (!c.Skip(shape.size)) return false;
  out->length = static_cast<uint8_t>(c.pos);
  if (shape.relative != X86Instruction::kNone) {
    out->relative = shape.relative;
    out->operand_offset = static_cast<uint8_t>(imm_at);
    out->operand_size = static_cast<uint8_t>(shape.size);
  } else if (rip_relative) {
    out->relative = X86Instruction::kRipRelative;
    out->operand_offset = static_cast<uint8_t>(disp_at);
    out->operand_size = 4;
    out->tail = static_cast<uint8_t>(shape.size);
  }
  return true;
}

}  // namespace

bool DecodeX86Instruction(const uint8_t* p, size_t avail, X86Mode mode, X86Instruction* out) {
  if (out == nullptr) return false;
  *out = X86Instruction{};
  if (p == nullptr || avail == 0) return false;
  Cursor c{p, avail < kMaxInstructionLength ? avail : kMaxInstructionLength, 0};
  Prefixes pre;
  Opcode op;
  if (!ReadPrefixes(c, mode, &pre) || !ReadOpcode(c, mode, pre, &op) ||
      !ReadOperands(c, mode, pre, op, out)) {
    *out = X86Instruction{};
    return false;
  }
  return true;
}

}  // namespace qcpatch
