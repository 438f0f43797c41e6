#include "run/run_slot.h"

#include <jni.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

#include "bridge/consts.h"
#include "bridge/jni_utils.h"
#include "log/log.h"

RunStop::~RunStop() {
  close();
}

bool RunStop::open() {
  m_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return m_fd >= 0;
}

void RunStop::request() {
  m_requested.store(true, std::memory_order_release);
  if (m_fd < 0) return;
  const uint64_t one = 1;
  // A full counter (never reached: one write per stop request) still leaves it readable.
  ssize_t ignored = ::write(m_fd, &one, sizeof one);
  (void)ignored;
}

void RunStop::close() {
  if (m_fd < 0) return;
  ::close(m_fd);
  m_fd = -1;
}

bool RunSlot::claim(RunStop* run, int waitMs) {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (m_live != nullptr && m_live->requested()) {
    m_ended.wait_for(lock, std::chrono::milliseconds(waitMs), [this] { return m_live == nullptr; });
  }
  if (m_live != nullptr) return false;
  m_live = run;
  return true;
}

bool RunSlot::openStop(RunStop* run) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!run->open()) return false;
  // A stop that came before the descriptor existed set the flag only.
  if (run->requested()) run->request();
  return true;
}

void RunSlot::release(RunStop* run) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    run->close();
    if (m_live == run) m_live = nullptr;
  }
  m_ended.notify_all();
}

bool RunSlot::requestStop() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_live == nullptr) return false;
  m_live->request();
  return true;
}

bool RunSlot::live() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_live != nullptr;
}

void refuseStart(JNIEnv* env, const char* tag, const char* message) {
  __android_log_print(ANDROID_LOG_ERROR, tag, "%s", message);
  if (env == nullptr) return;
  jclass cls = findClass(env, Consts::Java::ILLEGAL_STATE_EXCEPTION);
  if (cls == nullptr) return;
  JNIUtils::throwException(env, cls, message);
  env->DeleteGlobalRef(cls);
}
