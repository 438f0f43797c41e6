#include "bridge/jni_utils.h"

#include "bridge/callbacks.h"
#include "bridge/consts.h"
#include "log/log.h"

namespace {
constexpr const char* TAG = "[NDK] JNIUtils";
}

JavaVM* gJavaVM = nullptr;

namespace JNIUtils {
jclass RuntimeException = nullptr;
jclass SocketException = nullptr;
}  // namespace JNIUtils

JNIEnv* getEnv(bool* attached) {
  if (attached != nullptr) *attached = false;
  if (gJavaVM == nullptr) return nullptr;
  JNIEnv* env = nullptr;
  jint answer = gJavaVM->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_4);
  if (answer == JNI_EDETACHED) {
#ifdef __ANDROID__
    answer = gJavaVM->AttachCurrentThread(&env, nullptr);
#else
    answer = gJavaVM->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr);
#endif
    if (attached != nullptr) *attached = true;
  }
  return answer == JNI_OK ? env : nullptr;
}

void releaseEnv(bool attached) {
  if (attached && gJavaVM != nullptr) gJavaVM->DetachCurrentThread();
}

jobject globalify(JNIEnv* env, jobject obj) {
  if (obj == nullptr) return nullptr;
  jobject global = env->NewGlobalRef(obj);
  env->DeleteLocalRef(obj);
  return global;
}

jclass findClass(JNIEnv* env, const char* name) {
  jclass cls = static_cast<jclass>(globalify(env, env->FindClass(name)));
  if (cls == nullptr)
    __android_log_print(ANDROID_LOG_DEBUG, TAG, "Failed to find class '%s'", name);
  return cls;
}

extern "C" JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void*) {
  __android_log_print(ANDROID_LOG_DEBUG, TAG, "JNI_OnLoad called");
  gJavaVM = vm;
  JNIEnv* env = getEnv(nullptr);
  if (env == nullptr) {
    __android_log_print(ANDROID_LOG_ERROR, TAG,
                        "Failed to get the java environment using getEnv()");
    return JNI_ERR;
  }
  JNIUtils::RuntimeException = findClass(env, Consts::Java::RUNTIME_EXCEPTION_CLASS);
  if (JNIUtils::RuntimeException == nullptr) return JNI_ERR;
  JNIUtils::SocketException = findClass(env, Consts::Java::SOCKET_EXCEPTION_CLASS);
  if (JNIUtils::SocketException == nullptr) return JNI_ERR;
  return JNI_VERSION_1_4;
}

extern "C" JNIEXPORT void JNICALL JNI_OnUnload(JavaVM* vm, void*) {
  gJavaVM = vm;
  JNIEnv* env = getEnv(nullptr);
  if (env == nullptr) return;
  env->DeleteGlobalRef(JNIUtils::RuntimeException);
  env->DeleteGlobalRef(JNIUtils::SocketException);
  if (g_logPacketClass != nullptr) env->DeleteGlobalRef(g_logPacketClass);
  if (g_protectSocketClass != nullptr) env->DeleteGlobalRef(g_protectSocketClass);
}

namespace JNIUtils {

void throwException(JNIEnv* env, jclass cls, const char* message) {
  if (env == nullptr) {
    __android_log_print(ANDROID_LOG_ERROR, TAG, "throwException - Called with null env!");
    return;
  }
  __android_log_print(ANDROID_LOG_ERROR, TAG, "Throwing Native Exception!");
  env->ThrowNew(cls, message);
}

void throwException(jclass cls, const char* message) {
  bool attached = false;
  JNIEnv* env = getEnv(&attached);
  if (env == nullptr) {
    __android_log_print(ANDROID_LOG_ERROR, TAG, "throwException - Called with null env!");
    return;
  }
  throwException(env, cls, message);
  releaseEnv(attached);
}

}  // namespace JNIUtils
