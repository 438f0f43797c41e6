// The TUN descriptor's file status flags during a run. The descriptor is the host's: a run
// makes it non-blocking, so that the loop can read until nothing is left, and gives the
// host back the flag as it found it when the run ends.
#pragma once

class NonBlockingTun {
 public:
  // Sets O_NONBLOCK on fd unless it is set already. A descriptor whose flags cannot be read
  // or set is left as it is (ok() is false); the loop still works, one read per wait.
  explicit NonBlockingTun(int fd);
  // Clears O_NONBLOCK again if this object set it; every other flag stays as it is now.
  ~NonBlockingTun();
  NonBlockingTun(const NonBlockingTun&) = delete;
  NonBlockingTun& operator=(const NonBlockingTun&) = delete;

  bool ok() const { return m_ok; }

 private:
  int m_fd;
  bool m_ok = false;
  bool m_changed = false;
};
