// The qcpatch subcommands for LZMA2 file containers and executables:
//   pack [--preprocess] [--verbose] INPUT CONTAINER
//   unpack CONTAINER OUTPUT
//   detect FILE        prints "<KIND_NAME> <length>"; exit 1 when not recognised
//   dis [--summary] FILE   lists the program a disassembler builds from FILE
// Exit status as for every subcommand: 0 success, 1 failure (one stderr line
// naming the cause), 2 usage error.
#ifndef QCPATCH_TOOL_CONTAINER_COMMANDS_H_
#define QCPATCH_TOOL_CONTAINER_COMMANDS_H_

#include <string>
#include <vector>

namespace qcpatch_tool {

int RunPack(const std::vector<std::string>& args);
int RunUnpack(const std::vector<std::string>& args);
int RunDetect(const std::vector<std::string>& args);
int RunDis(const std::vector<std::string>& args);

}  // namespace qcpatch_tool

#endif  // QCPATCH_TOOL_CONTAINER_COMMANDS_H_
