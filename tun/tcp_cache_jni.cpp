// NativeTcpSocketCache.getCacheEntry(int): where the proxy's accepted connection was meant
// to go, packed as (address << 32) | port, or 0 when there is nothing to tell.
#include <jni.h>

#include <cstdint>

#include "common/export.h"
#include "log/log.h"
#include "tun/tcp_cache.h"

extern "C" KPX_EXPORT jlong JNICALL
Java_com_kestrin_kpx_NativeTcpSocketCache_getCacheEntry(JNIEnv*, jobject, jint localPortKey) {
  if (static_cast<uint32_t>(localPortKey) >= TCP_CACHE_SIZE) {
    __android_log_print(ANDROID_LOG_ERROR, "[NDK] TcpSocketCache",
                        "ILLEGAL TcpCacheEntry key=%d!!!", static_cast<int>(localPortKey));
    return 0;
  }
  const TcpCacheEntry entry = loadCacheEntry(static_cast<unsigned short>(localPortKey));
  if (entry.valid == 0) {
    logUnknownCacheEntry(localPortKey);
    return 0;
  }
  return static_cast<jlong>((static_cast<uint64_t>(entry.dstIP) << 32) | entry.dstPort);
}

// NativeTcpSocketCache.getOriginalPort(int): the source port that the application used for
// the connection that the proxy sees come from proxyPort, or 0 when no connection has.
extern "C" KPX_EXPORT jint JNICALL
Java_com_kestrin_kpx_NativeTcpSocketCache_getOriginalPort(JNIEnv*, jobject, jint proxyPort) {
  if (static_cast<uint32_t>(proxyPort) >= TCP_CACHE_SIZE) {
    __android_log_print(ANDROID_LOG_ERROR, "[NDK] TcpSocketCache",
                        "ILLEGAL TcpCacheEntry key=%d!!!", static_cast<int>(proxyPort));
    return 0;
  }
  const unsigned short port = static_cast<unsigned short>(proxyPort);
  if (loadCacheEntry(port).valid == 0) return 0;
  const unsigned short original = loadOriginalPort(port);
  // An entry written straight into g_tcpCache by other native code has no original port
  // beside it: it is that of a connection that kept its own.
  return original != 0 ? original : port;
}
