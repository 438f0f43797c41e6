/*
 * Both figures are running totals, one from the thread's POSIX CPU clock and one from /proc, so
 * callers subtract two samples.
 */
#include "bench/thread_stats.h"

#include <time.h>

#include <fstream>
#include <string>

namespace kpxbench {

double threadCpuSeconds(pthread_t thread) {
  clockid_t clock;
  timespec t{};
  if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &t) != 0) return 0;
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

long long voluntarySwitches(int tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  const std::string key = "voluntary_ctxt_switches:";
  // Matching from column 0 keeps out the nonvoluntary_ctxt_switches line; stoll skips the
  // whitespace before the number.
  while (std::getline(status, line))
    if (line.compare(0, key.size(), key) == 0) return std::stoll(line.substr(key.size()));
  return -1;
}

}  // namespace kpxbench
