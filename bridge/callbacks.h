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

// Registers the static method methodName "(I)Z" of cls. A second call, or a method that
// cannot be found, leaves a Java exception pending (IllegalStateException,
// IllegalArgumentException).
KPX_EXPORT void configureSocketProtectionMethod(JNIEnv* env, jclass cls, const char* methodName);
// Registers the static method methodName "([BZ)V" of cls, as above.
KPX_EXPORT void configurePacketLogger(JNIEnv* env, jclass cls, const char* methodName);

// Asks the host to exclude socket fd from the VPN; true when the Java method answered true.
// False, without calling Java, when env is null or no protection method is usable.
KPX_EXPORT bool protect(JNIEnv* env, int fd);
KPX_EXPORT bool protect(int fd);

// Hands the host's packet logger a copy of length bytes from data.
KPX_EXPORT void logPacket(JNIEnv* env, unsigned char* data, unsigned int length);
KPX_EXPORT void logPacket(unsigned char* data, unsigned int length);

}  // namespace JNIUtils
