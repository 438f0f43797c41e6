/*
 * Drives a loop through repeated start, random delay and stop, and checks how it went down.
 * runRandomStops draws the delay for each run and leaves the traces that a failure prints; oneRun
 * performs the run through the scenario's callbacks and compares log counts and open descriptors.
 * In the busy case a Traffic thread keeps stepping while the stop is made.
 */
#include "tests/support/random_stops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "log/log_capture.h"
#include "tests/support/descriptors.h"

namespace kpxtest {
namespace {

using Clock = std::chrono::steady_clock;

// The stream of the busy moment, bounded in steps; it ends with the run.
class Traffic {
 public:
  explicit Traffic(const std::function<void()>& step) {
    // The step is captured by copy, so the thread does not depend on the caller's reference.
    m_thread = std::thread([this, step] {
      for (int i = 0; i < 200000 && !m_ended; ++i) step();
    });
  }
  ~Traffic() { end(); }
  void end() {
    m_ended = true;
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  std::atomic<bool> m_ended{false};
  std::thread m_thread;
};

void oneRun(const StopScenario& s, StopMoment moment, int delayUs) {
  kpxlog_capture_begin();
  const std::vector<int> before = openDescriptors();
  ASSERT_TRUE(s.start(moment));
  std::unique_ptr<Traffic> traffic;
  if (moment == StopMoment::kBusy) traffic = std::make_unique<Traffic>(s.trafficStep);
  std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
  const auto stopAt = Clock::now();
  s.stop();
  const bool down = s.log.waitFor("Going Down");
  const auto took = Clock::now() - stopAt;
  // Joined before s.end() throws away the loop's output, so that no step still runs beside it. The
  // check of down waits until after both, since a failed ASSERT returns at once and would skip
  // s.end().
  if (traffic) traffic->end();
  s.end();
  ASSERT_TRUE(down);
  EXPECT_LT(took, std::chrono::milliseconds(2500));
  EXPECT_EQ(s.log.count("Going Up"), 1u);
  EXPECT_EQ(s.log.count("Going Down"), 1u);
  const std::vector<int> after = openDescriptors();
  EXPECT_EQ(after, before);
  for (int fd : after)
    if (std::find(before.begin(), before.end(), fd) == before.end())
      ADD_FAILURE() << "left open: " << fd << " -> " << describeDescriptor(fd);
  if (s.check) s.check();
}

}  // namespace

void runRandomStops(const std::vector<StopCase>& cases, const StopScenario& scenario) {
  const unsigned seed = static_cast<unsigned>(Clock::now().time_since_epoch().count());
  std::mt19937 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (int run = 0; run < c.runs; ++run) {
      // The + 1 makes the upper bound reachable: a maxDelayUs of 500 gives 0 to 500, and 0 always
      // gives 0.
      const int delayUs = static_cast<int>(random() % static_cast<unsigned>(c.maxDelayUs + 1));
      SCOPED_TRACE("run " + std::to_string(run) + ", stop after " + std::to_string(delayUs) +
                   " us");
      oneRun(scenario, c.moment, delayUs);
      // A failed ASSERT only leaves oneRun, so the remaining runs are given up here; EXPECT
      // failures let them go on.
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

}  // namespace kpxtest
