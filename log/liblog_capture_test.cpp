// The log capture over the platform's liblog (liblog_capture.cpp), against Debian's liblog
// on a Linux host. GoogleTest cannot be built with __ANDROID__ without the NDK's headers,
// so this is a plain program: it prints each failed check and exits 1 if there was one.
#include <android/log.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "log/log_capture.h"

namespace {

int gFailures = 0;

void check(bool ok, const std::string& what) {
  if (!ok) {
    fprintf(stdout, "FAILED: %s\n", what.c_str());
    ++gFailures;
  }
}

// What liblog writes to stderr while fn runs.
template <typename Fn>
std::string stderrOf(Fn fn) {
  char path[] = "/tmp/kpx-liblog-capture-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "<no temporary file>";
  unlink(path);
  int saved = dup(STDERR_FILENO);
  dup2(fd, STDERR_FILENO);
  fn();
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string out;
  char buffer[4096];
  ssize_t n;
  lseek(fd, 0, SEEK_SET);
  while ((n = read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  close(fd);
  return out;
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

int main() {
  const int start = __android_log_get_minimum_priority();
  check(start == ANDROID_LOG_DEFAULT, "no minimum priority set before the first capture");

  // Outside a capture liblog's own default holds: INFO on a Linux host.
  std::string out = stderrOf([] {
    __android_log_print(ANDROID_LOG_DEBUG, "[NDK] T", "debug before");
    __android_log_print(ANDROID_LOG_ERROR, "[NDK] T", "error before %d", 1);
  });
  check(!has(out, "debug before"), "a DEBUG line outside a capture is not written: " + out);
  check(has(out, "[NDK] T E ") && has(out, " error before 1"), "an ERROR line is written: " + out);

  // A capture keeps every priority, in order, and liblog still writes each line.
  out = stderrOf([] {
    kpxlog_capture_begin();
    __android_log_print(ANDROID_LOG_VERBOSE, "[NDK] T", "verbose %s", "inside");
    __android_log_print(ANDROID_LOG_DEBUG, "[NDK] U", "debug inside");
    __android_log_print(ANDROID_LOG_FATAL, "[NDK] T", "fatal inside");
  });
  std::vector<kpxlog::Line> lines = kpxlog::captured();
  check(lines == std::vector<kpxlog::Line>{{ANDROID_LOG_VERBOSE, "[NDK] T", "verbose inside"},
                                           {ANDROID_LOG_DEBUG, "[NDK] U", "debug inside"},
                                           {ANDROID_LOG_FATAL, "[NDK] T", "fatal inside"}},
        "the capture holds the three lines, " + std::to_string(lines.size()) + " kept");
  check(kpxlog::captured("[NDK] U").size() == 1, "the capture filters by tag");
  check(has(out, "[NDK] T V ") && has(out, " verbose inside") && has(out, "[NDK] U D "),
        "liblog writes the captured lines: " + out);

  // A second begin starts over; one end puts back the minimum of before the first begin.
  kpxlog_capture_begin();
  check(kpxlog_capture_count() == 0, "a new capture starts empty");
  kpxlog_capture_end();
  check(__android_log_get_minimum_priority() == start,
        "the end puts back the minimum of before the capture, not VERBOSE");
  out = stderrOf([] { __android_log_print(ANDROID_LOG_DEBUG, "[NDK] T", "debug after"); });
  check(kpxlog_capture_count() == 0 && !has(out, "debug after"),
        "after the end a DEBUG line is neither kept nor written: " + out);

  // A minimum that the process set itself survives a capture.
  __android_log_set_minimum_priority(ANDROID_LOG_WARN);
  kpxlog_capture_begin();
  __android_log_print(ANDROID_LOG_INFO, "[NDK] T", "info inside");
  kpxlog_capture_end();
  check(kpxlog_capture_count() == 1, "INFO is kept under a process minimum of WARN");
  check(__android_log_get_minimum_priority() == ANDROID_LOG_WARN, "WARN is back after the end");

  printf("liblog capture: %s\n", gFailures == 0 ? "ok" : "FAILED");
  return gFailures == 0 ? 0 : 1;
}
