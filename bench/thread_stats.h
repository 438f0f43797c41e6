// What the benchmarks measure of one thread: its CPU time and how often it slept.
#pragma once

#include <pthread.h>

namespace kpxbench {

// The thread's CPU time (user and system) in seconds; 0 when the clock cannot be read.
double threadCpuSeconds(pthread_t thread);

// Voluntary context switches of the thread TID of this process, that is the times it slept
// and was woken again; -1 when /proc cannot tell.
long long voluntarySwitches(int tid);

}  // namespace kpxbench
