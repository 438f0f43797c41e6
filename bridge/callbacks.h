// The two Java callbacks that the host registers: socket protection ("(I)Z") and packet
// logging ("([BZ)V"). Each is configured once, before native code uses it; afterwards its
// slots are only read. Log lines go out with the tag "[NDK] JNIUtils".
#pragma once

#include <jni.h>

#include "common/export.h"

extern "C" {
extern KPX_EXPORT jclass g_protectSocketClass;
extern KPX_EXPORT jmethodID g_protectSocketMethodID;
extern KPX_EXPORT jclass g_logPacketClass;
extern KPX_EXPORT jmethodID g_logPacketMethodID;
}

namespace JNIUtils {

// Registers the static method methodName "(I)Z" of cls, on the calling Java thread; cls
// stays owned by the caller. Only the first call per process can succeed: any later one
// leaves IllegalStateException pending. A method that is not found as a static method
// with exactly that signature leaves IllegalArgumentException pending and refuses the
// callback for good. A null cls or methodName leaves IllegalArgumentException pending and
// the callback unconfigured. Reached from Java through NorvaneInitializer only.
void configureSocketProtectionMethod(JNIEnv* env, jclass cls, const char* methodName);
// Registers the static method methodName "([BZ)V" of cls, as above.
void configurePacketLogger(JNIEnv* env, jclass cls, const char* methodName);

// Asks the host to exclude socket fd from the VPN; true when the Java method answered true.
// False, without calling Java, when env is null or no protection method is usable. A
// protection method that throws has refused: its exception is cleared, so the calling
// thread may go on using its environment. The overload without an environment runs on any
// thread, attaching it for the length of the call.
KPX_EXPORT bool protect(JNIEnv* env, int fd);
KPX_EXPORT bool protect(int fd);

// Hands the host's packet logger a copy of length bytes from data (the caller keeps the
// buffer) and false as its boolean. One Java array per call, its local reference deleted
// before the return. Without a usable logger nothing is called; the first such call in the
// process logs a notice. An exception thrown by the logger stays pending for the caller.
KPX_EXPORT void logPacket(JNIEnv* env, unsigned char* data, unsigned int length);
KPX_EXPORT void logPacket(unsigned char* data, unsigned int length);

}  // namespace JNIUtils
