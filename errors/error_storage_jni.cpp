// ErrorStorage.updateNativeCounters(int[]): hands the Java side every count gathered since
// its previous pull.
#include <jni.h>

#include <cstdio>

#include "common/export.h"
#include "errors/error_storage.h"

extern "C" KPX_EXPORT void JNICALL
Java_com_kestrin_kpx_ErrorStorage_updateNativeCounters(JNIEnv* env, jobject, jintArray counters) {
  if (counters == nullptr) return;
  const int n = ErrorStorage::getNumOfCounters();
  // A short array is refused before the matrix is touched, so its counts stay for the
  // next pull instead of being zeroed and lost.
  const jsize length = env->GetArrayLength(counters);
  if (length < n) {
    jclass cls = env->FindClass("java/lang/ArrayIndexOutOfBoundsException");
    if (cls != nullptr) {
      char message[96];
      std::snprintf(message, sizeof message, "counters array has %d elements, %d needed",
                    static_cast<int>(length), n);
      env->ThrowNew(cls, message);
      env->DeleteLocalRef(cls);
    }
    return;
  }
  unsigned int buffer[ErrorStorage::kCounters];
  ErrorStorage::getAndResetCounters(buffer);
  env->SetIntArrayRegion(counters, 0, n, reinterpret_cast<const jint*>(buffer));
}
