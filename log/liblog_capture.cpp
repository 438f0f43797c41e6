// The log capture (log_capture.h) in a build against the platform's liblog on a Linux host
// (cmake/android-host.cmake), where liblog lets a process install a logger of its own. The
// first capture installs one that keeps each line liblog hands it (capture_store.h) and
// passes every line on to liblog's stderr logger, which liblog itself would have called.
// While a capture runs the process's minimum priority is VERBOSE, so that liblog hands over
// every line; the end of the capture puts back the minimum in force before it. Linked into
// one library or executable of a process only, which then holds the process's capture.
#include <android/log.h>

#include <mutex>

#include "log/capture_store.h"
#include "log/log_capture.h"

namespace {

std::mutex gMutex;  // orders installing the logger and setting the minimum priority
bool gInstalled = false;
int gPriorityBefore = ANDROID_LOG_DEFAULT;

void captureLogger(const struct __android_logger_data* data, const char* message) {
  kpxlog::store::keep(data->priority, data->tag, message);
  __android_log_stderr_logger(data, message);
}

}  // namespace

extern "C" void kpxlog_capture_begin(void) {
  std::lock_guard<std::mutex> lock(gMutex);
  if (!gInstalled) {
    __android_log_set_logger(captureLogger);
    gInstalled = true;
  }
  if (!kpxlog::store::begin())
    gPriorityBefore = __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
}

extern "C" void kpxlog_capture_end(void) {
  std::lock_guard<std::mutex> lock(gMutex);
  if (kpxlog::store::end()) __android_log_set_minimum_priority(gPriorityBefore);
}
