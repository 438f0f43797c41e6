#include "log/android_log.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "log/log_capture.h"

namespace {

constexpr size_t kMaxMessage = 1024;  // longer messages are cut, as logcat cuts them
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

int parseLevel(const char* s) {
  if (s == nullptr || *s == '\0') return ANDROID_LOG_DEBUG;
  switch (s[0]) {
    case 'V':
    case 'v':
      return ANDROID_LOG_VERBOSE;
    case 'D':
    case 'd':
      return ANDROID_LOG_DEBUG;
    case 'I':
    case 'i':
      return ANDROID_LOG_INFO;
    case 'W':
    case 'w':
      return ANDROID_LOG_WARN;
    case 'E':
    case 'e':
      return ANDROID_LOG_ERROR;
    case 'F':
    case 'f':
      return ANDROID_LOG_FATAL;
    case 'S':
    case 's':
      return ANDROID_LOG_SILENT;
    default:
      break;
  }
  int n = std::atoi(s);
  return (n >= ANDROID_LOG_VERBOSE && n <= ANDROID_LOG_SILENT) ? n : ANDROID_LOG_DEBUG;
}

int minimumLevel() {
  static const int level = parseLevel(std::getenv("KPX_LOG_LEVEL"));
  return level;
}

char letter(int prio) {
  static const char kLetters[] = "??VDIWEFS";
  return (prio >= 0 && prio <= ANDROID_LOG_SILENT) ? kLetters[prio] : '?';
}

void keep(int prio, const char* tag, const char* text) {
  CaptureState& c = capture();
  std::lock_guard<std::mutex> lock(c.mutex);
  if (!c.active) return;
  if (c.lines.size() >= kCaptureLimit) {
    ++c.dropped;
    return;
  }
  c.lines.push_back({prio, tag, text});
}

void print(int prio, const char* tag, const char* text) {
  char line[kMaxMessage + 160];
  int n = std::snprintf(line, sizeof line, "%c/%s: %s\n", letter(prio), tag, text);
  if (n <= 0) return;
  size_t len = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
  line[len - 1] = '\n';
  ssize_t ignored = ::write(STDERR_FILENO, line, len);
  (void)ignored;
}

}  // namespace

extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
  char text[kMaxMessage];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (n < 0) return n;
  if (tag == nullptr) tag = "";
  keep(prio, tag, text);
  if (prio >= minimumLevel() && prio < ANDROID_LOG_SILENT) print(prio, tag, text);
  return n;
}

extern "C" void kpxlog_capture_begin(void) {
  CaptureState& c = capture();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.lines.clear();
  c.dropped = 0;
  c.active = true;
}

extern "C" void kpxlog_capture_end(void) {
  CaptureState& c = capture();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.active = false;
}

extern "C" size_t kpxlog_capture_count(void) {
  CaptureState& c = capture();
  std::lock_guard<std::mutex> lock(c.mutex);
  return c.lines.size();
}

extern "C" size_t kpxlog_capture_dropped(void) {
  CaptureState& c = capture();
  std::lock_guard<std::mutex> lock(c.mutex);
  return c.dropped;
}

extern "C" int kpxlog_capture_get(size_t i, char* tag, size_t tag_size, char* text,
                                  size_t text_size) {
  CaptureState& c = capture();
  std::lock_guard<std::mutex> lock(c.mutex);
  if (i >= c.lines.size()) return -1;
  const CapturedLine& l = c.lines[i];
  if (tag_size > 0) std::snprintf(tag, tag_size, "%s", l.tag.c_str());
  if (text_size > 0) std::snprintf(text, text_size, "%s", l.text.c_str());
  return l.prio;
}
