// The fixture scripts (scripts/fetch-*-fixtures.sh) run from the tests: each
// prints the fixture directory last, or why the files cannot be had, and exits
// 77 when they cannot be had here (a tool or the package registry missing).
#ifndef QC3_TEST_SUPPORT_FIXTURE_SCRIPT_H_
#define QC3_TEST_SUPPORT_FIXTURE_SCRIPT_H_

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace qc3test {

struct ScriptRun {
  int status = -1;        // the exit status, -1 when it did not exit normally
  std::string output;     // stdout and stderr, without the final line breaks
  std::string last_line;  // the fixture directory, or the reason for a failure
};

// Runs scripts/NAME once per test program (the scripts cache, but a check of
// the cache still costs a process) and returns what it did.
inline const ScriptRun& RunFixtureScript(const std::string& name) {
  static std::map<std::string, ScriptRun> runs;
  auto found = runs.find(name);
  if (found != runs.end()) return found->second;
  ScriptRun& run = runs[name];
  const std::string script = std::string(QC3_TEST_DATA_DIR) + "/../../scripts/" + name;
  FILE* p = popen(("bash '" + script + "' 2>&1").c_str(), "r");
  if (p == nullptr) {
    run.last_line = run.output = "cannot run " + script;
    return run;
  }
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, p) != nullptr) run.output += buffer;
  const int wait_status = pclose(p);
  while (!run.output.empty() && run.output.back() == '\n') run.output.pop_back();
  run.last_line = run.output.substr(run.output.rfind('\n') + 1);
  run.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  return run;
}

// Declares std::string dir holding the fixture directory of script; skips the
// test on status 77 and fails it on any other failure of the script.
#define QC3_FETCH_OR_SKIP(dir, script, what)                                   \
  std::string dir;                                                             \
  {                                                                            \
    const ::qc3test::ScriptRun& fetch_run = ::qc3test::RunFixtureScript(script); \
    dir = fetch_run.last_line;                                                 \
    if (fetch_run.status == 77) {                                              \
      GTEST_SKIP() << what " unavailable: " << dir;                            \
    }                                                                          \
    ASSERT_EQ(fetch_run.status, 0) << script " failed: " << dir;               \
  }

// count entries spread evenly over files (all of them when there are fewer).
inline std::vector<std::string> Spread(const std::vector<std::string>& files, size_t count) {
  if (files.size() <= count) return files;
  std::vector<std::string> sample;
  for (size_t i = 0; i < count; ++i) sample.push_back(files[i * files.size() / count]);
  return sample;
}

}  // namespace qc3test

#endif  // QC3_TEST_SUPPORT_FIXTURE_SCRIPT_H_
