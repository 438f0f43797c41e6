// Rate limiting of per-packet log lines: a flood of refused packets writes a few lines a
// second and one line telling how many were not shown, while every failure is still
// counted where it happens.
//
// Use KPX_LOG_LIMITED in place of __android_log_print at any site that one packet can
// reach; each site gets a limiter of its own:
//
//   KPX_LOG_LIMITED(ANDROID_LOG_ERROR, TAG, "Couldn't sent UDP packet!");
//   ErrorStorage::incrementCounter(...);  // counting stays as it was
//
// Each site writes at most LogRateLimiter::BURST lines per second of the monotonic clock;
// the first line that passes in a later second is preceded by "(N similar lines not
// shown)". The limiter is three atomic words (the second and its count, the lines refused,
// the reset epoch): lock-free, no allocation, safe from any thread, and its clock is the
// vDSO's coarse monotonic clock (no system call).
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>

#include "log/log.h"

class LogRateLimiter {
 public:
  static constexpr uint32_t BURST = 10;

  constexpr LogRateLimiter() = default;

  // Whether a line may be written now. When it may, *hidden is the number of lines refused
  // since the last line that passed; 0 otherwise.
  bool admit(uint32_t* hidden) {
    // After a reset nothing refused before it is told.
    const uint32_t current = epoch().load(std::memory_order_relaxed);
    if (m_epochSeen.load(std::memory_order_relaxed) != current) {
      m_epochSeen.store(current, std::memory_order_relaxed);
      m_state.store(0, std::memory_order_relaxed);
      m_refused.store(0, std::memory_order_relaxed);
    }
    return admitAt(nowSeconds(), hidden);
  }

  // Gives every limiter of the process a fresh window, with nothing refused to tell: a test
  // that counts lines starts from a known state. Not meant for use while lines are logged.
  static void resetAll() { epoch().fetch_add(1, std::memory_order_relaxed); }

  // admit at a given second: the clock is the caller's (tests).
  bool admitAt(uint32_t second, uint32_t* hidden) {
    *hidden = 0;
    uint64_t old = m_state.load(std::memory_order_relaxed);
    for (;;) {
      const uint32_t window = static_cast<uint32_t>(old >> 32);
      const uint32_t seen = static_cast<uint32_t>(old);
      const bool fresh = window != second;
      const uint32_t next = fresh ? 1 : (seen == UINT32_MAX ? seen : seen + 1);
      const uint64_t want = (static_cast<uint64_t>(second) << 32) | next;
      if (m_state.compare_exchange_weak(old, want, std::memory_order_relaxed)) {
        if (fresh) {
          m_refused.fetch_add(seen > BURST ? seen - BURST : 0, std::memory_order_relaxed);
        } else if (seen >= BURST) {
          return false;
        }
        *hidden = m_refused.exchange(0, std::memory_order_relaxed);
        return true;
      }
    }
  }

 private:
  static uint32_t nowSeconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    // Second 0 would equal the initial window: the clock starts counting at 1. A reset
    // moves every window far away.
    return static_cast<uint32_t>(now.tv_sec) + 1 +
           epoch().load(std::memory_order_relaxed) * 0x9E3779B1u;
  }

  static std::atomic<uint32_t>& epoch() {
    static std::atomic<uint32_t> value{0};
    return value;
  }

  std::atomic<uint64_t> m_state{0};      // (second << 32) | lines seen in that second
  std::atomic<uint32_t> m_refused{0};    // refused in windows already left, not yet reported
  std::atomic<uint32_t> m_epochSeen{0};  // the reset epoch of m_refused
};

#define KPX_LOG_LIMITED(prio, tag, ...)                                             \
  do {                                                                              \
    static LogRateLimiter kpxSiteLimiter_;                                          \
    uint32_t kpxHidden_ = 0;                                                        \
    if (kpxSiteLimiter_.admit(&kpxHidden_)) {                                       \
      if (kpxHidden_ != 0)                                                          \
        __android_log_print(prio, tag, "(%u similar lines not shown)", kpxHidden_); \
      __android_log_print(prio, tag, __VA_ARGS__);                                  \
    }                                                                               \
  } while (0)
