/*
 * Implements the qcpatch subcommands pack, unpack, detect and dis. Each Run function first passes
 * its arguments to Parse, which checks the accepted flags and the exact number of file names; the
 * function then calls the engine and reports any failure on stderr as "qcpatch: COMMAND: REASON".
 * The result is an exit status from tool_status. pack handles an empty input itself, and dis
 * either lists a parsed program instruction by instruction or, with --summary, prints only the
 * totals.
 */
#include "container_commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <qclog/log.h>
#include <qcpatch/engine_status.h>
#include <qcpatch/lzma_container.h>
#include <qcpatch/streams.h>

#include "disassemblers/disassembler.h"
#include "file_io.h"
#include "programs/asm_program.h"
#include "tool_status.h"

namespace qcpatch_tool {
namespace {

using tool_status::kExitFailure;
using tool_status::kExitSuccess;
using tool_status::kExitUsage;

// Shows the engine's diagnostics (detected kinds, fallbacks, failures) on
// stderr as they come, for --verbose. The reason of a failure is what the
// engine returns, not what it logs.
class VerboseEcho : public qclog::LogBase {
 public:
  // Strips the leading spaces of the message; a message of spaces alone prints as empty. The
  // channel, id, timestamp and source line are dropped.
  void Output(const std::string& message, int level, const std::string& /*channel*/,
              uint64_t /*id*/, const std::string& /*timestamp*/,
              const std::string& /*line*/) override {
    const size_t start = message.find_first_not_of(' ');
    std::fprintf(stderr, "qcpatch: %s: %s\n", qclog::LogLevelName(level).c_str(),
                 start == std::string::npos ? "" : message.c_str() + start);
  }
};

// The engine may fail without giving a reason; the fallback keeps the printed reason from being
// blank.
std::string ReasonOr(const std::string& reason, const char* fallback) {
  return reason.empty() ? fallback : reason;
}

// Returns kExitFailure so that a Run function can return its result directly.
int Fail(const char* command, const std::string& reason) {
  std::fprintf(stderr, "qcpatch: %s: %s\n", command, reason.c_str());
  return kExitFailure;
}

// Returns kExitUsage, which keeps a misused command apart from a failed operation. The usage line
// is printed after the reason.
int UsageError(const char* command, const char* usage, const std::string& reason) {
  std::fprintf(stderr, "qcpatch: %s: %s\nusage: %s\n", command, reason.c_str(), usage);
  return kExitUsage;
}

struct Parsed {
  bool help = false;
  std::map<std::string, bool> flags;  // accepted flag -> given
  std::vector<std::string> files;
};

// Splits args into the accepted flags and file names ("--" ends the flags).
// Returns -1 to go on, otherwise the exit status (help printed, usage error).
int Parse(const char* command, const char* usage, const std::vector<std::string>& args,
          const std::vector<std::string>& accepted, size_t file_count, Parsed* parsed) {
  // Seeding the map with every accepted flag set to false is what defines the accepted set: the
  // loop below accepts a flag only when flags.count finds it.
  for (const std::string& flag : accepted) parsed->flags[flag] = false;
  bool only_files = false;
  for (const std::string& arg : args) {
    // An empty argument, any argument not starting with '-', a lone "-", and anything after "--"
    // count as file names. After "--", even "--help" is a file name.
    if (only_files || arg.empty() || arg[0] != '-' || arg == "-") {
      parsed->files.push_back(arg);
    } else if (arg == "--") {
      only_files = true;
    } else if (arg == "--help" || arg == "-h") {
      parsed->help = true;
    } else if (parsed->flags.count(arg) != 0) {
      parsed->flags[arg] = true;
    } else {
      return UsageError(command, usage, "unknown option '" + arg + "'");
    }
  }
  // Help succeeds whatever the number of file names.
  if (parsed->help) {
    std::printf("usage: %s\n", usage);
    return kExitSuccess;
  }
  // Callers pass a file_count of 1 or 2 only, so the message names just those two cases.
  if (parsed->files.size() != file_count) {
    return UsageError(command, usage,
                      file_count == 1 ? "expected one file" : "expected two files");
  }
  // Callers test status >= 0, so -1 must never equal an exit status.
  return -1;
}

// True only for a readable regular file of size zero. A missing or unreadable file goes on to
// PackLzmaFile and fails there with that function's reason.
bool IsEmptyRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0 &&
         ::access(path.c_str(), R_OK) == 0;
}

// Any value outside these cases becomes "?", and Summarize then counts all such values under that
// one name.
const char* OpName(qcpatch::AsmOp op) {
  switch (op) {
    case qcpatch::ASM_ORIGIN: return "ORIGIN";
    case qcpatch::ASM_MAKE_PE_RELOCATION_TABLE: return "MAKE_PE_RELOCATION_TABLE";
    case qcpatch::ASM_MAKE_ELF_RELOCATION_TABLE: return "MAKE_ELF_RELOCATION_TABLE";
    case qcpatch::ASM_BYTE: return "BYTE";
    case qcpatch::ASM_REL32: return "REL32";
    case qcpatch::ASM_ABS32: return "ABS32";
    case qcpatch::ASM_REL32ARM: return "REL32ARM";
    case qcpatch::ASM_MAKE_ELF_ARM_RELOCATION_TABLE: return "MAKE_ELF_ARM_RELOCATION_TABLE";
    case qcpatch::ASM_BYTES: return "BYTES";
    case qcpatch::ASM_ABS64: return "ABS64";
    case qcpatch::ASM_REL32_TAIL: return "REL32_TAIL";
    case qcpatch::ASM_AARCH64: return "AARCH64";
    case qcpatch::ASM_REL32_FROM: return "REL32_FROM";
  }
  return "?";
}

// One line per instruction with the rva it lands at; runs of BYTE instructions
// (one per raw byte in some formats) are shown as one line.
void ListProgram(const qcpatch::AsmProgram& program) {
  // rva stays 0 until the first ORIGIN sets it; each later instruction advances it by the size it
  // takes.
  uint32_t rva = 0;
  size_t i = 0;
  const size_t n = program.instruction_count();
  while (i < n) {
    const qcpatch::AsmInstruction& insn = program.instruction(i);
    switch (insn.op) {
      case qcpatch::ASM_ORIGIN:
        rva = insn.rva;
        std::printf("%08" PRIx32 "  ORIGIN\n", rva);
        ++i;
        break;
      case qcpatch::ASM_BYTE: {
        // For example, five BYTE instructions starting at rva 0x1000 print "00001000  BYTE x5",
        // move rva to 0x1005 and advance i by 5.
        size_t run = 0;
        while (i + run < n && program.instruction(i + run).op == qcpatch::ASM_BYTE) ++run;
        std::printf("%08" PRIx32 "  BYTE x%zu\n", rva, run);
        rva += static_cast<uint32_t>(run);
        i += run;
        break;
      }
      case qcpatch::ASM_BYTES:
        std::printf("%08" PRIx32 "  BYTES %zu\n", rva, insn.length);
        rva += static_cast<uint32_t>(insn.length);
        ++i;
        break;
      case qcpatch::ASM_REL32:
      case qcpatch::ASM_ABS32:
      case qcpatch::ASM_ABS64:
      case qcpatch::ASM_REL32_TAIL:
      case qcpatch::ASM_AARCH64:
      case qcpatch::ASM_REL32_FROM:
        std::printf("%08" PRIx32 "  %s -> %08" PRIx32 " (label %" PRId32 ", used %" PRId32
                    ")\n",
                    rva, OpName(insn.op), insn.label->rva, insn.label->index, insn.label->count);
        // An ABS64 takes 8 bytes; each of the other label operations takes 4.
        rva += insn.op == qcpatch::ASM_ABS64 ? 8 : 4;
        ++i;
        break;
      case qcpatch::ASM_REL32ARM:
        std::printf("%08" PRIx32 "  REL32ARM c_op %04x size %u -> %08" PRIx32
                    " (label %" PRId32 ", used %" PRId32 ")\n",
                    rva, insn.c_op, insn.arm_size, insn.label->rva, insn.label->index,
                    insn.label->count);
        // A REL32ARM advances rva by its own arm_size rather than by a fixed width.
        rva += insn.arm_size;
        ++i;
        break;
      // Relocation-table operations are printed without moving rva.
      default:
        std::printf("%08" PRIx32 "  %s\n", rva, OpName(insn.op));
        ++i;
        break;
    }
  }
}

void Summarize(const qcpatch::AsmProgram& program) {
  // A std::map prints the operation names in sorted order.
  std::map<std::string, size_t> counts;
  uint64_t raw_bytes = 0;
  for (size_t i = 0; i < program.instruction_count(); ++i) {
    const qcpatch::AsmInstruction& insn = program.instruction(i);
    ++counts[OpName(insn.op)];
    // Each BYTE counts as one raw byte, and each BYTES counts as its length.
    if (insn.op == qcpatch::ASM_BYTE) raw_bytes += 1;
    if (insn.op == qcpatch::ASM_BYTES) raw_bytes += insn.length;
  }
  std::printf("instructions %zu\n", program.instruction_count());
  for (const auto& entry : counts) std::printf("  %-30s %zu\n", entry.first.c_str(), entry.second);
  std::printf("raw bytes %" PRIu64 "\n", raw_bytes);
  std::printf("abs32 labels %zu\n", program.abs32_labels().size());
  std::printf("rel32 labels %zu\n", program.rel32_labels().size());
}

}  // namespace

