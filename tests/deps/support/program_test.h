// A test fixture that runs a built program on files in a temporary directory
// and keeps its exit status, stdout and stderr.
#ifndef QC3_TEST_SUPPORT_PROGRAM_TEST_H_
#define QC3_TEST_SUPPORT_PROGRAM_TEST_H_

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "test_files.h"

namespace qc3test {

class ProgramTest : public ::testing::Test {
 protected:
  // program: the path of the program; prefix: the temporary directory's name.
  ProgramTest(std::string program, std::string prefix)
      : program_(std::move(program)), prefix_(std::move(prefix)) {}

  void SetUp() override {
    std::string pattern = "/tmp/" + prefix_ + ".XXXXXX";
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::system(("rm -rf " + ShellQuote(dir_)).c_str()); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void WriteFile(const std::string& name, const std::string& content) const {
    WriteText(Path(name), content);
  }
  bool Exists(const std::string& name) const { return access(Path(name).c_str(), F_OK) == 0; }

  // Runs the program with args; returns the exit status and keeps stdout and
  // stderr.
  int Run(const std::vector<std::string>& args) {
    std::string command = ShellQuote(program_);
    for (const std::string& a : args) command += " " + ShellQuote(a);
    command += " >" + ShellQuote(Path("stdout")) + " 2>" + ShellQuote(Path("stderr"));
    const int status = std::system(command.c_str());
    stdout_ = ReadText(Path("stdout"));
    stderr_ = ReadText(Path("stderr"));
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string program_;
  std::string prefix_;
  std::string dir_;
  std::string stdout_;
  std::string stderr_;
};

}  // namespace qc3test

#endif  // QC3_TEST_SUPPORT_PROGRAM_TEST_H_
