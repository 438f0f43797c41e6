// The TUN packet loop: its process-wide state and its entry points.
//
// One run at a time: a Java thread calls startTunHandling and stays inside the loop until a
// stop request (stopTunHandling, from another thread) or repeated wait or read failures end
// it. Everything the loop does happens on that thread; the stop request and the hooks are
// the only state that other threads write. Log lines go out with the tag
// "[NDK] TunPacketHandler".
#pragma once

#include <jni.h>

#include <atomic>
#include <cstdint>

#include "common/export.h"

// Environment of the thread that called startTunHandling last; the loop raises its Java
// exceptions through it, on that thread. Set at every start, never cleared.
extern JNIEnv* g_tunEnv;

// Set by stopTunHandling; cleared when startTunHandling is entered (a stop requested
// earlier is forgotten), so that a stop during onStart or the set-up ends the run. It stays
// set after a run.
extern std::atomic<bool> g_tunStopRequested;

// The current run's local UDP socket (createLocalUDPSocket); -1 while there is none.
extern int g_localUdpSocket;

// The three values of configureTunHandling, which nothing reads. Null until the first call.
struct TunConfig {
  std::atomic<int32_t> values[3];
};
extern std::atomic<TunConfig*> g_tunConfig;

// Runs the loop on tunFd until a stop request is seen or a failure ends it; the caller has
// cleared the stop request and made g_localUdpSocket, where UDP packets go.
void handlePackets(int tunFd);

// A UDP socket connected to TUN_LOCAL_ADDRESS:UDP_CTRL_PORT (the relay's control socket),
// its own port published in g_tunLocalUdpPort. -1 after logging, counting and raising a
// SocketException through g_tunEnv.
int createLocalUDPSocket();

// Withdraws the published port, closes g_localUdpSocket and sets it to -1.
void closeLocalUDPSocket();

// JNI exports of com.kestrin.kpx.NativeTunPacketHandler.
extern "C" {
// Runs one whole run on the calling thread; returns when it has ended, with a
// SocketException pending when it failed. The TUN descriptor stays open.
KPX_EXPORT void JNICALL Java_com_kestrin_kpx_NativeTunPacketHandler_startTunHandling(JNIEnv* env,
                                                                                     jobject thiz,
                                                                                     jint tunFd);
// Requests the stop and returns at once; the loop ends within about a second.
KPX_EXPORT void JNICALL Java_com_kestrin_kpx_NativeTunPacketHandler_stopTunHandling(JNIEnv* env,
                                                                                    jobject thiz);
// Stores the three values; nothing else happens.
KPX_EXPORT void JNICALL Java_com_kestrin_kpx_NativeTunPacketHandler_configureTunHandling(
    JNIEnv* env, jobject thiz, jint a, jint b, jint c);
}