int RunPack(const std::vector<std::string>& args) {
  const char* command = "pack";
  const char* usage = "qcpatch pack [--preprocess] [--verbose] INPUT CONTAINER";
  Parsed parsed;
  // "--verbose" and "-v" are separate entries, so either of them turns on the echo.
  const int status = Parse(command, usage, args, {"--preprocess", "--verbose", "-v"}, 2, &parsed);
  // Any status of 0 or more means help was printed or a usage error was reported.
  if (status >= 0) return status;
  const bool preprocess = parsed.flags["--preprocess"];
  const std::string& input = parsed.files[0];
  const std::string& output = parsed.files[1];

  std::unique_ptr<VerboseEcho> echo;
  // The echo is held until the command returns.
  if (parsed.flags["--verbose"] || parsed.flags["-v"]) echo.reset(new VerboseEcho);
  std::string reason;
  // The engine cannot map an empty file, but an empty file is a valid input.
  if (IsEmptyRegularFile(input)) {
    qcpatch::ByteSink container;
    // The empty input is packed from a null buffer of length 0 in memory, and the result is then
    // written out by this tool.
    if (!qcpatch::PackLzmaBuffer(nullptr, 0, preprocess, &container, &reason)) {
      return Fail(command, ReasonOr(reason, "could not pack"));
    }
    std::string error;
    if (!WriteFileAtomically(output, container.Data(), container.Length(), &error)) {
      return Fail(command, error);
    }
    return kExitSuccess;
  }
  if (!qcpatch::PackLzmaFile(input.c_str(), output.c_str(), preprocess, &reason)) {
    return Fail(command, ReasonOr(reason, "could not pack"));
  }
  return kExitSuccess;
}

