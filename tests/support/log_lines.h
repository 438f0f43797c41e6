// The captured log lines of one tag (log/log_capture.h), and waiting for one of them.
#pragma once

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

constexpr TaggedLog tunLog{"[NDK] TunPacketHandler"};
constexpr TaggedLog relayLog{"[NDK] UdpHookHandler"};
constexpr TaggedLog cacheLog{"[NDK] TcpSocketCache"};
constexpr TaggedLog packetLog{"[NDK] Packet"};

}  // namespace kpxtest
