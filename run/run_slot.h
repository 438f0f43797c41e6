// The lifecycle of a loop that a host thread runs inside a blocking native call: one run at
// a time per loop, each run with its own stop signal, and the rules for a start that comes
// while a run is live. Shared by the TUN loop and the UDP relay, each with a slot of its own.
//
// Rules:
// - A start claims the slot. While a run is live, a start waits, bounded, for it to end when
//   that run's stop has been requested (a host that reconnects: stop, then start at once);
//   otherwise, or when the live run does not end in time, the start is refused at once and
//   touches nothing of the live run.
// - A stop reaches the live run only: it sets the run's flag and wakes its wait through the
//   run's eventfd, so the loop ends within a turn. A stop while no run is live is forgotten.
// - A run releases the slot when it ends, after it has closed everything it opened.
//
// Claims, releases and stops take the slot's mutex; they happen once per run or per stop
// request, never per packet. The loop itself reads its stop flag without a lock.
#pragma once

#include <jni.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

// The stop signal of one run: a flag, and an eventfd that a wait includes to wake at once.
class RunStop {
 public:
  RunStop() = default;
  RunStop(const RunStop&) = delete;
  RunStop& operator=(const RunStop&) = delete;
  ~RunStop();

  // Makes the eventfd (close-on-exec, non-blocking). False, with errno set, when it cannot.
  bool open();
  // The descriptor that becomes readable once a stop has been requested; -1 before open().
  int fd() const { return m_fd; }
  bool requested() const { return m_requested.load(std::memory_order_acquire); }

 private:
  friend class RunSlot;
  void request();
  void close();

  std::atomic<bool> m_requested{false};
  int m_fd = -1;
};

class RunSlot {
 public:
  // How long a start waits for a run whose stop has been requested.
  static constexpr int START_WAIT_MS = 5000;

  // Makes run the live run. When another is live: waits up to waitMs for its end if its
  // stop has been requested, and refuses (false) otherwise or when the wait runs out.
  bool claim(RunStop* run, int waitMs = START_WAIT_MS);
  // Opens run's eventfd while it is the live run, so that a stop requested meanwhile is
  // neither lost nor written to a descriptor that is not yet open. False, errno set.
  bool openStop(RunStop* run);
  // Ends run: closes its eventfd and frees the slot for the next start.
  void release(RunStop* run);
  // Requests the stop of the live run; false when no run is live.
  bool requestStop();
  // Whether a run is live (for tests and status lines).
  bool live();

 private:
  std::mutex m_mutex;
  std::condition_variable m_ended;
  RunStop* m_live = nullptr;
};

// A start refused because a run is live: logs message at ERROR under tag and leaves a
// java/lang/IllegalStateException with message pending on env.
void refuseStart(JNIEnv* env, const char* tag, const char* message);
