// The Java natives of com.kestrin.kpx.NativePacketCapture.
#include <jni.h>

#include <cstdio>
#include <cstring>

#include "bridge/consts.h"
#include "bridge/jni_utils.h"
#include "capture/packet_capture.h"
#include "common/export.h"
#include "log/log.h"

namespace {

constexpr const char* TAG = "[NDK] PacketCapture";
constexpr const char* IO_EXCEPTION = "java/io/IOException";

void raise(JNIEnv* env, const char* className, const char* message) {
  __android_log_print(ANDROID_LOG_ERROR, TAG, "%s", message);
  jclass cls = findClass(env, className);
  if (cls == nullptr) return;
  JNIUtils::throwException(env, cls, message);
  env->DeleteGlobalRef(cls);
}

}  // namespace

extern "C" {

// Starts a capture into a duplicate of fd; see NativePacketCapture.startCapture.
KPX_EXPORT void JNICALL Java_com_kestrin_kpx_NativePacketCapture_startCapture(JNIEnv* env, jclass,
                                                                              jint fd,
                                                                              jlong byteBudget) {
  int error = 0;
  switch (startPacketCapture(fd, byteBudget, &error)) {
    case CaptureStart::kStarted:
      return;
    case CaptureStart::kRunning:
      raise(env, Consts::Java::ILLEGAL_STATE_EXCEPTION, "packet capture already running");
      return;
    case CaptureStart::kBadArgument:
      raise(env, Consts::Java::ILLEGAL_ARGUMENT_EXCEPTION,
            fd < 0 ? "packet capture: no descriptor"
                   : "packet capture: a budget below the 24 bytes of the file header");
      return;
    case CaptureStart::kFailed: {
      char message[128];
      std::snprintf(message, sizeof message, "packet capture cannot start: %s",
                    std::strerror(error));
      raise(env, IO_EXCEPTION, message);
      return;
    }
  }
}

// Ends the capture; see NativePacketCapture.stopCapture.
KPX_EXPORT jlong JNICALL Java_com_kestrin_kpx_NativePacketCapture_stopCapture(JNIEnv*, jclass) {
  return static_cast<jlong>(stopPacketCapture());
}

// Whether a capture takes packets; see NativePacketCapture.isCapturing.
KPX_EXPORT jboolean JNICALL Java_com_kestrin_kpx_NativePacketCapture_isCapturing(JNIEnv*, jclass) {
  return packetCaptureRunning() ? JNI_TRUE : JNI_FALSE;
}
}
