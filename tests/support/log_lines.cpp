#include "tests/support/log_lines.h"

#include "log/log_capture.h"
#include "log/rate_limit.h"

namespace kpxtest {

std::vector<std::string> TaggedLog::lines() const {
  std::vector<std::string> out;
  for (const kpxlog::Line& line : kpxlog::captured(m_tag)) out.push_back(line.text);
  return out;
}

size_t TaggedLog::count(const std::string& text) const {
  size_t n = 0;
  for (const std::string& line : lines()) n += line == text;
  return n;
}

bool TaggedLog::waitFor(const std::string& text, int timeoutMs) const {
  return waitUntil([&] { return count(text) > 0; }, timeoutMs);
}

bool TaggedLog::waitForPrefix(const std::string& prefix, int timeoutMs) const {
  return waitUntil(
      [&] {
        for (const std::string& line : lines())
          if (line.rfind(prefix, 0) == 0) return true;
        return false;
      },
      timeoutMs);
}

size_t RateLimitedLines::most() const {
  const auto span = std::chrono::steady_clock::now() - m_start;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(span).count();
  // A span of s whole seconds and a part touches s + 2 seconds of the clock at most, one more
  // with the coarse clock's lag.
  return static_cast<size_t>(seconds + 3) * (LogRateLimiter::BURST + 1);
}

}  // namespace kpxtest
