// Runs a piece of a test in a child process whose address space may grow by
// only a small budget, so that a reader that believes a hostile declared size
// (and sets aside gigabytes for it, touched or not) is caught even where the
// system would have granted the memory lazily.
#ifndef QC3_TEST_SUPPORT_MEMORY_BUDGET_H_
#define QC3_TEST_SUPPORT_MEMORY_BUDGET_H_

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>

namespace qc3test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kAddressSpaceIsSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kAddressSpaceIsSanitized = true;
#else
constexpr bool kAddressSpaceIsSanitized = false;
#endif
#else
constexpr bool kAddressSpaceIsSanitized = false;
#endif

// The process's current address space size in bytes (0 when unknown).
inline uint64_t AddressSpaceInUse() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  unsigned long long pages = 0;
  const bool read = std::fscanf(statm, "%llu", &pages) == 1;
  std::fclose(statm);
  return read ? pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
}

// Runs body in a child whose address space may grow by at most budget bytes
// and returns what body returned (0..255), or -1 when the child died or could
// not be made. The sanitizers reserve terabytes of shadow memory up front and
// cannot work under such a limit: there body runs in this process instead, and
// the caller's own checks (statuses, sink capacities) still apply.
inline int RunWithMemoryBudget(uint64_t budget, const std::function<int()>& body) {
  if (kAddressSpaceIsSanitized) return body();
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    const uint64_t in_use = AddressSpaceInUse();
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(in_use + budget);
    if (in_use == 0 || setrlimit(RLIMIT_AS, &limit) != 0) _exit(255);
    const int result = body();
    std::fflush(nullptr);
    _exit(result & 0xFF);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace qc3test

#endif  // QC3_TEST_SUPPORT_MEMORY_BUDGET_H_
