#include "bridge/callbacks.h"

#include <atomic>

#include "bridge/consts.h"
#include "bridge/jni_utils.h"
#include "log/log.h"

namespace {
constexpr const char* TAG = "[NDK] JNIUtils";
}

extern "C" {
jclass g_protectSocketClass = nullptr;
jmethodID g_protectSocketMethodID = nullptr;
jclass g_logPacketClass = nullptr;
jmethodID g_logPacketMethodID = nullptr;
}

namespace {

// Set once the missing-logger notice has been written; logPacket may run on any thread.
std::atomic<bool> g_packetLoggerNoticeShown{false};

// The boolean handed to the packet logger with every packet: the callers give no more
// than the bytes, so it is always false.
constexpr jboolean PACKET_LOGGER_FLAG = JNI_FALSE;

struct CallbackSlots {
  jclass& cls;
  jmethodID& method;
  const char* signature;
  const char* label;  // names the configuration in the not-found line
};

// Raises the exception class named by className with message, then drops the global
// reference that findClass made for it.
void raise(JNIEnv* env, const char* className, const char* message, bool withEnv) {
  jclass cls = findClass(env, className);
  if (cls == nullptr) return;
  if (withEnv) {
    JNIUtils::throwException(env, cls, message);
  } else {
    JNIUtils::throwException(cls, message);
  }
  env->DeleteGlobalRef(cls);
}

void configure(JNIEnv* env, jclass cls, const char* methodName, const CallbackSlots& slots) {
  if (slots.cls != nullptr) {
    __android_log_print(ANDROID_LOG_ERROR, TAG, "Oops: method '%s(%s)' has already been configured",
                        methodName != nullptr ? methodName : "(null)", slots.signature);
    raise(env, Consts::Java::ILLEGAL_STATE_EXCEPTION, "Static method already configured", true);
    return;
  }
  // Without a class or a name nothing can be looked up; the slots stay free for a
  // proper configuration.
  if (cls == nullptr || methodName == nullptr) {
    __android_log_print(ANDROID_LOG_ERROR, TAG, "%s: Can't find static method '%s(%s)' in class",
                        slots.label, methodName != nullptr ? methodName : "(null)",
                        slots.signature);
    raise(env, Consts::Java::ILLEGAL_ARGUMENT_EXCEPTION, "Can't find static method", true);
    return;
  }
  slots.cls = static_cast<jclass>(env->NewGlobalRef(cls));
  if (slots.cls == nullptr) return;  // OutOfMemoryError is pending
  jmethodID method = env->GetStaticMethodID(slots.cls, methodName, slots.signature);
  if (method != nullptr) {
    slots.method = method;
    return;
  }
  __android_log_print(ANDROID_LOG_ERROR, TAG, "%s: Can't find static method '%s(%s)' in class",
                      slots.label, methodName, slots.signature);
  // The failed lookup left NoSuchMethodError pending; no class lookup or throw may follow
  // while it is, and the caller is to see IllegalArgumentException.
  env->ExceptionClear();
  raise(env, Consts::Java::ILLEGAL_ARGUMENT_EXCEPTION, "Can't find static method", false);
}

bool loggerUsable() {
  return g_logPacketClass != nullptr && g_logPacketMethodID != nullptr;
}

}  // namespace

namespace JNIUtils {

void configureSocketProtectionMethod(JNIEnv* env, jclass cls, const char* methodName) {
  configure(
      env, cls, methodName,
      {g_protectSocketClass, g_protectSocketMethodID,
       Consts::Java::SOCKET_PROTECTION_METHOD_SIGNATURE, "configureFileDescriptorProtectMethod"});
}

void configurePacketLogger(JNIEnv* env, jclass cls, const char* methodName) {
  configure(env, cls, methodName,
            {g_logPacketClass, g_logPacketMethodID, Consts::Java::PACKET_LOGGING_METHOD_SIGNATURE,
             "configurePacketLogger"});
}

bool protect(JNIEnv* env, int fd) {
  if (env == nullptr) return false;
  if (g_protectSocketClass == nullptr || g_protectSocketMethodID == nullptr) return false;
  const jboolean answer = env->CallStaticBooleanMethod(
      g_protectSocketClass, g_protectSocketMethodID, static_cast<jint>(fd));
  // A protection method that threw has not protected the socket. Its exception is
  // cleared: the calling loop goes on using this thread's environment, which JNI forbids
  // while an exception is pending.
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    return false;
  }
  return answer != JNI_FALSE;
}

bool protect(int fd) {
  bool attached = false;
  JNIEnv* env = getEnv(&attached);
  if (env == nullptr) return false;
  const bool answer = protect(env, fd);
  releaseEnv(attached);
  return answer;
}

void logPacket(JNIEnv* env, unsigned char* data, unsigned int length) {
  if (env == nullptr) {
    __android_log_print(ANDROID_LOG_ERROR, TAG, "logPacket - Called with null env!");
    return;
  }
  if (!loggerUsable()) {
    if (!g_packetLoggerNoticeShown.exchange(true))
      __android_log_print(ANDROID_LOG_INFO, TAG, "logPacket - no packet logger configured");
    return;
  }
  const jsize size = static_cast<jsize>(length);
  jbyteArray array = env->NewByteArray(size);
  if (array == nullptr) return;
  env->SetByteArrayRegion(array, 0, size, reinterpret_cast<const jbyte*>(data));
  env->CallStaticVoidMethod(g_logPacketClass, g_logPacketMethodID, array, PACKET_LOGGER_FLAG);
  env->DeleteLocalRef(array);
}

void logPacket(unsigned char* data, unsigned int length) {
  bool attached = false;
  JNIEnv* env = getEnv(&attached);
  if (env == nullptr) {
    __android_log_print(ANDROID_LOG_ERROR, TAG, "logPacket - Called with null env!");
    return;
  }
  logPacket(env, data, length);
  releaseEnv(attached);
}

}  // namespace JNIUtils
