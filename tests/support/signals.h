// Signals landing on a loop's thread, one at a time: each is sent once the one before has
// been handled, so that none merges into another still pending, however late the thread
// runs.
#pragma once

#include <pthread.h>
#include <signal.h>

namespace kpxtest {

// A counting SIGUSR1 handler, installed with the given sa_flags for the life of the object;
// the handler before it is restored after. One at a time in a process.
class CountedSignal {
 public:
  explicit CountedSignal(int flags = 0);
  ~CountedSignal();
  CountedSignal(const CountedSignal&) = delete;
  CountedSignal& operator=(const CountedSignal&) = delete;
  bool ok() const { return m_ok; }
  // Sends SIGUSR1 to the thread and waits, bounded, until its handler has run (sending again
  // after each second without it).
  bool deliver(pthread_t thread);

 private:
  struct sigaction m_saved {};
  bool m_ok = false;
};

}  // namespace kpxtest
