// Stops from another thread at random moments of a loop's run, as a host's reconnect makes
// them: while the run is set up, while it waits, and while it is busy with a stream of
// packets. One table of cases and one driver serve both loops; each loop's test says how its
// runs start, carry traffic and end. Needs GoogleTest.
#pragma once

#include <functional>
#include <vector>

#include "tests/support/log_lines.h"

namespace kpxtest {

enum class StopMoment { kSetUp, kWaiting, kBusy };

struct StopCase {
  const char* name;
  StopMoment moment;
  int runs;
  int maxDelayUs;  // the stop comes a random 0 to maxDelayUs after the moment is reached
};

struct StopScenario {
  const TaggedLog& log;  // where the loop writes "Going Up" and "Going Down"
  // Starts a run on a thread of its own and returns once it has reached the moment: set-up
  // begun (kSetUp), or up and idle (kWaiting, kBusy). False when it did not get there.
  std::function<bool(StopMoment)> start;
  // One step of the busy stream: never blocks, and takes what the loop wrote.
  std::function<void()> trafficStep;
  std::function<void()> stop;  // the host's stop call, on the test's thread
  // After the loop has logged "Going Down": joins the run's thread, throws away what it wrote.
  std::function<void()> end;
  std::function<void()> check;  // what else must hold after each run (may be empty)
};

// Every run of every case ends within about a second of its stop, logs "Going Up" and
// "Going Down" once each and leaves the same descriptors open as before it. The random seed,
// the case, the run and the delay are in the trace of every failure.
void runRandomStops(const std::vector<StopCase>& cases, const StopScenario& scenario);

}  // namespace kpxtest
