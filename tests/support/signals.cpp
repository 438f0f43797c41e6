#include "tests/support/signals.h"

#include <atomic>

#include "tests/support/wait.h"

namespace kpxtest {
namespace {

std::atomic<int> g_handled{0};

void countSignal(int) {
  ++g_handled;
}

}  // namespace

CountedSignal::CountedSignal(int flags) {
  g_handled = 0;
  struct sigaction action {};
  action.sa_handler = countSignal;
  action.sa_flags = flags;
  sigemptyset(&action.sa_mask);
  m_ok = sigaction(SIGUSR1, &action, &m_saved) == 0;
}

CountedSignal::~CountedSignal() {
  if (m_ok) sigaction(SIGUSR1, &m_saved, nullptr);
}

int CountedSignal::handled() const {
  return g_handled.load();
}

bool CountedSignal::deliver(pthread_t thread) {
  const int before = g_handled.load();
  if (pthread_kill(thread, SIGUSR1) != 0) return false;
  return waitUntil([&] { return g_handled.load() > before; });
}

}  // namespace kpxtest
