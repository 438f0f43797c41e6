#include "tun/failure_budget.h"

#include <cstring>

#include "bridge/consts.h"
#include "bridge/jni_utils.h"
#include "errors/error_storage.h"
#include "log/log.h"
#include "tun/tun_handler.h"
#include "tun/tun_log.h"

namespace {

bool failureEndsLoop(const TunRun& run, const char* call, int error, ErrorStorage::ErrorType type,
                     const char* exceptionMessage) {
  // Error 0: the call returned without an errno, as a read that gives no byte. One that
  // comes while a stop is requested (a host may wake the loop with an empty packet) ends
  // the run quietly.
  const bool stopping = run.stop.requested();
  if (error == 0 && stopping) return true;
  __android_log_print(ANDROID_LOG_ERROR, TUN_TAG, "%s has failed: %s", call,
                      error == 0 ? "nothing read" : std::strerror(error));
  if (stopping) return true;
  if (ErrorStorage::incrementCounter(type, error) <= FAILURE_LIMIT) return false;
  JNIUtils::throwException(run.env, JNIUtils::SocketException, exceptionMessage);
  return true;
}

}  // namespace

bool waitFailureEndsLoop(const TunRun& run, int error) {
  return failureEndsLoop(run, "select", error, ErrorStorage::ERR_TUN_SELECT,
                         Consts::Exception::TUN_SELECT_ERROR);
}

bool readFailureEndsLoop(const TunRun& run, int error) {
  return failureEndsLoop(run, "read", error, ErrorStorage::ERR_TUN_READ,
                         Consts::Exception::TUN_READ_ERROR);
}
