// Writes the second model's encoded program of an executable as the stream
// set a second-format patch carries, for seeding the encoded program fuzzer:
//   encoded_program_writer EXECUTABLE OUTPUT
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include <qcpatch/streams.h>

#include "disassemblers/disassembler.h"
#include "programs/asm_program.h"
#include "programs/encoded_program.h"

namespace {

// Reads the whole file as raw bytes. It returns false only when the file cannot be opened, so an
// empty file gives true and no bytes.
bool ReadFile(const char* path, std::vector<uint8_t>* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// Parses the executable as the second model, trims labels, encodes it and serializes the stream
// set into flat. Any failing step gives false.
bool Serialized(const std::vector<uint8_t>& executable, qcpatch::ByteSink* flat) {
  std::unique_ptr<qcpatch::AsmProgram> program;
  if (qcpatch::ParseDetectedExecutable(executable.data(), executable.size(), &program,
                                       qcpatch::ProgramModel::kSecond) != qcpatch::STATUS_OK ||
      !program->TrimLabels())
    return false;
  // The null check on the encoded program comes in the return below, before WriteTo is called.
  std::unique_ptr<qcpatch::EncodedProgram> encoded = program->Encode();
  qcpatch::ByteSinkSet sinks;
  return encoded != nullptr && encoded->WriteTo(&sinks) && sinks.Serialize(flat);
}

}  // namespace

int main(int argc, char** argv) {
  // Exits with 2 on wrong usage, 1 when reading, encoding or writing fails, and 0 on success.
  if (argc != 3) {
    std::fprintf(stderr, "usage: encoded_program_writer EXECUTABLE OUTPUT\n");
    return 2;
  }
  std::vector<uint8_t> executable;
  qcpatch::ByteSink flat;
  if (!ReadFile(argv[1], &executable) || !Serialized(executable, &flat)) {
    std::fprintf(stderr, "encoded_program_writer: cannot encode %s\n", argv[1]);
    return 1;
  }
  std::ofstream out(argv[2], std::ios::binary);
  out.write(reinterpret_cast<const char*>(flat.Data()), static_cast<std::streamsize>(flat.Length()));
  // The stream's state after the write decides the exit status, so a failed write returns 1.
  return out ? 0 : 1;
}
