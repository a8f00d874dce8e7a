/*
 * Checks how AsmProgram turns emitted instructions into an EncodedProgram. Labels are kept per map
 * (abs32 and rel32) with a use count and numbered by rva through AssignDefaultIndexes; Encode
 * refuses a program with unnumbered labels and otherwise replaces each label by its index. Raw
 * bytes from byte and run instructions are merged into copy ops, and relocation-table markers
 * become ops chosen by the executable kind. The ArmTrimTest fixture writes encoded ARM branches
 * into a small image, disassembles it back into a program, and checks that TrimLabels drops rarely
 * used rel32 labels while the assembled image stays byte-identical.
 */
#include "programs/asm_program.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include <qcpatch/streams.h>

#include "codecs/arm_branch.h"
#include "programs/encoded_program.h"

namespace qcpatch {
namespace {

// Copies a PodArray into a std::vector so that gtest can compare and print whole arrays.
template <typename T>
std::vector<T> ToVector(const PodArray<T>& array) {
  return std::vector<T>(array.data(), array.data() + array.size());
}

using U32s = std::vector<uint32_t>;
using Bytes = std::vector<uint8_t>;

// Uses EXPECT rather than ASSERT because the helper returns a value; on failure the caller still
// gets whatever the sink holds.
std::vector<uint8_t> Assembled(EncodedProgram* program) {
  ByteSink out;
  EXPECT_TRUE(program->Assemble(&out));
  return std::vector<uint8_t>(out.Data(), out.Data() + out.Length());
}

TEST(AsmProgramTest, LabelsAreCountedPerMapAndNumberedByRva) {
  AsmProgram program(EXE_WIN_32_X86);
  AsmLabel* high = program.Abs32Label(0x3000);
  AsmLabel* low = program.Abs32Label(0x1000);
  // A second request for the same rva returns the same label and raises its count to 2, while the
  // rel32 map keeps its own label for that rva.
  EXPECT_EQ(high, program.Abs32Label(0x3000));
  AsmLabel* rel = program.Rel32Label(0x3000);
  ASSERT_NE(high, rel);

  EXPECT_EQ(2, high->count);
  EXPECT_EQ(1, low->count);
  EXPECT_EQ(1, rel->count);
  // Labels start at index -1 until AssignDefaultIndexes runs.
  EXPECT_EQ(-1, high->index);

  program.AssignDefaultIndexes();
  EXPECT_EQ(0, low->index);
  // Indexes follow rva within each map: 0x1000 gets 0 and 0x3000 gets 1, while the lone rel32
  // label starts again at 0.
  EXPECT_EQ(1, high->index);
  EXPECT_EQ(0, rel->index);
}

// Raw bytes, whatever instructions they come from, merge into as few copy
// ops as possible.
TEST(AsmProgramTest, RawBytesEncodeAsCopyOps) {
  static const uint8_t kRun[] = {0x10, 0x20, 0x30};
  // Each case gives the expected ops, copy_counts and copy_bytes; the cases show that OP_COPY1
  // stores its byte but no count.
  struct Case {
    const char* what;
    void (*emit)(AsmProgram*);
    U32s ops;
    U32s copy_counts;
    Bytes copy_bytes;
  };
  const Case cases[] = {
      {"three bytes",
       [](AsmProgram* p) {
         p->EmitByte(0x41);
         p->EmitByte(0x42);
         p->EmitByte(0x43);
       },
       {OP_COPY}, {3}, {0x41, 0x42, 0x43}},
      {"one byte", [](AsmProgram* p) { p->EmitByte(0x41); }, {OP_COPY1}, {}, {0x41}},
      {"byte then run",
       [](AsmProgram* p) {
         p->EmitByte(0x41);
         p->EmitBytes(kRun, 3);
       },
       {OP_COPY}, {4}, {0x41, 0x10, 0x20, 0x30}},
      {"run of one after an origin",
       [](AsmProgram* p) {
         // Origins split the runs: the one-byte run becomes OP_COPY1 and the two-byte run becomes
         // an OP_COPY of 2, so copy_counts holds only the 2.
         p->EmitOrigin(5);
         p->EmitBytes(kRun, 1);
         p->EmitOrigin(9);
         p->EmitBytes(kRun + 1, 2);
       },
       {OP_ORIGIN, OP_COPY1, OP_ORIGIN, OP_COPY}, {2}, {0x10, 0x20, 0x30}},
      {"empty run turns a lone byte into a copy of one",
       [](AsmProgram* p) {
         // Compare with the "one byte" case: the same byte followed by an empty EmitBytes gives
         // OP_COPY with count 1 instead of OP_COPY1.
         p->EmitByte(0x41);
         p->EmitBytes(kRun, 0);
       },
       {OP_COPY}, {1}, {0x41}},
      {"empty run alone", [](AsmProgram* p) { p->EmitBytes(kRun, 0); }, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case uses a fresh ELF x86 program, so no ops carry over between cases.
    AsmProgram program(EXE_ELF_32_X86);
    c.emit(&program);
    std::unique_ptr<EncodedProgram> encoded = program.Encode();
    ASSERT_TRUE(encoded);
    EXPECT_EQ(c.ops, ToVector(encoded->ops()));
    EXPECT_EQ(c.copy_counts, ToVector(encoded->copy_counts()));
    EXPECT_EQ(c.copy_bytes, ToVector(encoded->copy_bytes()));
  }
}

TEST(AsmProgramTest, PeRelocationMarkerDependsOnKind) {
  struct Case {
    ExecutableKind kind;
    uint32_t op;
  };
  // Win32 x86 gets the 32-bit PE marker, while Win32 x64 and Mach-O x86 both get the PE64 one; the
  // two ELF markers encode the same for every kind.
  for (const Case& c : {Case{EXE_WIN_32_X86, OP_MAKE_PE_RELOCATION_TABLE},
                        Case{EXE_WIN_32_X64, OP_MAKE_PE64_RELOCATION_TABLE},
                        Case{EXE_MACHO_X86, OP_MAKE_PE64_RELOCATION_TABLE}}) {
    AsmProgram program(c.kind);
    // All three markers are accepted whatever the executable kind.
    ASSERT_TRUE(program.EmitPeRelocationTable());
    ASSERT_TRUE(program.EmitElfRelocationTable());
    ASSERT_TRUE(program.EmitElfArmRelocationTable());
    std::unique_ptr<EncodedProgram> encoded = program.Encode();
    ASSERT_TRUE(encoded);
    EXPECT_EQ((U32s{c.op, OP_MAKE_ELF_RELOCATION_TABLE, OP_MAKE_ELF_ARM_RELOCATION_TABLE}),
              ToVector(encoded->ops()));
  }
}

TEST(AsmProgramTest, EncodeReplacesAddressesByIndexes) {
  AsmProgram program(EXE_WIN_32_X86);
  program.set_image_base(0x400000);
  ASSERT_TRUE(program.EmitOrigin(0x1000));
  ASSERT_TRUE(program.EmitAbs32(program.Abs32Label(0x2000)));
  ASSERT_TRUE(program.EmitAbs32(program.Abs32Label(0x1800)));
  ASSERT_TRUE(program.EmitRel32(program.Rel32Label(0x1010)));
  ASSERT_TRUE(program.EmitAbs32(program.Abs32Label(0x2000)));
  // Numbering by rva gives 0x1800 index 0 and 0x2000 index 1, so the three ABS32 ops encode as 1,
  // 0, 1, and abs32_rvas lists the rvas in index order.
  program.AssignDefaultIndexes();

  std::unique_ptr<EncodedProgram> encoded = program.Encode();
  ASSERT_TRUE(encoded);
  EXPECT_EQ(0x400000u, encoded->image_base());
  EXPECT_EQ((U32s{OP_ORIGIN, OP_ABS32, OP_ABS32, OP_REL32, OP_ABS32}), ToVector(encoded->ops()));
  // Origins go to their own array; only the ops array records where each one sits among the other
  // instructions.
  EXPECT_EQ((U32s{0x1000}), ToVector(encoded->origins()));
  EXPECT_EQ((U32s{1, 0, 1}), ToVector(encoded->abs32_indexes()));
  EXPECT_EQ((U32s{0}), ToVector(encoded->rel32_indexes()));
  EXPECT_EQ((U32s{0x1800, 0x2000}), ToVector(encoded->abs32_rvas()));
  EXPECT_EQ((U32s{0x1010}), ToVector(encoded->rel32_rvas()));
}

TEST(AsmProgramTest, EncodeRefusesUnnumberedLabels) {
  AsmProgram program(EXE_WIN_32_X86);
  ASSERT_TRUE(program.EmitAbs32(program.Abs32Label(0x2000)));
  // Without AssignDefaultIndexes the label keeps index -1, and Encode returns null instead of a
  // program.
  EXPECT_FALSE(program.Encode());
}

TEST(AsmProgramTest, EmissionRejectsMissingLabelsAndPointers) {
  AsmProgram program(EXE_ELF_32_ARM);
  EXPECT_FALSE(program.EmitRel32(nullptr));
  EXPECT_FALSE(program.EmitAbs32(nullptr));
  EXPECT_FALSE(program.EmitRel32Arm(0x1000, nullptr, nullptr, 2));
  EXPECT_FALSE(program.EmitBytes(nullptr, 4));
  // Rejected calls append nothing and do not set failed(), so the program stays usable afterwards.
  EXPECT_EQ(0u, program.instruction_count());
  EXPECT_FALSE(program.failed());
}

// A small Thumb/ARM image whose branches target three places: X (6 uses),
// B (5 uses) and A (6 uses), with X < B < A. The branches are emitted the way
// the ARM disassembler emits them.
class ArmTrimTest : public ::testing::Test {
 protected:
  // The branches occupy 0x10 to 0x50, so X lies before them and B and A lie after them.
  static constexpr uint32_t kX = 0x0;
  static constexpr uint32_t kB = 0x70;
  static constexpr uint32_t kA = 0xA0;

  void SetUp() override {
    image_.assign(0xC0, 0x00);
    image_[kB] = 0xBB;
    image_[kA] = 0xAA;
    // One branch per 4-byte slot from 0x10, the types taking turns.
    uint32_t targets[17];
    // Slots 0-5 branch to X, slots 6-10 to B and slots 11-16 to A, giving 6, 5 and 6 uses.
    for (int i = 0; i < 17; ++i) targets[i] = i < 6 ? kX : i < 11 ? kB : kA;
    // Branch i sits at 0x10 + 4 * i, so the last one is at 0x50, below B; the branch type cycles
    // through the kArmBranchTypes values.
    for (uint32_t i = 0; i < 17; ++i) PutBranch(i % kArmBranchTypes, 0x10 + 4 * i, targets[i]);
  }

  void PutBranch(uint32_t type, uint32_t rva, uint32_t target) {
    uint32_t value = 0;
    // The opcode bits of a plain branch of each type.
    const uint16_t c_ops[] = {0x10D0, 0x201C, 0x30EA, 0x44F7, 0x5000};
    // The offset is the target minus the branch rva and is negative for X; for example, slot 0 at
    // 0x10 branching to 0 gives -16.
    ASSERT_TRUE(EncodeArmBranch(type, c_ops[type], static_cast<int32_t>(target - rva), &value));
    ASSERT_TRUE(StoreArmBranchValue(type, value, &image_[rva]));
    // Branches are recorded in ascending rva order, which Disassemble relies on when it emits the
    // gaps between them.
    branches_.push_back({type, rva});
  }

  // Rebuilds a program from the image: raw bytes up to each branch, then the branch decoded into
  // c_op and target, labelled at rva + target and emitted with its original bytes and its type's
  // size.
  std::unique_ptr<AsmProgram> Disassemble() {
    std::unique_ptr<AsmProgram> program(new AsmProgram(EXE_ELF_32_ARM));
    EXPECT_TRUE(program->EmitOrigin(0));
    size_t pos = 0;
    for (const Branch& branch : branches_) {
      EXPECT_TRUE(program->EmitBytes(&image_[pos], branch.rva - pos));
      uint32_t value = 0;
      uint16_t c_op = 0;
      int32_t target = 0;
      EXPECT_TRUE(ReadArmBranchValue(branch.type, &image_[branch.rva], 4, &value));
      EXPECT_TRUE(DecodeArmBranch(branch.type, value, branch.rva, &c_op, &target));
      AsmLabel* label = program->Rel32Label(branch.rva + target);
      uint16_t size = ArmBranchSize(branch.type);
      EXPECT_TRUE(program->EmitRel32Arm(c_op, label, &image_[branch.rva], size));
      // pos advances by the branch's real size, so when a branch is shorter than its 4-byte slot,
      // the rest of the slot goes out as raw bytes in the next gap.
      pos = branch.rva + size;
    }
    EXPECT_TRUE(program->EmitBytes(&image_[pos], image_.size() - pos));
    // Indexes are assigned here, before any trimming, so a trimmed program keeps the numbering it
    // had before.
    program->AssignDefaultIndexes();
    return program;
  }

  struct Branch {
    uint32_t type;
    uint32_t rva;
  };
  std::vector<uint8_t> image_;
  std::vector<Branch> branches_;
};

TEST_F(ArmTrimTest, UntrimmedProgramReassemblesTheImage) {
  std::unique_ptr<AsmProgram> program = Disassemble();
  std::unique_ptr<EncodedProgram> encoded = program->Encode();
  ASSERT_TRUE(encoded);
  // rel32_rvas is ordered by index, and the index follows rva: X, B, A.
  EXPECT_EQ((U32s{kX, kB, kA}), ToVector(encoded->rel32_rvas()));
  // Reassembly re-encodes each branch from its c_op and label, so equality shows that decoding and
  // encoding reproduce every slot.
  EXPECT_EQ(image_, Assembled(encoded.get()));
}

TEST_F(ArmTrimTest, RarelyUsedLabelsBecomeRawBytes) {
  std::unique_ptr<AsmProgram> program = Disassemble();
  ASSERT_TRUE(program->TrimLabels());

  // B, with 5 uses, is removed, while X and A, with 6 uses each, stay.
  ASSERT_EQ(2u, program->rel32_labels().size());
  EXPECT_EQ(1u, program->rel32_labels().count(kX));
  EXPECT_EQ(1u, program->rel32_labels().count(kA));
  size_t arm_branches = 0;
  for (size_t i = 0; i < program->instruction_count(); ++i) {
    const AsmInstruction& instruction = program->instruction(i);
    if (instruction.op == ASM_REL32ARM) {
      ++arm_branches;
      EXPECT_NE(kB, instruction.label->rva);
    }
  }
  // The 6 branches to X and the 6 to A remain; B's 5 branches became raw bytes.
  EXPECT_EQ(12u, arm_branches);

  // Indexes stay as assigned before trimming; B's slot takes X's rva.
  std::unique_ptr<EncodedProgram> encoded = program->Encode();
  ASSERT_TRUE(encoded);
  EXPECT_EQ((U32s{kX, kX, kA}), ToVector(encoded->rel32_rvas()));
  // The trimmed branches reassemble from their stored bytes, so the image still comes back
  // unchanged.
  EXPECT_EQ(image_, Assembled(encoded.get()));
}

TEST(AsmProgramTrimTest, OnlyArmProgramsAreTrimmed) {
  static const uint8_t kBranch[] = {0xFE, 0xD0};
  AsmProgram x86(EXE_ELF_32_X86);
  ASSERT_TRUE(x86.EmitRel32Arm(0x10D0, x86.Rel32Label(0x100), kBranch, 2));
  // For a non-ARM kind TrimLabels succeeds but changes nothing, even for a label used only once.
  ASSERT_TRUE(x86.TrimLabels());
  EXPECT_EQ(1u, x86.rel32_labels().size());
  EXPECT_EQ(ASM_REL32ARM, x86.instruction(0).op);
}

TEST(AsmProgramTrimTest, BranchWithoutSizeFailsTrimming) {
  static const uint8_t kBranch[] = {0xFE, 0xD0};
  AsmProgram arm(EXE_ELF_32_ARM);
  ASSERT_TRUE(arm.EmitRel32Arm(0x10D0, arm.Rel32Label(0x100), kBranch, 0));
  // An ARM branch emitted with size 0 makes trimming fail.
  EXPECT_FALSE(arm.TrimLabels());
}

}  // namespace
}  // namespace qcpatch
