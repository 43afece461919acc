/*
 * Counts the processors in this process's affinity mask, falling back to the number online, and
 * caches the result.
 */
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "pkg/builder/builder.h"

namespace pkg::builder {

namespace {

int countProcessors() {
  struct CpuSetFree {
    void operator()(cpu_set_t* s) const { CPU_FREE(s); }
  };
  // Grow the set until the kernel's mask fits.
  for (int n = 1024; n <= (1 << 20); n *= 2) {
    std::unique_ptr<cpu_set_t, CpuSetFree> set(CPU_ALLOC(n));
    if (!set) break;
    const size_t size = CPU_ALLOC_SIZE(n);
    CPU_ZERO_S(size, set.get());
    if (::sched_getaffinity(0, size, set.get()) == 0) {
      const int c = CPU_COUNT_S(size, set.get());
      return c > 0 ? c : 1;
    }
    // EINVAL means the set is smaller than the kernel's mask, so the size doubles; another error
    // would not go away with more room.
    if (errno != EINVAL) break;
  }
  const long c = ::sysconf(_SC_NPROCESSORS_ONLN);
  return c > 0 ? static_cast<int>(c) : 1;
}

}  // namespace

int jobCount() {
  // Initialized once, even with concurrent callers; later affinity changes go unnoticed.
  static const int count = countProcessors();
  return count;
}

}  // namespace pkg::builder
