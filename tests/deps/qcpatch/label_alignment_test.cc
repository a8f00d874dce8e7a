// Label alignment: the labels of a new program that stand for the places of
// old labels get the old indexes, so that one inserted function no longer
// renumbers every later label and the element difference stays small.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <qcpatch/binary_diff.h>
#include <qcpatch/streams.h>

#include "disassemblers/disassembler.h"
#include "programs/asm_program.h"
#include "programs/encoded_program.h"
#include "programs/label_alignment.h"
#include "programs/label_numbering.h"

namespace qcpatch {
namespace {

using Bytes = std::string;

constexpr uint32_t kCodeStart = 0x1000;

// A small program: functions laid out one after another from kCodeStart, each
// some bytes of its own, calls to two other functions and a load of a table
// entry; then a table holding every function's address. The calls are rel32
// references (REL32ARM in an ARM program), the table entries and loads abs32.
struct Function {
  uint32_t seed;
  uint32_t calls[2];  // the seeds of the functions it calls
  size_t size() const { return 24 + seed % 11; }
};

struct Layout {
  std::vector<Function> functions;
  std::vector<uint32_t> Starts() const {
    std::vector<uint32_t> starts;
    uint32_t rva = kCodeStart;
    for (const Function& f : functions) {
      starts.push_back(rva);
      rva += static_cast<uint32_t>(f.size() + 2 * 5 + 4);
    }
    starts.push_back(rva);  // the table
    return starts;
  }
  // Where the function with this seed starts; the table when there is none.
  uint32_t StartOf(uint32_t seed) const {
    const std::vector<uint32_t> starts = Starts();
    for (size_t i = 0; i < functions.size(); ++i) {
      if (functions[i].seed == seed) return starts[i];
    }
    return starts.back();
  }
};

// count functions, each calling the next one and another further away, so
// that every function is called.
Layout Functions(uint32_t count, uint32_t salt = 0) {
  Layout layout;
  auto seed = [salt](uint32_t i) { return (i + salt) * 2654435761u >> 7; };
  for (uint32_t i = 0; i < count; ++i) {
    layout.functions.push_back({seed(i), {seed((i + 1) % count), seed((i * 7 + 3) % count)}});
  }
  return layout;
}

// Each program owns the ARM instruction bytes its REL32ARM instructions point at.
struct Program {
  std::unique_ptr<AsmProgram> program;
  std::vector<uint8_t> arm_bytes = std::vector<uint8_t>(4, 0);
};

Program Build(const Layout& layout, ExecutableKind kind) {
  Program p;
  p.program.reset(new AsmProgram(kind));
  AsmProgram& program = *p.program;
  const std::vector<uint32_t> starts = layout.Starts();
  const size_t n = layout.functions.size();
  EXPECT_TRUE(program.EmitOrigin(kCodeStart));
  for (size_t i = 0; i < n; ++i) {
    const uint32_t seed = layout.functions[i].seed;
    for (size_t b = 0; b < layout.functions[i].size(); ++b) {
      EXPECT_TRUE(program.EmitByte(static_cast<uint8_t>((seed * 31 + b + 1) * 2654435761u >> 19)));
    }
    for (uint32_t callee : layout.functions[i].calls) {
      const uint32_t target = layout.StartOf(callee);
      if (kind == EXE_ELF_32_ARM) {
        EXPECT_TRUE(program.EmitByte(0x94));
        EXPECT_TRUE(program.EmitRel32Arm(0x30EB, program.Rel32Label(target), p.arm_bytes.data(), 4));
      } else {
        EXPECT_TRUE(program.EmitByte(0xE8));
        EXPECT_TRUE(program.EmitRel32(program.Rel32Label(target)));
      }
    }
    EXPECT_TRUE(program.EmitAbs32(program.Abs32Label(starts[n] + 4 * static_cast<uint32_t>(i))));
  }
  for (size_t i = 0; i < n; ++i) EXPECT_TRUE(program.EmitAbs32(program.Abs32Label(starts[i])));
  program.AssignDefaultIndexes();
  return p;
}

Bytes Serialized(const AsmProgram& program) {
  std::unique_ptr<EncodedProgram> encoded = program.Encode();
  EXPECT_TRUE(encoded);
  ByteSinkSet set;
  ByteSink out;
  EXPECT_TRUE(encoded && encoded->WriteTo(&set) && set.Serialize(&out));
  return std::string(reinterpret_cast<const char*>(out.Data()), out.Length());
}

// What the element difference from old to new has to carry: its extra bytes
// and its diff bytes that are not zero (the copied ones cost next to nothing).
size_t ChangedBytes(const Bytes& old_bytes, const Bytes& new_bytes) {
  ByteSink diff;
  EXPECT_TRUE(GenerateBinaryDiff(reinterpret_cast<const uint8_t*>(old_bytes.data()),
                                 old_bytes.size(),
                                 reinterpret_cast<const uint8_t*>(new_bytes.data()),
                                 new_bytes.size(), &diff, false, kDiffMethodRaw));
  ByteSource in(diff.Data(), diff.Length());
  uint8_t method = 0;
  uint32_t size = 0, control = 0, diff_length = 0, extra = 0;
  EXPECT_TRUE(in.Read(&method, 1) && in.ReadUVarint(&size) && in.ReadUVarint(&control) &&
              in.ReadUVarint(&diff_length) && in.ReadUVarint(&extra));
  EXPECT_TRUE(in.Skip(control));
  size_t changed = extra;
  for (uint32_t i = 0; i < diff_length; ++i) {
    uint8_t b = 0;
    EXPECT_TRUE(in.Read(&b, 1));
    if (b != 0) ++changed;
  }
  return changed;
}

// Every label's index, per map in ascending rva.
std::vector<std::vector<int32_t>> Indexes(const AsmProgram& program) {
  std::vector<std::vector<int32_t>> indexes(2);
  for (const auto& entry : program.abs32_labels()) indexes[0].push_back(entry.second->index);
  for (const auto& entry : program.rel32_labels()) indexes[1].push_back(entry.second->index);
  return indexes;
}

// Every label has an index, and no two labels of a map share one.
void ExpectDistinctIndexes(const AsmProgram& program) {
  for (const AsmLabelMap* map : {&program.abs32_labels(), &program.rel32_labels()}) {
    std::set<int32_t> seen;
    for (const auto& entry : *map) {
      EXPECT_GE(entry.second->index, 0);
      EXPECT_TRUE(seen.insert(entry.second->index).second) << "index " << entry.second->index;
    }
  }
}

int32_t HighestIndex(const AsmLabelMap& map) {
  int32_t highest = -1;
  for (const auto& entry : map) highest = std::max(highest, entry.second->index);
  return highest;
}

TEST(LabelAlignment, AnInsertedFunctionKeepsTheElementDifferenceSmall) {
  for (ExecutableKind kind : {EXE_ELF_64_X64, EXE_ELF_32_X86, EXE_WIN_32_X86, EXE_ELF_32_ARM}) {
    SCOPED_TRACE(KindName(kind));
    const Layout old_layout = Functions(400);
    Layout new_layout = old_layout;
    const Function inserted_function = {0xBEEF, {old_layout.functions[9].seed, 0xBEEF}};
    new_layout.functions.insert(new_layout.functions.begin() + 3, inserted_function);
    new_layout.functions[2].calls[0] = 0xBEEF;  // its caller

    Program old_program = Build(old_layout, kind);
    Program default_program = Build(new_layout, kind);
    Program aligned = Build(new_layout, kind);
    LabelAlignmentStats stats;
    ASSERT_TRUE(NumberNewProgramLabels(*old_program.program, aligned.program.get(), &stats));
    ExpectDistinctIndexes(*aligned.program);

    // Every old function and table entry is found again; the inserted
    // function's label and its table entry are the new ones, numbered after
    // the old ones.
    EXPECT_EQ(stats.rel32_labels, 401u);
    EXPECT_EQ(stats.rel32_matched, 400u);
    EXPECT_EQ(stats.abs32_labels, 802u);
    EXPECT_EQ(stats.abs32_matched, 800u);
    const std::vector<uint32_t> starts = new_layout.Starts();
    const AsmLabel* inserted = aligned.program->rel32_labels().Find(starts[3]);
    ASSERT_NE(inserted, nullptr);
    EXPECT_EQ(inserted->index, HighestIndex(old_program.program->rel32_labels()) + 1);
    const AsmLabel* moved = aligned.program->rel32_labels().Find(starts[4]);
    const AsmLabel* was = old_program.program->rel32_labels().Find(old_layout.Starts()[3]);
    ASSERT_TRUE(moved != nullptr && was != nullptr);
    EXPECT_EQ(moved->index, was->index);

    const Bytes old_bytes = Serialized(*old_program.program);
    const size_t with_default = ChangedBytes(old_bytes, Serialized(*default_program.program));
    const size_t with_alignment = ChangedBytes(old_bytes, Serialized(*aligned.program));
    EXPECT_LE(with_alignment, 80u) << "default numbering: " << with_default;
    EXPECT_GE(with_default, 10 * with_alignment);
  }
}

TEST(LabelAlignment, Outcomes) {
  struct Case {
    const char* name;
    Layout old_layout, new_layout;
    int rel32_matched, abs32_matched;  // -1: any count, only a valid numbering
  };
  Layout removed = Functions(120);
  const uint32_t gone = removed.functions[60].seed;
  removed.functions.erase(removed.functions.begin() + 60);
  for (Function& f : removed.functions) {
    for (uint32_t& callee : f.calls) {
      if (callee == gone) callee = removed.functions[60].seed;  // calls the next one instead
    }
  }
  const Layout unrelated = Functions(120, 1000);
  const Case cases[] = {
      {"identical programs", Functions(120), Functions(120), 120, 240},
      {"a function removed", Functions(120), removed, 119, 238},
      // Only the layout is alike (the address table lines up), which may pair
      // some labels; the numbering must still be valid.
      {"other functions", Functions(120), unrelated, -1, -1},
      {"empty old program", Layout(), Functions(10), 0, 0},
      {"empty new program", Functions(10), Layout(), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Program old_program = Build(c.old_layout, EXE_ELF_64_X64);
    Program new_program = Build(c.new_layout, EXE_ELF_64_X64);
    LabelAlignmentStats stats;
    ASSERT_TRUE(AlignLabels(*old_program.program, new_program.program.get(), &stats));
    ExpectDistinctIndexes(*new_program.program);
    EXPECT_EQ(stats.rel32_labels, new_program.program->rel32_labels().size());
    EXPECT_EQ(stats.abs32_labels, new_program.program->abs32_labels().size());

    // The producer aligns with the new program destroyed early and gives the
    // indexes to the program built again: the same numbering.
    LabelAlignment old_side;
    ASSERT_TRUE(old_side.Prepare(*old_program.program));
    Program released = Build(c.new_layout, EXE_ELF_64_X64);
    LabelIndexes indexes;
    LabelAlignmentStats released_stats;
    ASSERT_TRUE(old_side.Align(std::move(released.program), &indexes, &released_stats));
    Program rebuilt = Build(c.new_layout, EXE_ELF_64_X64);
    ASSERT_TRUE(indexes.ApplyTo(rebuilt.program.get()));
    EXPECT_EQ(Indexes(*rebuilt.program), Indexes(*new_program.program));
    EXPECT_EQ(released_stats.rel32_matched, stats.rel32_matched);
    EXPECT_EQ(released_stats.abs32_matched, stats.abs32_matched);

    if (c.rel32_matched < 0) continue;
    EXPECT_EQ(stats.rel32_matched, static_cast<size_t>(c.rel32_matched));
    EXPECT_EQ(stats.abs32_matched, static_cast<size_t>(c.abs32_matched));
  }
}

// Indexes chosen for one program fit no program with other labels.
TEST(LabelAlignment, IndexesApplyOnlyToTheirProgram) {
  Program old_program = Build(Functions(20), EXE_ELF_64_X64);
  LabelAlignment old_side;
  ASSERT_TRUE(old_side.Prepare(*old_program.program));
  LabelIndexes indexes;
  ASSERT_TRUE(old_side.Align(Build(Functions(20), EXE_ELF_64_X64).program, &indexes, nullptr));
  EXPECT_TRUE(indexes.ApplyTo(Build(Functions(20), EXE_ELF_64_X64).program.get()));
  EXPECT_FALSE(indexes.ApplyTo(Build(Functions(21), EXE_ELF_64_X64).program.get()));
  EXPECT_FALSE(indexes.ApplyTo(Build(Functions(20, 1000), EXE_ELF_64_X64).program.get()));
  EXPECT_FALSE(indexes.ApplyTo(nullptr));
}

TEST(LabelAlignment, RefusesProgramsThatCannotBeAligned) {
  Program x64 = Build(Functions(5), EXE_ELF_64_X64);
  Program arm = Build(Functions(5), EXE_ELF_32_ARM);
  AsmProgram unnumbered(EXE_ELF_64_X64);
  ASSERT_TRUE(unnumbered.EmitRel32(unnumbered.Rel32Label(0x1000)));
  Program target = Build(Functions(5), EXE_ELF_64_X64);
  std::map<const AsmLabel*, int32_t> before;
  for (const auto& entry : target.program->rel32_labels()) before[entry.second] = entry.second->index;

  EXPECT_FALSE(AlignLabels(*x64.program, nullptr, nullptr));
  EXPECT_FALSE(AlignLabels(*arm.program, target.program.get(), nullptr)) << "kinds differ";
  EXPECT_FALSE(AlignLabels(unnumbered, target.program.get(), nullptr)) << "old not numbered";
  // A refusal leaves the new program's numbering as it was.
  for (const auto& entry : target.program->rel32_labels()) {
    EXPECT_EQ(entry.second->index, before[entry.second]);
  }
}

}  // namespace
}  // namespace qcpatch
