// Programs of library size: label maps that grow and sort by radix, instruction
// storage spread over several blocks, and encoded arrays and assembled images
// larger than the buffers that carry them.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include <qcpatch/streams.h>

#include "programs/asm_program.h"
#include "programs/encoded_program.h"

namespace qcpatch {
namespace {

// Distinct rvas in a scrambled order that covers all 32 bits.
std::vector<uint32_t> ScrambledRvas(size_t n) {
  // Multiplying by an odd constant is one-to-one modulo 2^32, and so is XOR with a fixed mask, so
  // the values are distinct for any n below 2^32; the cast keeps only the low 32 bits of the
  // 64-bit product.
  std::vector<uint32_t> rvas;
  for (size_t i = 0; i < n; ++i) {
    rvas.push_back(static_cast<uint32_t>(i * 2654435761u) ^ 0x5A5A5A5Au);
  }
  return rvas;
}

// Asks for 20000 abs32 labels in scrambled order, then checks that a repeated request returns the
// same object, that counts record every request, and that default indexes follow ascending rva.
TEST(AsmProgramStorageTest, ManyLabelsKeepTheirAddressCountAndRvaOrder) {
  AsmProgram program(EXE_ELF_32_X86);
  const std::vector<uint32_t> rvas = ScrambledRvas(20000);
  std::vector<AsmLabel*> first;
  for (uint32_t rva : rvas) first.push_back(program.Abs32Label(rva));
  // Every third one is used again, after the table has grown many times.
  for (size_t i = 0; i < rvas.size(); i += 3) ASSERT_EQ(first[i], program.Abs32Label(rvas[i]));
  // The map size equals the number of distinct rvas, so the repeated requests at every third rva
  // added no entries; the rel32 map stays empty because only Abs32Label was called.
  ASSERT_EQ(rvas.size(), program.abs32_labels().size());
  EXPECT_EQ(0u, program.rel32_labels().size());
  EXPECT_EQ(0u, program.abs32_labels().count(0xFFFFFFFFu));

  // Numbering runs over the whole map; the loop below expects index 0 at the lowest rva and one
  // more per entry, so the 20000 labels get 0 to 19999.
  program.AssignDefaultIndexes();
  uint32_t previous = 0;
  int32_t index = 0;
  for (const auto& entry : program.abs32_labels()) {
    // The first entry has no predecessor to compare with, so the test does not depend on whether
    // some rva happens to be 0.
    if (index > 0) {
      ASSERT_LT(previous, entry.first);
    }
    ASSERT_EQ(entry.first, entry.second->rva);
    ASSERT_EQ(index, entry.second->index);
    previous = entry.first;
    ++index;
  }
  EXPECT_EQ(static_cast<int32_t>(rvas.size()), index);
  for (size_t i = 0; i < rvas.size(); ++i) {
    ASSERT_EQ(1u, program.abs32_labels().count(rvas[i]));
    // count tallies requests: the rvas at i = 0, 3, 6, ... were asked for twice and the rest once.
    EXPECT_EQ(i % 3 == 0 ? 2 : 1, first[i]->count);
  }
}

// Each of 6000 rel32 labels is referenced by (i % 9) + 1 two-byte ARM branches, so counts run from
// 1 to 9 before trimming against kArmLabelTrimThreshold.
TEST(AsmProgramStorageTest, TrimmingManyArmLabelsKeepsTheFrequentOnesInOrder) {
  static const uint8_t kBranch[2] = {0xFE, 0xD0};
  AsmProgram program(EXE_ELF_32_ARM);
  const std::vector<uint32_t> rvas = ScrambledRvas(6000);
  // Label i is used (i % 9) + 1 times: those used six times or more survive.
  for (size_t i = 0; i < rvas.size(); ++i) {
    for (size_t use = 0; use <= i % 9; ++use) {
      ASSERT_TRUE(program.EmitRel32Arm(0x10D0, program.Rel32Label(rvas[i]), kBranch, 2));
    }
  }
  program.AssignDefaultIndexes();
  ASSERT_TRUE(program.TrimLabels());

  size_t kept = 0;
  uint32_t previous = 0;
  for (const auto& entry : program.rel32_labels()) {
    if (kept > 0) {
      ASSERT_LT(previous, entry.first);
    }
    // Every surviving label was used more often than the threshold, and the map still iterates in
    // strictly rising rva.
    ASSERT_GT(entry.second->count, kArmLabelTrimThreshold);
    previous = entry.first;
    ++kept;
  }
  size_t expected = 0;
  for (size_t i = 0; i < rvas.size(); ++i) {
    // Recomputes each label's use count the way the emit loop produced it; for example, i = 14
    // gives 14 % 9 + 1 = 6 uses.
    const bool frequent = static_cast<int32_t>(i % 9) + 1 > kArmLabelTrimThreshold;
    expected += frequent ? 1 : 0;
    ASSERT_EQ(frequent ? 1u : 0u, program.rel32_labels().count(rvas[i]));
  }
  EXPECT_EQ(expected, kept);
  EXPECT_EQ(expected, program.rel32_labels().size());

  // After trimming, a branch whose label was dropped appears as ASM_BYTES holding the original
  // kBranch pointer and length 2, with no label; every other instruction must be ASM_REL32ARM
  // pointing at a kept label.
  size_t bytes = 0;
  for (size_t i = 0; i < program.instruction_count(); ++i) {
    const AsmInstruction& instruction = program.instruction(i);
    if (instruction.op == ASM_BYTES) {
      ++bytes;
      EXPECT_EQ(kBranch, instruction.data);
      EXPECT_EQ(2u, instruction.length);
      EXPECT_EQ(nullptr, instruction.label);
    } else {
      ASSERT_EQ(ASM_REL32ARM, instruction.op);
      EXPECT_GT(instruction.label->count, kArmLabelTrimThreshold);
    }
  }
  // Labels with few uses exist (i = 0 has one use), so at least one branch must have been turned
  // into bytes.
  EXPECT_GT(bytes, 0u);

  // A label asked for after trimming is a new one.
  const uint32_t trimmed = rvas[0];  // used once
  AsmLabel* label = program.Rel32Label(trimmed);
  ASSERT_NE(nullptr, label);
  // A count of 1 and index -1 show a fresh, unnumbered label rather than the one removed by
  // trimming.
  EXPECT_EQ(1, label->count);
  EXPECT_EQ(-1, label->index);
}

// Emits 100000 origin/byte pairs so that instruction storage must grow far past its first block,
// then reads every instruction back by position.
TEST(AsmProgramStorageTest, InstructionsSurviveGrowthAndBytesStayShared) {
  AsmProgram program(EXE_WIN_32_X86);
  constexpr uint32_t kCount = 100000;
  for (uint32_t i = 0; i < kCount; ++i) {
    ASSERT_TRUE(program.EmitOrigin(i * 7));
    ASSERT_TRUE(program.EmitByte(static_cast<uint8_t>(i)));
  }
  ASSERT_EQ(2u * kCount, program.instruction_count());
  for (uint32_t i = 0; i < kCount; ++i) {
    const AsmInstruction& origin = program.instruction(2 * i);
    ASSERT_EQ(ASM_ORIGIN, origin.op);
    // Origins were emitted at i * 7; for example, the pair with i = 999 has its origin at rva
    // 6993.
    ASSERT_EQ(i * 7, origin.rva);
    // Byte instructions are also compared by address below: for i = 300 the instruction at
    // position 601 must be the very object at position 2 * 44 + 1 = 89, since 300 % 256 = 44 and
    // both carry byte 44.
    const AsmInstruction& byte = program.instruction(2 * i + 1);
    ASSERT_EQ(ASM_BYTE, byte.op);
    ASSERT_EQ(static_cast<uint8_t>(i), byte.byte);
    // One object per byte value, whatever the position.
    ASSERT_EQ(&byte, &program.instruction(2 * (i % 256) + 1));
  }
}

// An image whose copies and relocated tail are far larger than the assembler's
// output buffer, with an ELF table marker in the middle.
TEST(AsmProgramStorageTest, LargeImagesAssembleAndRoundTrip) {
  std::vector<uint8_t> raw(50000);
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(i * 31 + 7);

  // The image holds 30000 raw bytes at rva 0x1000, then 3000 five-byte groups of an abs32 and a
  // byte, then the ELF table marker, then 20000 more raw bytes.
  AsmProgram program(EXE_ELF_32_X86);
  program.set_image_base(0x08000000);
  ASSERT_TRUE(program.EmitOrigin(0x1000));
  ASSERT_TRUE(program.EmitBytes(raw.data(), 30000));
  std::vector<uint32_t> addresses;
  for (uint32_t k = 0; k < 3000; ++k) {
    // Targets stay within the first 30000 bytes; for example, k = 400 gives 38800 % 30000 = 8800,
    // which is rva 0x1000 + 0x2260 = 0x3260.
    const uint32_t target = 0x1000 + (k * 97) % 30000;
    ASSERT_TRUE(program.EmitAbs32(program.Abs32Label(target)));
    ASSERT_TRUE(program.EmitByte(static_cast<uint8_t>(k)));
    addresses.push_back(target);
  }
  ASSERT_TRUE(program.EmitElfRelocationTable());
  ASSERT_TRUE(program.EmitBytes(raw.data() + 30000, 20000));
  program.AssignDefaultIndexes();
  std::unique_ptr<EncodedProgram> encoded = program.Encode();
  ASSERT_TRUE(encoded);

  // What the image must be: the code, then the regenerated table at the
  // marker (positions sorted but the last), then the tail.
  std::vector<uint8_t> expected = {0xAA, 0xBB};  // existing contents stay first
  expected.insert(expected.end(), raw.begin(), raw.begin() + 30000);
  std::vector<uint32_t> positions;
  for (uint32_t k = 0; k < 3000; ++k) {
    // Each abs32 assembles to its label rva plus the image base, little-endian; k = 0 gives
    // 0x08001000, which is written as the bytes 00 10 00 08.
    const uint32_t value = addresses[k] + 0x08000000;
    for (int shift = 0; shift < 32; shift += 8) {
      expected.push_back(static_cast<uint8_t>(value >> shift));
    }
    expected.push_back(static_cast<uint8_t>(k));
    // Each abs32 sits 5 bytes after the previous one, starting right after the 30000 raw bytes; k
    // = 0 is at 0x1000 + 30000 = 0x8530.
    positions.push_back(0x1000 + 30000 + 5 * k);
  }
  // Each table entry is two little-endian 32-bit words, the position and kElfRelocRelative386, so
  // the 3000 entries add 24000 bytes at the marker.
  for (uint32_t position : positions) {
    for (uint32_t word : {position, kElfRelocRelative386}) {
      for (int shift = 0; shift < 32; shift += 8) {
        expected.push_back(static_cast<uint8_t>(word >> shift));
      }
    }
  }
  expected.insert(expected.end(), raw.begin() + 30000, raw.end());

  // Round trip through a stream set flattened into one buffer and parsed back; both the original
  // and the read-back program must assemble the same image.
  ByteSinkSet sinks;
  ASSERT_TRUE(encoded->WriteTo(&sinks));
  ByteSink flat;
  ASSERT_TRUE(sinks.Serialize(&flat));
  ByteSourceSet sources;
  ASSERT_TRUE(sources.ParseSet(flat.Data(), flat.Length()));
  std::unique_ptr<EncodedProgram> read = EncodedProgram::ReadFrom(&sources);
  ASSERT_TRUE(read);
  for (EncodedProgram* assembled : {encoded.get(), read.get()}) {
    ByteSink out;
    // Two bytes are already in the sink before Assemble runs, and the expected image keeps them
    // first, so assembly must append after them.
    ASSERT_TRUE(out.Write(expected.data(), 2));
    ASSERT_TRUE(assembled->Assemble(&out));
    EXPECT_EQ(expected, std::vector<uint8_t>(out.Data(), out.Data() + out.Length()));
  }
}

// Values of every varint length, in arrays longer than the writer's buffer.
TEST(AsmProgramStorageTest, LongArraysOfEveryVarintLengthRoundTrip) {
  // The pairs straddle each multiple of 7 bits (0x7F/0x80, 0x3FFF/0x4000 and so on); 0xFFFFFFFF,
  // the largest 32-bit value, comes last.
  static const uint32_t kValues[] = {0, 1, 0x7F, 0x80, 0x3FFF, 0x4000, 0x1FFFFF,
                                     0x200000, 0xFFFFFFF, 0x10000000, 0xFFFFFFFF};
  EncodedProgram program;
  std::vector<uint32_t> origins;
  for (size_t i = 0; i < 20000; ++i) {
    // Cycles through the 11 values, so each one appears about 1818 times among the 20000 origins.
    const uint32_t value = kValues[i % (sizeof(kValues) / sizeof(kValues[0]))];
    ASSERT_TRUE(program.AddOrigin(value));
    origins.push_back(value);
  }
  std::vector<uint32_t> rvas;
  for (uint32_t i = 0; i < 5000; ++i) {
    // XOR with the index varies the low bits while keeping the high bits of each value; label i is
    // defined with index i.
    const uint32_t rva = kValues[i % (sizeof(kValues) / sizeof(kValues[0]))] ^ i;
    ASSERT_TRUE(program.DefineRel32Label(i, rva));
    rvas.push_back(rva);
  }
  ByteSinkSet sinks;
  ASSERT_TRUE(program.WriteTo(&sinks));
  ByteSink flat;
  ASSERT_TRUE(sinks.Serialize(&flat));
  ByteSourceSet sources;
  ASSERT_TRUE(sources.ParseSet(flat.Data(), flat.Length()));
  std::unique_ptr<EncodedProgram> read = EncodedProgram::ReadFrom(&sources);
  ASSERT_TRUE(read);
  EXPECT_EQ(origins, std::vector<uint32_t>(read->origins().data(),
                                           read->origins().data() + read->origins().size()));
  EXPECT_EQ(rvas, std::vector<uint32_t>(read->rel32_rvas().data(),
                                        read->rel32_rvas().data() + read->rel32_rvas().size()));
  // Only origins add ops here; labels defined with DefineRel32Label go to rel32_rvas alone, so the
  // op count equals the 20000 origins.
  EXPECT_EQ(origins.size(), read->ops().size());
}

}  // namespace
}  // namespace qcpatch
