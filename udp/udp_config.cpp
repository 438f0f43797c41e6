#include "udp/udp_config.h"

#include <sys/resource.h>

#include <atomic>

#include "log/log.h"
#include "udp/relay_tag.h"

namespace {

std::atomic<int> g_maxFlows{DEFAULT_MAX_FLOWS};
std::atomic<int> g_idleTimeoutSeconds{DEFAULT_IDLE_TIMEOUT_SECONDS};

int bounded(int value, int fallback, int most) {
  if (value <= 0) return fallback;
  return value > most ? most : value;
}

// The most flows that the descriptor limit leaves room for.
int descriptorShare() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return MAX_MAX_FLOWS;
  const rlim_t share = limit.rlim_cur / FLOW_DESCRIPTOR_SHARE;
  if (share < 1) return 1;
  return share > static_cast<rlim_t>(MAX_MAX_FLOWS) ? MAX_MAX_FLOWS : static_cast<int>(share);
}

}  // namespace

void configureRelay(int maxFlows, int idleTimeoutSeconds) {
  g_maxFlows.store(bounded(maxFlows, DEFAULT_MAX_FLOWS, MAX_MAX_FLOWS));
  g_idleTimeoutSeconds.store(
      bounded(idleTimeoutSeconds, DEFAULT_IDLE_TIMEOUT_SECONDS, MAX_IDLE_TIMEOUT_SECONDS));
  const RelayLimits limits = currentRelayLimits();
  __android_log_print(ANDROID_LOG_DEBUG, RELAY_TAG,
                      "Relay configured: at most %d flows (%d asked), idle timeout %d s, DNS "
                      "and echo %d s",
                      limits.maxFlows, g_maxFlows.load(),
                      static_cast<int>(limits.idleTimeoutMs / 1000),
                      static_cast<int>(limits.shortIdleTimeoutMs / 1000));
}

RelayLimits currentRelayLimits() {
  const int share = descriptorShare();
  const int asked = g_maxFlows.load();
  const int64_t idleMs = int64_t{g_idleTimeoutSeconds.load()} * 1000;
  const int64_t shortMs = int64_t{SHORT_IDLE_TIMEOUT_SECONDS} * 1000;
  return {asked < share ? asked : share, idleMs, shortMs < idleMs ? shortMs : idleMs};
}

extern "C" JNIEXPORT void JNICALL Java_com_kestrin_kpx_NativeUdpHookHandler_configureRelay(
    JNIEnv*, jclass, jint maxFlows, jint idleTimeoutSeconds) {
  configureRelay(maxFlows, idleTimeoutSeconds);
}
