// Waiting for an event, bounded: tests wait for what they need to have happened, never for
// a guessed time. The bounds are generous, since a loaded machine may run a thread late;
// a wait that succeeds returns as soon as its event is there.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

namespace kpxtest {

constexpr int kWaitMs = 10000;

// Polls pred every millisecond until it holds; false when it still does not after timeoutMs.
template <typename Pred>
bool waitUntil(Pred pred, int timeoutMs = kWaitMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline bool waitForFlag(const std::atomic<bool>& flag, int timeoutMs = kWaitMs) {
  return waitUntil([&] { return flag.load(); }, timeoutMs);
}

}  // namespace kpxtest
