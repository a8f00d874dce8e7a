// qcpatch: command-line front end of the patch engine.
//
// Exit status: 0 success, 1 failure (one line on stderr naming the cause),
// 2 usage error (usage on stderr). Each subcommand is one function in kCommands.
#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <qclog/log.h>
#include <qcpatch/binary_diff.h>
#include <qcpatch/streams.h>

#include "container_commands.h"
#include "file_io.h"
#include "patch_commands.h"
#include "tool_status.h"

namespace {

using tool_status::kExitFailure;
using tool_status::kExitSuccess;
using tool_status::kExitUsage;

using qcpatch_tool::InputFile;
using qcpatch_tool::WriteFileAtomically;

// Printed whole on stdout for --help (exit 0) and on stderr after every usage error here (exit 2);
// apply and make-patch print only their own one-line usage instead.
constexpr char kUsage[] =
    "usage: qcpatch diff [--headed|--headerless] [--method 0|1|2] OLD NEW DIFF\n"
    "       qcpatch apply-diff [--headed|--headerless] OLD DIFF NEW\n"
    "       qcpatch pack [--preprocess] [--verbose] INPUT CONTAINER\n"
    "       qcpatch unpack CONTAINER OUTPUT\n"
    "       qcpatch detect FILE\n"
    "       qcpatch dis [--summary] FILE\n"
    "       qcpatch apply OLD PATCH NEW\n"
    "       qcpatch make-patch [--stats] [--format 1|2] OLD NEW PATCH\n"
    "       qcpatch --help\n"
    "\n"
    "  diff        write the binary difference from OLD to NEW into DIFF\n"
    "              (default: headed, method 2 = body compressed as a whole;\n"
    "              1 = each region compressed, 0 = raw)\n"
    "  apply-diff  rebuild NEW from OLD and the difference DIFF\n"
    "  pack        compress INPUT into an LZMA2 container; with --preprocess an\n"
    "              executable is stored as its encoded program (--verbose shows\n"
    "              what was detected and any fallback)\n"
    "  unpack      write the file held in CONTAINER to OUTPUT, once its crc matches\n"
    "  detect      print the executable kind of FILE and its length\n"
    "              (exit status 1 when it is not a recognised executable)\n"
    "  dis         list the instructions disassembled from FILE\n"
    "  apply       rebuild NEW from OLD and the ensemble patch PATCH; on failure\n"
    "              prints \"status N: <text>\" (N the engine status)\n"
    "  make-patch  write an ensemble patch that turns OLD into NEW into PATCH\n"
    "              (--stats prints the elements, the labels matched, each\n"
    "              stream's size and the producer's choice)\n"
    "\n"
    "Empty files are valid inputs. An output is written only when the command\n"
    "succeeds. Exit status: 0 success, 1 failure, 2 usage error.\n";

// The command under way, for the one line a CRITICAL engine message prints:
// such a message ends the process inside the log call, before any reason
// could be returned.
const char* g_command = "";

// Installed as the fatal callback, it uses only the message and drops its leading spaces, so "
// out of memory" during diff prints "qcpatch: diff: out of memory"; an empty or all-space message
// prints nothing after the command name.
void ShowFatalMessage(const std::string& message, const std::string& /*channel*/,
                      uint64_t /*id*/, const std::string& /*timestamp*/,
                      const std::string& /*line*/) {
  const size_t start = message.find_first_not_of(' ');
  std::fprintf(stderr, "qcpatch: %s: %s\n", g_command,
               start == std::string::npos ? "" : message.c_str() + start);
}

// Must run before the engine call so the fatal line names the right command; callers run it only
// after both inputs opened, since open failures are reported through Fail.
void ShowFatalMessagesOf(const char* command) {
  g_command = command;
  qclog::SetFatalCallback(ShowFatalMessage);
}

// Returns the exit status for the caller to return directly, after exactly one stderr line.
int Fail(const char* command, const std::string& reason) {
  std::fprintf(stderr, "qcpatch: %s: %s\n", command, reason.c_str());
  return kExitFailure;
}

// Unlike Fail, follows the reason line with the full usage text.
int UsageError(const char* command, const std::string& reason) {
  std::fprintf(stderr, "qcpatch: %s: %s\n%s", command, reason.c_str(), kUsage);
  return kExitUsage;
}

// Options shared by the subcommands; each says which it accepts.
struct Options {
  // Set wherever --help appears, but ParseOptions keeps scanning, so "diff --help --bogus" is
  // still a usage error because the parse error is checked first.
  bool help = false;
  // The last of --headed and --headerless given wins.
  bool headed = true;
  int method = qcpatch::kDiffMethodWhole;
  std::vector<std::string> files;
};

// An argument is a file name when it is empty, "-" alone, does not start with '-', or comes after
// "--"; files keep their order. With acceptMethod false, --method falls through to "unknown
// option".
bool ParseOptions(const std::vector<std::string>& args, bool acceptMethod, Options* options,
                  std::string* error) {
  bool onlyFiles = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (onlyFiles || arg.empty() || arg[0] != '-' || arg == "-") {
      options->files.push_back(arg);
    } else if (arg == "--") {
      onlyFiles = true;
    } else if (arg == "--help" || arg == "-h") {
      options->help = true;
    } else if (arg == "--headed") {
      options->headed = true;
    } else if (arg == "--headerless") {
      options->headed = false;
    } else if (acceptMethod && (arg == "--method" || arg.rfind("--method=", 0) == 0)) {
      std::string value;
      if (arg == "--method") {
        // "--method" as the last argument has no value to take.
        if (++i == args.size()) {
          *error = "--method needs a value";
          return false;
        }
        value = args[i];
      } else {
        value = arg.substr(std::strlen("--method="));
      }
      // Only the exact strings "0", "1" and "2" pass, so "--method=" (empty) or "02" is rejected;
      // value[0] - '0' then gives 0 to 2.
      if (value != "0" && value != "1" && value != "2") {
        *error = "invalid method '" + value + "' (expected 0, 1 or 2)";
        return false;
      }
      options->method = value[0] - '0';
    } else {
      *error = "unknown option '" + arg + "'";
      return false;
    }
  }
  return true;
}

