/*
 * Reads the calling thread's affinity set and, if it is larger than the cap, replaces it with its
 * lowest-numbered members.
 */
#include "toolchains/process_start/cpu_cap.hpp"

#include <sched.h>

#include <cerrno>
#include <cstring>

namespace toolchains::process_start {

toolchains::Status CapProcessors(size_t max_cpus) {
  cpu_set_t current;
  CPU_ZERO(&current);
  if (::sched_getaffinity(0, sizeof(current), &current) != 0) {
    return toolchains::Fail(std::string("sched_getaffinity: ") + std::strerror(errno));
  }
  if (static_cast<size_t>(CPU_COUNT(&current)) <= max_cpus) return {};
  cpu_set_t capped;
  CPU_ZERO(&capped);
  size_t kept = 0;
  // From the set {2, 3, 6, 7} with a cap of 2, this keeps {2, 3}. A cap of 0 keeps none, and the
  // kernel refuses an empty set.
  for (int cpu = 0; cpu < CPU_SETSIZE && kept < max_cpus; ++cpu) {
    if (CPU_ISSET(cpu, &current)) {
      CPU_SET(cpu, &capped);
      ++kept;
    }
  }
  if (::sched_setaffinity(0, sizeof(capped), &capped) != 0) {
    return toolchains::Fail(std::string("sched_setaffinity: ") + std::strerror(errno));
  }
  return {};
}

}  // namespace toolchains::process_start
