#include "tests/support/log_lines.h"

#include "log/log_capture.h"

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

}  // namespace kpxtest
