// Capture of log lines for tests. While a capture runs, every line (whatever
// KPX_LOG_LEVEL says) is also kept in memory, up to 16384 lines; later lines are counted as
// dropped. Thread-safe; not for the per-packet path. Outside Android libkpxlog.so keeps
// the capture; in a build against the platform's liblog on a Linux host, liblog_capture.cpp
// does, through the logger that liblog lets a process install.
#pragma once

#include <stddef.h>

#include "common/export.h"

#ifdef __cplusplus
extern "C" {
#endif

// Starts a capture, discarding lines kept by an earlier one.
KPX_EXPORT void kpxlog_capture_begin(void);
// Stops keeping lines; those kept stay readable until the next begin.
KPX_EXPORT void kpxlog_capture_end(void);
KPX_EXPORT size_t kpxlog_capture_count(void);
KPX_EXPORT size_t kpxlog_capture_dropped(void);
// Copies line i; tag and text are NUL-terminated and cut to their buffer. Returns the
// line's priority, or -1 when there is no line i.
KPX_EXPORT int kpxlog_capture_get(size_t i, char* tag, size_t tag_size, char* text,
                                  size_t text_size);

#ifdef __cplusplus
}

#include <string>
#include <vector>

namespace kpxlog {

struct Line {
  int prio;
  std::string tag;
  std::string text;
  bool operator==(const Line& o) const { return prio == o.prio && tag == o.tag && text == o.text; }
};

// The lines kept by the current or last capture, in the order they were written.
std::vector<Line> captured();
// Captured lines with this tag.
std::vector<Line> captured(const std::string& tag);

// Runs a capture for the life of the object.
class Capture {
 public:
  Capture() { kpxlog_capture_begin(); }
  ~Capture() { kpxlog_capture_end(); }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<Line> lines() const { return captured(); }
  std::vector<Line> lines(const std::string& tag) const { return captured(tag); }
};

inline std::vector<Line> captured() {
  std::vector<Line> out;
  char tag[128];
  char text[2048];
  for (size_t i = 0;; ++i) {
    int prio = kpxlog_capture_get(i, tag, sizeof tag, text, sizeof text);
    if (prio < 0) break;
    out.push_back({prio, tag, text});
  }
  return out;
}

inline std::vector<Line> captured(const std::string& tag) {
  std::vector<Line> out;
  for (auto& l : captured())
    if (l.tag == tag) out.push_back(l);
  return out;
}

}  // namespace kpxlog
#endif
