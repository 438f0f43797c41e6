/*
 * Formats each message once into a stack buffer, offers it to the capture store, and only then
 * compares its priority with the threshold, so a capture also sees lines that are not printed. The
 * threshold is read from the environment on first use and stays fixed for the process. The capture
 * entry points just open and close the shared store.
 */
#include "log/android_log.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log/capture_store.h"
#include "log/log_capture.h"

namespace {

constexpr size_t kMaxMessage = 1024;  // longer messages are cut, as logcat cuts them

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
  // Input that starts with none of the letters is read as a number: "5" gives WARN, while "9" and
  // "xyz" (0 to atoi) fall back to DEBUG.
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

void print(int prio, const char* tag, const char* text) {
  char line[kMaxMessage + 160];
  int n = std::snprintf(line, sizeof line, "%c/%s: %s\n", letter(prio), tag, text);
  if (n <= 0) return;
  // snprintf returns the uncut length, so len is clamped to the bytes stored and the last of them
  // becomes the newline. With a 1023-byte text this happens once the tag exceeds 155 bytes.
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
  kpxlog::store::keep(prio, tag, text);
  if (prio >= minimumLevel() && prio < ANDROID_LOG_SILENT) print(prio, tag, text);
  return n;
}

extern "C" void kpxlog_capture_begin(void) {
  kpxlog::store::begin();
}

extern "C" void kpxlog_capture_end(void) {
  kpxlog::store::end();
}
