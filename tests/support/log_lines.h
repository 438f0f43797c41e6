// The captured log lines of one tag (log/log_capture.h), and waiting for one of them.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "tests/support/wait.h"

namespace kpxtest {

class TaggedLog {
 public:
  explicit constexpr TaggedLog(const char* tag) : m_tag(tag) {}
  const char* tag() const { return m_tag; }
  // The texts of the captured lines with this tag, in order.
  std::vector<std::string> lines() const;
  size_t count(const std::string& text) const;
  bool waitFor(const std::string& text, int timeoutMs = kWaitMs) const;
  bool waitForPrefix(const std::string& prefix, int timeoutMs = kWaitMs) const;

 private:
  const char* m_tag;
};

// The most lines that one rate-limited site (log/rate_limit.h) can have written since the
// object was made: LogRateLimiter::BURST in each second of the limiter's clock, and before the
// first of each later second the line that counts those not shown. The limiter's coarse clock
// may lag by a tick, so one second more is allowed.
class RateLimitedLines {
 public:
  RateLimitedLines() : m_start(std::chrono::steady_clock::now()) {}
  size_t most() const;

 private:
  std::chrono::steady_clock::time_point m_start;
};

constexpr TaggedLog tunLog{"[NDK] TunPacketHandler"};
constexpr TaggedLog relayLog{"[NDK] UdpHookHandler"};
constexpr TaggedLog cacheLog{"[NDK] TcpSocketCache"};
constexpr TaggedLog packetLog{"[NDK] Packet"};

}  // namespace kpxtest
