/*
 * Implements the apply and make-patch subcommands; each takes exactly three files through
 * ParseFiles and reports usage errors with its own one-line usage, not the tool's full text. apply
 * passes the three paths to the engine, which reads and writes the files itself, and turns its
 * status into the exit status. make-patch first strips its own options, maps OLD and NEW, builds
 * the patch in memory, applies it back to OLD and compares the result with NEW byte for byte, and
 * only then writes PATCH atomically. Statistics are collected only under --stats and printed only
 * after the write succeeds.
 */
#include "patch_commands.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <qcpatch/engine_status.h>
#include <qcpatch/ensemble_patch.h>
#include <qcpatch/ensemble_patch_generator.h>
#include <qcpatch/streams.h>

#include "file_io.h"
#include "tool_status.h"

namespace qcpatch_tool {
namespace {

using tool_status::kExitFailure;
using tool_status::kExitSuccess;
using tool_status::kExitUsage;

int Fail(const char* command, const std::string& reason) {
  std::fprintf(stderr, "qcpatch: %s: %s\n", command, reason.c_str());
  return kExitFailure;
}

// Shows the problem and then this command's usage line, exiting 2.
int Usage(const char* command, const char* usage, const std::string& problem) {
  std::fprintf(stderr, "qcpatch: %s: %s\nusage: %s\n", command, problem.c_str(), usage);
  return kExitUsage;
}

// Accepts --help and exactly three file names ("--" ends the options).
// Returns -1 to go on, otherwise the exit status.
int ParseFiles(const char* command, const char* usage, const std::vector<std::string>& args,
               std::vector<std::string>* files) {
  // Unlike ParseOptions in main, --help returns at once, so arguments after it are never checked
  // and the file count does not matter.
  bool only_files = false;
  for (const std::string& arg : args) {
    if (only_files || arg.empty() || arg[0] != '-' || arg == "-") {
      files->push_back(arg);
    } else if (arg == "--") {
      only_files = true;
    } else if (arg == "--help" || arg == "-h") {
      std::printf("usage: %s\n", usage);
      return kExitSuccess;
    } else {
      std::fprintf(stderr, "qcpatch: %s: unknown option '%s'\nusage: %s\n", command, arg.c_str(),
                   usage);
      return kExitUsage;
    }
  }
  // Checked only after every argument was read, so both too few and too many files give this
  // error.
  if (files->size() != 3) {
    std::fprintf(stderr, "qcpatch: %s: expected three files\nusage: %s\n", command, usage);
    return kExitUsage;
  }
  return -1;
}

// Formats part as a percentage of whole with one decimal, for example Share(3, 8) gives "37.5%"; a
// zero whole gives "-" instead of dividing by zero.
std::string Share(uint64_t part, uint64_t whole) {
  if (whole == 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f%%", 100.0 * static_cast<double>(part) / whole);
  return text;
}

// What the producer found and chose, for people: one fact per line.
void PrintStats(const qcpatch::EnsemblePatchStats& stats) {
  std::printf("format: %u\n", static_cast<unsigned>(stats.format));
  std::printf("elements: %zu in OLD, %zu in NEW, %zu paired\n", stats.old_elements,
              stats.new_elements, stats.pairs.size());
  // Pairs are numbered from 1 in the output.
  for (size_t i = 0; i < stats.pairs.size(); ++i) {
    const qcpatch::EnsemblePatchStats::Pair& pair = stats.pairs[i];
    std::printf("pair %zu: %s, OLD bytes %llu+%llu, NEW bytes %llu+%llu: %s\n", i + 1,
                qcpatch::KindName(pair.kind), static_cast<unsigned long long>(pair.old_offset),
                static_cast<unsigned long long>(pair.old_size),
                static_cast<unsigned long long>(pair.new_offset),
                static_cast<unsigned long long>(pair.new_size),
                !pair.encoded ? "not encoded (left to the final difference)"
                : pair.transformed ? "transformed"
                                   : "not transformed (the patch is smaller without)");
    // A pair left to the final difference has no label, program or stream figures to show.
    if (!pair.encoded) continue;
    const qcpatch::LabelAlignmentStats& labels = pair.labels;
    std::printf("  labels matched: abs32 %zu of %zu (%s), rel32 %zu of %zu (%s)\n",
                labels.abs32_matched, labels.abs32_labels,
                Share(labels.abs32_matched, labels.abs32_labels).c_str(), labels.rel32_matched,
                labels.rel32_labels, Share(labels.rel32_matched, labels.rel32_labels).c_str());
    std::printf("  encoded program: %llu bytes\n",
                static_cast<unsigned long long>(pair.program_bytes));
    std::printf("  references found:");
    for (size_t kind = 0; kind < qcpatch::kReferenceKinds; ++kind) {
      std::printf(" %s %llu", qcpatch::ReferenceKindName(kind),
                  static_cast<unsigned long long>(pair.references[kind]));
    }
    std::printf("\n  program streams (bytes):");
    // Exactly ten program stream sizes are printed for each encoded pair.
    for (size_t stream = 0; stream < 10; ++stream) {
      std::printf(" %llu", static_cast<unsigned long long>(pair.program_stream_bytes[stream]));
    }
    std::printf("\n");
  }
  // Indexed alike with stream_bytes and stream_compressed_bytes, one name per patch stream.
  static const char* const kStreamNames[4] = {"transformations", "parameter difference",
                                              "element difference", "final difference"};
  std::printf("streams of the patch written (raw -> compressed alone):\n");
  for (size_t i = 0; i < 4; ++i) {
    std::printf("  %zu %-21s %10llu -> %10llu\n", i, kStreamNames[i],
                static_cast<unsigned long long>(stats.stream_bytes[i]),
                static_cast<unsigned long long>(stats.stream_compressed_bytes[i]));
  }
  std::printf("patch without transformations: %llu bytes\n",
              static_cast<unsigned long long>(stats.plain_patch_bytes));
  // A zero size means no such patch was measured, so the line is left out.
  if (stats.transformed_patch_bytes != 0) {
    std::printf("patch with every encoded pair transformed: %llu bytes\n",
                static_cast<unsigned long long>(stats.transformed_patch_bytes));
  }
  std::printf("patch written: %llu bytes\n", static_cast<unsigned long long>(stats.patch_bytes));
}

}  // namespace

int RunApply(const std::vector<std::string>& args) {
  std::vector<std::string> files;
  const int parsed = ParseFiles("apply", "qcpatch apply OLD PATCH NEW", args, &files);
  if (parsed >= 0) return parsed;
  const qcpatch::EngineStatus status =
      qcpatch::ApplyEnsemblePatchFiles(files[0].c_str(), files[1].c_str(), files[2].c_str());
  if (status == qcpatch::STATUS_OK) return kExitSuccess;
  // The line carries no "qcpatch:" prefix; N is the numeric engine status.
  std::fprintf(stderr, "status %d: %s\n", status, qcpatch::StatusText(status));
  return kExitFailure;
}

int RunMakePatch(const std::vector<std::string>& args) {
  const char* command = "make-patch";
  const char* usage = "qcpatch make-patch [--stats] [--format 1|2] OLD NEW PATCH";
  // --stats and --format are the options; every other argument goes to ParseFiles.
  bool with_stats = false;
  qcpatch::EnsemblePatchFormat format = qcpatch::kEnsemblePatchFormat2;
  std::vector<std::string> rest;
  // Removes --stats and --format and passes every other argument, --help included, to ParseFiles
  // in order; at "--" that marker and everything after it are copied unchanged, so "--stats" after
  // "--" is a file name.
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--") {
      rest.insert(rest.end(), args.begin() + i, args.end());
      break;
    }
    if (args[i] == "--stats") {
      with_stats = true;
    } else if (args[i] == "--format" || args[i].rfind("--format=", 0) == 0) {
      std::string value;
      if (args[i] == "--format") {
        // "--format" as the last argument has no value to take.
        if (i + 1 >= args.size()) return Usage(command, usage, "--format needs a value");
        value = args[++i];
      } else {
        // 9 is the length of "--format=", so "--format=1" leaves "1".
        value = args[i].substr(9);
      }
      if (value == "1") {
        format = qcpatch::kEnsemblePatchFormat1;
      } else if (value == "2") {
        format = qcpatch::kEnsemblePatchFormat2;
      } else {
        return Usage(command, usage, "--format takes 1 or 2, not '" + value + "'");
      }
    } else {
      rest.push_back(args[i]);
    }
  }
  std::vector<std::string> files;
  const int parsed = ParseFiles(command, usage, rest, &files);
  if (parsed >= 0) return parsed;

