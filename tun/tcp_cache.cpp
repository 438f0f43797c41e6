#include "tun/tcp_cache.h"

#include "log/log.h"

static_assert(sizeof(TcpCacheEntry) == 8 && alignof(TcpCacheEntry) == 8,
              "an entry is one aligned 8-byte word");
static_assert(__atomic_always_lock_free(sizeof(TcpCacheEntry), nullptr),
              "an entry must be stored and loaded without a lock");

namespace {
constexpr const char* TAG = "[NDK] TcpSocketCache";
}

TcpCacheEntry g_tcpCache[TCP_CACHE_SIZE];

void setCacheEntry(unsigned short localPortKey, unsigned int dstIP, unsigned short dstPort) {
  TcpCacheEntry entry{1, dstPort, dstIP};
  __atomic_store(&g_tcpCache[localPortKey], &entry, __ATOMIC_RELEASE);
}

TcpCacheEntry loadCacheEntry(unsigned short localPortKey) {
  TcpCacheEntry entry;
  __atomic_load(&g_tcpCache[localPortKey], &entry, __ATOMIC_ACQUIRE);
  return entry;
}

void logUnknownCacheEntry(int localPortKey) {
  __android_log_print(ANDROID_LOG_ERROR, TAG,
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
