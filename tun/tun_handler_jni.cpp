// The Java natives of com.kestrin.kpx.NativeTunPacketHandler: the lifecycle of a run, with
// its set-up (createLocalUDPSocket, which keeps its old name but opens no socket: it makes
// the run's stop descriptor and opens the link to the relay).
#include <jni.h>

#include <cerrno>

#include "bridge/consts.h"
#include "bridge/jni_utils.h"
#include "errors/error_storage.h"
#include "link/udp_link.h"
#include "log/log.h"
#include "tun/hooks.h"
#include "tun/tun_handler.h"
#include "tun/tun_log.h"

RunSlot g_tunRuns;
std::atomic<TunConfig*> g_tunConfig{nullptr};

namespace {
constexpr int STOP_WITHIN_SECONDS = 1;
constexpr const char* ALREADY_RUNNING = "TUN loop already running";
TunConfig s_tunConfig;
}  // namespace

bool createLocalUDPSocket(TunRun& run) {
  if (g_tunRuns.openStop(&run.stop) && udpLinkOpen()) return true;
  const int error = errno;
  __android_log_print(ANDROID_LOG_ERROR, TUN_TAG, "Couldn't create UDP local socket!");
  ErrorStorage::incrementCounter(ErrorStorage::ERR_LOCAL_UDP_SOCKET, error);
  JNIUtils::throwException(run.env, JNIUtils::SocketException,
                           Consts::Exception::UDP_CTRL_SOCKET_ERROR);
  return false;
}

void Java_com_kestrin_kpx_NativeTunPacketHandler_startTunHandling(JNIEnv* env, jobject thiz,
                                                                  jint tunFd) {
  TunRun run;
  run.env = env;
  run.tunFd = tunFd;
  // From here on a stop request ends this run, even one made during onStart or the set-up.
  if (!g_tunRuns.claim(&run.stop)) {
    refuseStart(env, TUN_TAG, ALREADY_RUNNING);
    return;
  }
  if (const KpxOnStartHook onStart = g_hooks.onStart.load(std::memory_order_acquire))
    onStart(env, thiz, tunFd);
  if (createLocalUDPSocket(run)) {
    handlePackets(run);
    udpLinkClose();
  }
  g_tunRuns.release(&run.stop);
}

void Java_com_kestrin_kpx_NativeTunPacketHandler_stopTunHandling(JNIEnv* env, jobject) {
  g_tunRuns.requestStop();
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