  std::string error;
  InputFile old_file;
  InputFile new_file;
  if (!old_file.Open(files[0], &error) || !new_file.Open(files[1], &error)) {
    return Fail(command, error);
  }
  qcpatch::ByteSink patch;
  qcpatch::EnsemblePatchStats stats;
  std::string reason;
  // Statistics are gathered only when --stats was given; otherwise the generator gets a null
  // pointer.
  if (!qcpatch::GenerateEnsemblePatch(old_file.Data(), old_file.Size(), new_file.Data(),
                                      new_file.Size(), &patch, with_stats ? &stats : nullptr,
                                      &reason, format)) {
    return Fail(command, reason.empty() ? "could not make the patch" : reason);
  }
  // A patch that does not rebuild NEW is worse than none: check before writing.
  qcpatch::ByteSink rebuilt;
  // Applies the new patch to the same mapped OLD, into memory only.
  const qcpatch::EngineStatus status = qcpatch::ApplyEnsemblePatch(
      old_file.Data(), old_file.Size(), patch.Data(), patch.Length(), &rebuilt);
  // Lengths are compared first; memcmp is skipped for an empty NEW, whose data pointer is null, so
  // an empty NEW with an empty rebuild passes.
  if (status != qcpatch::STATUS_OK || rebuilt.Length() != new_file.Size() ||
      (new_file.Size() != 0 &&
       std::memcmp(rebuilt.Data(), new_file.Data(), new_file.Size()) != 0)) {
    // The status is shown even when it is STATUS_OK and only the bytes differ.
    return Fail(command, "the patch made does not rebuild NEW (status " + std::to_string(status) +
                             ")");
  }
  if (!WriteFileAtomically(files[2], patch.Data(), patch.Length(), &error)) {
    return Fail(command, error);
  }
  // Nothing is printed if the write failed, since that path returned above.
  if (with_stats) PrintStats(stats);
  return kExitSuccess;
}

}  // namespace qcpatch_tool
