// The TUN packet loop: its entry points and the state of one run.
//
// One run at a time (run/run_slot.h): a Java thread calls startTunHandling and stays inside
// the loop until a stop request (stopTunHandling, from another thread) or repeated wait or
// read failures end it. A start while a run is live waits, up to RunSlot::START_WAIT_MS,
// for that run to end when its stop has been requested, and is refused at once otherwise
// with java/lang/IllegalStateException "TUN loop already running". Each run has its own
// environment, stop signal and hand-off, so nothing of an old run can touch a new one.
// Everything a run does happens on its thread; the stop request and the hooks are the only
// state that other threads write. Log lines go out with the tag "[NDK] TunPacketHandler".
#pragma once

#include <jni.h>

#include <atomic>
#include <cstdint>

#include "common/export.h"
#include "run/run_slot.h"

// The state of one run, on its thread's stack.
struct TunRun {
  JNIEnv* env = nullptr;  // of the thread that called startTunHandling; every exception goes here
  int tunFd = -1;
  RunStop stop;  // requested by stopTunHandling; its descriptor wakes the wait
};

// The slot of the TUN loop's runs.
extern RunSlot g_tunRuns;

// The three values of configureTunHandling, which nothing reads. Null until the first call.
struct TunConfig {
  std::atomic<int32_t> values[3];
};
extern std::atomic<TunConfig*> g_tunConfig;

// Runs the loop of run until its stop is seen or a failure ends it; the caller has made the
// run's stop descriptor and hand-off.
void handlePackets(TunRun& run);

// Makes the run's stop descriptor and opens the hand-off to the relay (the link of
// link/udp_link.h), which the run holds until it ends. False after logging "Couldn't create UDP
// local socket!", counting ERR_LOCAL_UDP_SOCKET and raising SocketException "UDP control socket
// creation has failed" through run.env; the same when the stop descriptor cannot be made.
bool createLocalUDPSocket(TunRun& run);

// JNI exports of com.kestrin.kpx.NativeTunPacketHandler.
extern "C" {
// Runs one whole run on the calling thread; returns when it has ended, with a
// SocketException pending when it failed, or an IllegalStateException when it was refused.
// The TUN descriptor stays open.
KPX_EXPORT void JNICALL Java_com_kestrin_kpx_NativeTunPacketHandler_startTunHandling(JNIEnv* env,
                                                                                     jobject thiz,
                                                                                     jint tunFd);
// Requests the stop of the live run and returns at once; the loop ends within a turn (the
// wait wakes at once). A stop while no run is live is forgotten.
KPX_EXPORT void JNICALL Java_com_kestrin_kpx_NativeTunPacketHandler_stopTunHandling(JNIEnv* env,
                                                                                    jobject thiz);
// Stores the three values; nothing else happens.
KPX_EXPORT void JNICALL Java_com_kestrin_kpx_NativeTunPacketHandler_configureTunHandling(
    JNIEnv* env, jobject thiz, jint a, jint b, jint c);
}
