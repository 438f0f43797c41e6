/* Hooks that native code loaded into the same process can install around the TUN loop.
 *
 * The record's layout is part of the library's native interface: three function pointers,
 * in this order. A null pointer is no hook. kpxRegisterHooks may be called at any time, also
 * while a run is under way; each pointer is read atomically where it is used, so a new
 * filter applies from the next packet on. A hook that was just replaced may still be called
 * once (a call under way, or a pointer read just before), so its code must stay loaded.
 * Usable from C and C++. */
#pragma once

#include <jni.h>

#include "common/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Called by startTunHandling before anything else, on its thread, with the arguments of
 * that call: the thread's JNI environment, the Java object or class, the TUN descriptor. */
typedef void (*KpxOnStartHook)(JNIEnv* env, jobject thiz, int tunFd);

/* Called by stopTunHandling on the stopping thread, after the stop request has been set,
 * with that thread's JNI environment and the number of seconds (1) within which the loop
 * will have ended. */
typedef void (*KpxOnStopHook)(JNIEnv* env, int timeoutSeconds);

/* Called on the loop's thread for every packet read, before it is validated, with the
 * loop's own buffer, the number of bytes read (1 to 65535) and the TUN descriptor. 0 drops
 * the packet silently; any other result lets the loop handle it. It runs on the per-packet
 * path: it must not block. */
typedef int (*KpxPacketFilterHook)(unsigned char* packet, int length, int tunFd);

typedef struct KpxHooks {
  KpxOnStartHook onStart;
  KpxOnStopHook onStop;
  KpxPacketFilterHook packetFilter;
} KpxHooks;

/* Copies the three pointers, replacing all of them; the caller's record is not kept. A null
 * record changes nothing. */
KPX_EXPORT void kpxRegisterHooks(const KpxHooks* hooks);

#ifdef __cplusplus
}
#endif
