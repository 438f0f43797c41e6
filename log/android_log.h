// The Android log call for builds outside Android: same name, same priorities, same
// meaning. Lines go to stderr in logcat's brief form ("D/[NDK] JNIUtils: text"); tests
// can capture them (log_capture.h).
#pragma once

#include "common/export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum android_LogPriority {
  ANDROID_LOG_UNKNOWN = 0,
  ANDROID_LOG_DEFAULT,
  ANDROID_LOG_VERBOSE,
  ANDROID_LOG_DEBUG,
  ANDROID_LOG_INFO,
  ANDROID_LOG_WARN,
  ANDROID_LOG_ERROR,
  ANDROID_LOG_FATAL,
  ANDROID_LOG_SILENT,
} android_LogPriority;

// Formats one line and writes it with a single write(2), so lines of concurrent threads
// never interleave. Lines below the priority named by KPX_LOG_LEVEL (V, D, I, W, E, F, S
// or 2..8; default D) are not printed. Returns the number of bytes of the message.
KPX_EXPORT __attribute__((format(printf, 3, 4))) int __android_log_print(int prio, const char* tag,
                                                                         const char* fmt, ...);

#ifdef __cplusplus
}
#endif