// Parses args for a command taking three files; returns -1 to go on, otherwise
// the exit status.
int ParseThreeFiles(const char* command, const std::vector<std::string>& args,
                    bool acceptMethod, Options* options) {
  std::string error;
  if (!ParseOptions(args, acceptMethod, options, &error)) return UsageError(command, error);
  if (options->help) {
    std::fputs(kUsage, stdout);
    return kExitSuccess;
  }
  // Help is checked before the count, so "diff --help" with no files exits 0.
  if (options->files.size() != 3) return UsageError(command, "expected three files");
  // -1 cannot be an exit status (those are 0, 1 and 2), so callers go on only when the result is
  // negative.
  return -1;
}

// The difference is built in memory and written only after generation succeeds, so a failure
// leaves DIFF as it was.
int RunDiff(const std::vector<std::string>& args) {
  const char* command = "diff";
  Options options;
  const int parsed = ParseThreeFiles(command, args, true, &options);
  if (parsed >= 0) return parsed;

  std::string error;
  InputFile oldFile;
  InputFile newFile;
  // The second file is opened only if the first opened, so error holds the first failure's reason.
  if (!oldFile.Open(options.files[0], &error) || !newFile.Open(options.files[1], &error)) {
    return Fail(command, error);
  }
  ShowFatalMessagesOf(command);
  qcpatch::ByteSink out;
  std::string reason;
  if (!qcpatch::GenerateBinaryDiff(oldFile.Data(), oldFile.Size(), newFile.Data(),
                                   newFile.Size(), &out, options.headed, options.method,
                                   &reason)) {
    // The engine may fail without a reason; a generic one keeps the single stderr line meaningful.
    return Fail(command, reason.empty() ? "could not generate the difference" : reason);
  }
  if (!WriteFileAtomically(options.files[2], out.Data(), out.Length(), &error)) {
    return Fail(command, error);
  }
  return kExitSuccess;
}

// Takes no --method option; --headed or --headerless is passed to the engine as given.
int RunApplyDiff(const std::vector<std::string>& args) {
  const char* command = "apply-diff";
  Options options;
  const int parsed = ParseThreeFiles(command, args, false, &options);
  if (parsed >= 0) return parsed;

  std::string error;
  InputFile oldFile;
  InputFile diffFile;
  if (!oldFile.Open(options.files[0], &error) || !diffFile.Open(options.files[1], &error)) {
    return Fail(command, error);
  }
  ShowFatalMessagesOf(command);
  // Reads the mapped DIFF bytes in place, so diffFile must stay open while patch is used; both
  // live to the end of this function.
  qcpatch::ByteSource patch(diffFile.Data(), diffFile.Size());
  qcpatch::ByteSink out;
  std::string reason;
  // kNoOutputLimit is passed as the output limit.
  if (!qcpatch::ApplyBinaryDiff(oldFile.Data(), oldFile.Size(), &patch, &out, options.headed,
                                qcpatch::kNoOutputLimit, &reason)) {
    return Fail(command, reason.empty() ? "invalid difference" : reason);
  }
  if (!WriteFileAtomically(options.files[2], out.Data(), out.Length(), &error)) {
    return Fail(command, error);
  }
  return kExitSuccess;
}

struct Command {
  const char* name;
  int (*run)(const std::vector<std::string>& args);
};

// Searched linearly by exact name in main; the first match runs.
const Command kCommands[] = {
    {"diff", RunDiff},
    {"apply-diff", RunApplyDiff},
    {"pack", qcpatch_tool::RunPack},
    {"unpack", qcpatch_tool::RunUnpack},
    {"detect", qcpatch_tool::RunDetect},
    {"dis", qcpatch_tool::RunDis},
    {"apply", qcpatch_tool::RunApply},
    {"make-patch", qcpatch_tool::RunMakePatch},
};

}  // namespace

// Only the first argument selects the command; any option before it, other than --help or -h, is
// reported as an unknown command.
int main(int argc, char** argv) {
  // The engine frees each phase's buffers (tens of megabytes) before the next
  // phase allocates others of another size. glibc would raise its mmap
  // threshold after the first such free and serve the later buffers from a
  // heap that does not shrink, which cost make-patch a fifth more peak memory
  // (libcrypto: 80 MB against 66 MB); a fixed threshold returns them at once.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  const std::string name = argv[1];
  if (name == "--help" || name == "-h") {
    std::fputs(kUsage, stdout);
    return kExitSuccess;
  }
  // Subcommands see their arguments without the program and command names.
  const std::vector<std::string> args(argv + 2, argv + argc);
  for (const Command& command : kCommands) {
    if (name == command.name) return command.run(args);
  }
  std::fprintf(stderr, "qcpatch: unknown command '%s'\n%s", name.c_str(), kUsage);
  return kExitUsage;
}
