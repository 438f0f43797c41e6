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

bool CountedSignal::deliver(pthread_t thread) {
  const int before = g_handled.load();
  // A sanitizer runtime may hold a signal back, and now and then lose one that came while it
  // was busy: it is sent again when a second has passed without its handler.
  for (int attempt = 0; attempt < kWaitMs / 1000; ++attempt) {
    if (pthread_kill(thread, SIGUSR1) != 0) return false;
    if (waitUntil([&] { return g_handled.load() > before; }, 1000)) return true;
  }
  return false;
}

}  // namespace kpxtest
