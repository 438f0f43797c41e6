// The Java natives of com.kestrin.kpx.NativeTunPacketHandler and the loop's global state.
#include <jni.h>

#include "tun/hooks.h"
#include "tun/tun_handler.h"

JNIEnv* g_tunEnv = nullptr;
std::atomic<bool> g_tunStopRequested{false};
int g_localUdpSocket = -1;
std::atomic<TunConfig*> g_tunConfig{nullptr};

namespace {
constexpr int STOP_WITHIN_SECONDS = 1;
TunConfig s_tunConfig;
}  // namespace

void Java_com_kestrin_kpx_NativeTunPacketHandler_startTunHandling(JNIEnv* env, jobject thiz,
                                                                  jint tunFd) {
  // From here on a stop request ends this run, even one made during onStart or the set-up.
  g_tunStopRequested.store(false, std::memory_order_release);
  if (const KpxOnStartHook onStart = g_hooks.onStart.load(std::memory_order_acquire))
    onStart(env, thiz, tunFd);
  g_tunEnv = env;
  g_localUdpSocket = createLocalUDPSocket();
  if (g_localUdpSocket < 0) return;
  handlePackets(tunFd);
  closeLocalUDPSocket();
}

void Java_com_kestrin_kpx_NativeTunPacketHandler_stopTunHandling(JNIEnv* env, jobject) {
  g_tunStopRequested.store(true, std::memory_order_release);
  if (const KpxOnStopHook onStop = g_hooks.onStop.load(std::memory_order_acquire))
    onStop(env, STOP_WITHIN_SECONDS);
}

void Java_com_kestrin_kpx_NativeTunPacketHandler_configureTunHandling(JNIEnv*, jobject, jint a,
                                                                      jint b, jint c) {
  // The record lives in static storage: published once, never freed, nothing to allocate.
  TunConfig* config = &s_tunConfig;
  TunConfig* expected = nullptr;
  g_tunConfig.compare_exchange_strong(expected, config, std::memory_order_acq_rel);
  config->values[0].store(a, std::memory_order_relaxed);
  config->values[1].store(b, std::memory_order_relaxed);
  config->values[2].store(c, std::memory_order_relaxed);
}
