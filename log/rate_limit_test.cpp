#include "log/rate_limit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "log/log_capture.h"

namespace {

constexpr uint32_t kBurst = LogRateLimiter::BURST;

TEST(LogRateLimiter, TheFirstLinesOfASecondPassAndTheNextSecondTellsHowManyDidNot) {
  LogRateLimiter limiter;
  uint32_t hidden = 99;
  for (uint32_t i = 0; i < kBurst; ++i) {
    EXPECT_TRUE(limiter.admitAt(100, &hidden)) << i;
    EXPECT_EQ(hidden, 0u);
  }
  for (int i = 0; i < 25; ++i) EXPECT_FALSE(limiter.admitAt(100, &hidden));
  EXPECT_TRUE(limiter.admitAt(101, &hidden));
  EXPECT_EQ(hidden, 25u);
  EXPECT_TRUE(limiter.admitAt(101, &hidden));
  EXPECT_EQ(hidden, 0u) << "told once";
  // Two passed at 101; 13 more: 5 refused, told by the first line of 102.
  for (uint32_t i = 0; i < kBurst + 3; ++i) limiter.admitAt(101, &hidden);
  EXPECT_TRUE(limiter.admitAt(102, &hidden));
  EXPECT_EQ(hidden, 5u);
  for (uint32_t i = 1; i < kBurst + 4; ++i) limiter.admitAt(102, &hidden);
  EXPECT_TRUE(limiter.admitAt(200, &hidden));
  EXPECT_EQ(hidden, 4u) << "seconds without a line in between change nothing";
}

// Threads racing in one second: exactly BURST lines pass, and the next second reports
// every refusal.
TEST(LogRateLimiter, RacingThreadsPassExactlyTheBurst) {
  constexpr int kThreads = 8;
  constexpr int kEach = 5000;
  LogRateLimiter limiter;
  std::atomic<uint32_t> passed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      uint32_t hidden = 0;
      for (int i = 0; i < kEach; ++i) passed += limiter.admitAt(7, &hidden) ? 1 : 0;
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(passed.load(), kBurst);
  uint32_t hidden = 0;
  EXPECT_TRUE(limiter.admitAt(8, &hidden));
  EXPECT_EQ(hidden, uint32_t(kThreads * kEach) - kBurst);
}

// Each call site has a limiter of its own; a reset gives every one a fresh window.
TEST(LogRateLimiter, EachSiteIsLimitedOnItsOwn) {
  kpxlog::Capture capture;
  LogRateLimiter::resetAll();
  for (int i = 0; i < 100; ++i) {
    KPX_LOG_LIMITED(ANDROID_LOG_ERROR, "[test] A", "a %d", i);
    KPX_LOG_LIMITED(ANDROID_LOG_ERROR, "[test] B", "b %d", i);
  }
  const std::vector<kpxlog::Line> a = capture.lines("[test] A");
  const std::vector<kpxlog::Line> b = capture.lines("[test] B");
  // The window may turn over once during the loop; then a few more pass, after a notice.
  EXPECT_GE(a.size(), size_t(kBurst));
  EXPECT_LE(a.size(), size_t(2 * kBurst + 1));
  EXPECT_GE(b.size(), size_t(kBurst));
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a[0].text, "a 0");
  EXPECT_EQ(a[0].prio, ANDROID_LOG_ERROR);
  // A reset leaves nothing refused to tell: the next line is the line alone.
  for (int round = 0; round < 2; ++round) {
    for (uint32_t i = 0; i < 3 * kBurst; ++i) KPX_LOG_LIMITED(ANDROID_LOG_ERROR, "[test] C", "c");
    kpxlog::Capture fresh;
    LogRateLimiter::resetAll();
    KPX_LOG_LIMITED(ANDROID_LOG_ERROR, "[test] C", "c");
    const std::vector<kpxlog::Line> c = fresh.lines("[test] C");
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].text, "c");
  }
}

}  // namespace
