// NorvaneInitializer's natives: the host registers its socket-protection method and its
// packet logger by class and name.
#include <jni.h>

#include "bridge/callbacks.h"

namespace {

using Configure = void (*)(JNIEnv*, jclass, const char*);

void configureByName(JNIEnv* env, jclass cls, jstring methodName, Configure configure) {
  if (methodName == nullptr) {
    configure(env, cls, nullptr);
    return;
  }
  const char* name = env->GetStringUTFChars(methodName, nullptr);
  if (name == nullptr) return;  // OutOfMemoryError is pending
  configure(env, cls, name);
  env->ReleaseStringUTFChars(methodName, name);
}

}  // namespace

extern "C" JNIEXPORT void JNICALL
Java_com_kestrin_kpx_NorvaneInitializer_nativeConfigureSocketProtectionMethod(JNIEnv* env, jobject,
                                                                              jclass cls,
                                                                              jstring methodName) {
  configureByName(env, cls, methodName, JNIUtils::configureSocketProtectionMethod);
}

extern "C" JNIEXPORT void JNICALL
Java_com_kestrin_kpx_NorvaneInitializer_nativeConfigurePacketLogger(JNIEnv* env, jobject,
                                                                    jclass cls,
                                                                    jstring methodName) {
  configureByName(env, cls, methodName, JNIUtils::configurePacketLogger);
}
