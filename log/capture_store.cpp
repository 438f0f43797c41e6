/*
 * Holds the process's one capture behind a mutex: begin empties and opens it, keep appends while
 * it is open, and end closes it but leaves the lines for the readers. Each function holds the lock
 * for its own call only, so a count can be out of date by the time get is called.
 */
#include "log/capture_store.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "log/log_capture.h"

namespace kpxlog::store {
namespace {

constexpr size_t kCaptureLimit = 16384;

struct CapturedLine {
  int prio;
  std::string tag;
  std::string text;
};

struct CaptureState {
  std::mutex mutex;
  bool active = false;
  std::vector<CapturedLine> lines;
  size_t dropped = 0;
};

CaptureState& capture() {
  static CaptureState* state = new CaptureState;  // never destroyed: threads may log at exit
  return *state;
}

}  // namespace

bool begin() {
  CaptureState& c = capture();
  std::lock_guard<std::mutex> lock(c.mutex);
  bool wasActive = c.active;
  // Cleared even when a capture is already running, so captures do not nest: an inner begin
  // discards the outer one's lines, and the first end stops both.
  c.lines.clear();
  c.dropped = 0;
  c.active = true;
  return wasActive;
}

bool end() {
  CaptureState& c = capture();
  std::lock_guard<std::mutex> lock(c.mutex);
  bool wasActive = c.active;
  c.active = false;
  return wasActive;
}

void keep(int prio, const char* tag, const char* text) {
  CaptureState& c = capture();
  std::lock_guard<std::mutex> lock(c.mutex);
  if (!c.active) return;
  // A full store keeps its oldest lines and refuses new ones, so an index keeps naming the same
  // line until the next begin.
  if (c.lines.size() >= kCaptureLimit) {
    ++c.dropped;
    return;
  }
  c.lines.push_back({prio, tag != nullptr ? tag : "", text != nullptr ? text : ""});
}

size_t count() {
  CaptureState& c = capture();
  std::lock_guard<std::mutex> lock(c.mutex);
  return c.lines.size();
}

size_t dropped() {
  CaptureState& c = capture();
  std::lock_guard<std::mutex> lock(c.mutex);
  return c.dropped;
}

int get(size_t i, char* tag, size_t tag_size, char* text, size_t text_size) {
  CaptureState& c = capture();
  std::lock_guard<std::mutex> lock(c.mutex);
  if (i >= c.lines.size()) return -1;
  const CapturedLine& l = c.lines[i];
  // A size of 0 leaves that buffer untouched. Otherwise the copy is cut to fit: 4 bytes receive
  // "[ND" and the terminator from "[NDK] T".
  if (tag_size > 0) std::snprintf(tag, tag_size, "%s", l.tag.c_str());
  if (text_size > 0) std::snprintf(text, text_size, "%s", l.text.c_str());
  return l.prio;
}

}  // namespace kpxlog::store

// The readers of the capture, the same over either log layer; begin and end are the
// layer's own (android_log.cpp, liblog_capture.cpp).
extern "C" size_t kpxlog_capture_count(void) {
  return kpxlog::store::count();
}

extern "C" size_t kpxlog_capture_dropped(void) {
  return kpxlog::store::dropped();
}

extern "C" int kpxlog_capture_get(size_t i, char* tag, size_t tag_size, char* text,
                                  size_t text_size) {
  return kpxlog::store::get(i, tag, tag_size, text, text_size);
}