int RunUnpack(const std::vector<std::string>& args) {
  const char* command = "unpack";
  const char* usage = "qcpatch unpack CONTAINER OUTPUT";
  Parsed parsed;
  const int status = Parse(command, usage, args, {}, 2, &parsed);
  if (status >= 0) return status;
  std::string reason;
  // kNoOutputLimit sets no cap on the size of the unpacked output.
  if (!qcpatch::UnpackLzmaFile(parsed.files[0].c_str(), parsed.files[1].c_str(),
                               qcpatch::kNoOutputLimit, &reason)) {
    return Fail(command, ReasonOr(reason, "could not unpack"));
  }
  return kExitSuccess;
}

int RunDetect(const std::vector<std::string>& args) {
  const char* command = "detect";
  const char* usage = "qcpatch detect FILE";
  Parsed parsed;
  const int status = Parse(command, usage, args, {}, 1, &parsed);
  if (status >= 0) return status;
  std::string error;
  InputFile file;
  if (!file.Open(parsed.files[0], &error)) return Fail(command, error);

  qcpatch::ExecutableKind kind = qcpatch::EXE_UNKNOWN;
  uint64_t length = 0;
  // The second model knows every kind the first does, and AArch64 besides.
  const qcpatch::EngineStatus detected = qcpatch::DetectExecutableKind(
      file.Data(), static_cast<size_t>(file.Size()), &kind, &length, qcpatch::ProgramModel::kSecond);
  // The kind and length are printed even when detection fails, so stdout gets a line before the
  // error appears on stderr.
  std::printf("%s %" PRIu64 "\n", qcpatch::KindName(kind), length);
  if (detected != qcpatch::STATUS_OK) {
    return Fail(command, parsed.files[0] + ": not a recognised executable");
  }
  return kExitSuccess;
}

int RunDis(const std::vector<std::string>& args) {
  const char* command = "dis";
  const char* usage = "qcpatch dis [--summary] FILE";
  Parsed parsed;
  const int status = Parse(command, usage, args, {"--summary"}, 1, &parsed);
  if (status >= 0) return status;
  std::string error;
  InputFile file;
  if (!file.Open(parsed.files[0], &error)) return Fail(command, error);

  qcpatch::ExecutableKind kind = qcpatch::EXE_UNKNOWN;
  uint64_t length = 0;
  // The status is ignored here: kind and length only label the output, and ParseDetectedExecutable
  // decides whether dis succeeds.
  qcpatch::DetectExecutableKind(file.Data(), static_cast<size_t>(file.Size()), &kind, &length);
  std::unique_ptr<qcpatch::AsmProgram> program;
  const qcpatch::EngineStatus parsed_status =
      qcpatch::ParseDetectedExecutable(file.Data(), static_cast<size_t>(file.Size()), &program);
  // An unrecognised file and a recognised file that fails to parse get different messages.
  if (parsed_status == qcpatch::STATUS_UNSUPPORTED_EXECUTABLE) {
    return Fail(command, parsed.files[0] + ": not a recognised executable");
  }
  if (parsed_status != qcpatch::STATUS_OK) {
    return Fail(command, parsed.files[0] + ": " + qcpatch::KindName(kind) +
                             " could not be disassembled");
  }
  std::printf("%s length %" PRIu64 " image base 0x%" PRIx64 "\n", qcpatch::KindName(kind),
              length, program->image_base());
  // --summary only skips the listing; the summary is always printed.
  if (!parsed.flags["--summary"]) ListProgram(*program);
  Summarize(*program);
  return kExitSuccess;
}

}  // namespace qcpatch_tool
