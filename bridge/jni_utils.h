// The library's toolkit for reaching the Java VM: the VM kept at load, a JNIEnv for any
// thread, global class references, and Java exceptions. Log lines go out with the tag
// "[NDK] JNIUtils".
//
// A JNIEnv belongs to one thread: an operation that takes one runs on that thread. The
// operations that take none obtain one with getEnv (attaching a native thread for the
// length of the call) and release it before they return.
#pragma once

#include <jni.h>

#include "common/export.h"

// The VM that loaded the library; written by JNI_OnLoad and JNI_OnUnload only.
extern "C" KPX_EXPORT JavaVM* gJavaVM;

// The calling thread's environment, attaching the thread to gJavaVM when it is not
// attached. When attached is not null it tells whether this call attached the thread; the
// caller then owes one releaseEnv(*attached) once it is done. Null when no environment can
// be had.
KPX_EXPORT JNIEnv* getEnv(bool* attached);
// Detaches the calling thread when attached is true; does nothing otherwise.
KPX_EXPORT void releaseEnv(bool attached);
// A new global reference to obj; the local reference obj is deleted. Null for null.
KPX_EXPORT jobject globalify(JNIEnv* env, jobject obj);
// A global reference to the class called name (slash-separated), or null with the VM's
// error left pending.
KPX_EXPORT jclass findClass(JNIEnv* env, const char* name);

namespace JNIUtils {

// java/lang/RuntimeException and java/net/SocketException, looked up by JNI_OnLoad.
extern KPX_EXPORT jclass RuntimeException;
extern KPX_EXPORT jclass SocketException;

// Raises a Java exception of class cls with message on the thread that owns env; it is
// pending when the running native method returns to Java.
KPX_EXPORT void throwException(JNIEnv* env, jclass cls, const char* message);
// The same on the calling thread, with an environment from getEnv.
KPX_EXPORT void throwException(jclass cls, const char* message);

}  // namespace JNIUtils
