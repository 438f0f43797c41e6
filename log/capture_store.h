// The lines of the log capture (log_capture.h), kept in memory for the process: the store
// behind both log layers' capture, ours (android_log.cpp) and the one over the platform's
// liblog (liblog_capture.cpp). capture_store.cpp also defines the capture's readers for
// both (kpxlog_capture_count, _dropped, _get). Thread-safe; not for the per-packet path.
#pragma once

#include <stddef.h>

namespace kpxlog::store {

// Starts keeping lines, discarding those of an earlier capture. Returns whether a capture
// was already running.
bool begin();
// Stops keeping lines. Returns whether a capture was running.
bool end();
// Keeps one line while a capture runs, up to 16384 lines; later lines are counted
// as dropped.
void keep(int prio, const char* tag, const char* text);
size_t count();
size_t dropped();
// Copies line i as kpxlog_capture_get does.
int get(size_t i, char* tag, size_t tag_size, char* text, size_t text_size);

}  // namespace kpxlog::store
