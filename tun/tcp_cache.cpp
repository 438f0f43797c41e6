#include "tun/tcp_cache.h"

#include "log/log.h"
#include "log/rate_limit.h"
#include "tun/tcp_connection_rules.h"

static_assert(sizeof(TcpCacheEntry) == 8 && alignof(TcpCacheEntry) == 8,
              "an entry is one aligned 8-byte word");
static_assert(__atomic_always_lock_free(sizeof(TcpCacheEntry), nullptr),
              "an entry must be stored and loaded without a lock");
static_assert(TCP_CACHE_SIZE == TCP_PORTS, "an entry per proxy-side port");

namespace {
constexpr const char* TAG = "[NDK] TcpSocketCache";
}

TcpCacheEntry g_tcpCache[TCP_CACHE_SIZE];

namespace {
uint16_t g_originalPorts[TCP_CACHE_SIZE];  // accessed through __atomic builtins only
}

void publishConnection(unsigned short proxyPort, unsigned short appPort, unsigned int dstIP,
                       unsigned short dstPort) {
  __atomic_store_n(&g_originalPorts[proxyPort], appPort, __ATOMIC_RELAXED);
  TcpCacheEntry entry{1, dstPort, dstIP};
  __atomic_store(&g_tcpCache[proxyPort], &entry, __ATOMIC_RELEASE);
}

unsigned short loadOriginalPort(unsigned short proxyPort) {
  return __atomic_load_n(&g_originalPorts[proxyPort], __ATOMIC_ACQUIRE);
}

void setCacheEntry(unsigned short localPortKey, unsigned int dstIP, unsigned short dstPort) {
  publishConnection(localPortKey, localPortKey, dstIP, dstPort);
}

TcpCacheEntry loadCacheEntry(unsigned short localPortKey) {
  TcpCacheEntry entry;
  __atomic_load(&g_tcpCache[localPortKey], &entry, __ATOMIC_ACQUIRE);
  return entry;
}

// Every proxy's answer to a port without an entry reaches this line, and so does every
// lookup of the proxy for a connection that did not pass the tunnel: one limiter for all.
void logUnknownCacheEntry(int localPortKey) {
  KPX_LOG_LIMITED(ANDROID_LOG_ERROR, TAG,
                  "UNKNOWN TcpCacheEntry queried in getCacheEntry for localPortKey=%d!!!",
                  localPortKey);
}

int getCacheEntry(unsigned short localPortKey, TcpCacheEntry* entry) {
  const TcpCacheEntry found = loadCacheEntry(localPortKey);
  if (found.valid == 0) {
    logUnknownCacheEntry(localPortKey);
    return 0;
  }
  *entry = found;
  return 1;
}
