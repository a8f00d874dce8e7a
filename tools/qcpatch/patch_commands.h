// The qcpatch subcommands for ensemble patches:
//   apply OLD PATCH NEW        exit 0 on success; otherwise one stderr line
//                              "status N: <text>" and exit 1
//   make-patch OLD NEW PATCH   writes a patch that turns OLD into NEW
// Usage errors exit 2, as for every subcommand.
#ifndef QCPATCH_TOOL_PATCH_COMMANDS_H_
#define QCPATCH_TOOL_PATCH_COMMANDS_H_

#include <string>
#include <vector>

namespace qcpatch_tool {

int RunApply(const std::vector<std::string>& args);
int RunMakePatch(const std::vector<std::string>& args);

}  // namespace qcpatch_tool

#endif  // QCPATCH_TOOL_PATCH_COMMANDS_H_
