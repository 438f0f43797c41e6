// NativeTcpSocketCache.getCacheEntry(int): where the proxy's accepted connection was meant
// to go, packed as (address << 32) | port, or 0 when there is nothing to tell.
#include <jni.h>

#include <cstdint>
#include <cstring>

#include "common/export.h"
#include "log/log.h"
#include "tun/tcp_cache.h"
#include "tun/tcp_cache6.h"

namespace {

// Whether a key from Java names a proxy-side port; logs the one that does not.
bool validKey(jint key) {
  if (static_cast<uint32_t>(key) < TCP_CACHE_SIZE) return true;
  __android_log_print(ANDROID_LOG_ERROR, "[NDK] TcpSocketCache", "ILLEGAL TcpCacheEntry key=%d!!!",
                      static_cast<int>(key));
  return false;
}

}  // namespace

extern "C" KPX_EXPORT jlong JNICALL
Java_com_kestrin_kpx_NativeTcpSocketCache_getCacheEntry(JNIEnv*, jobject, jint localPortKey) {
  if (!validKey(localPortKey)) return 0;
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
  if (!validKey(proxyPort)) return 0;
  const unsigned short port = static_cast<unsigned short>(proxyPort);
  if (loadCacheEntry(port).valid == 0) return 0;
  const unsigned short original = loadOriginalPort(port);
  // An entry written straight into g_tcpCache by other native code has no original port
  // beside it: it is that of a connection that kept its own.
  return original != 0 ? original : port;
}

// NativeTcpSocketCache.getCacheEntry6(int): where the proxy's accepted IPv6 connection was
// meant to go, as 18 bytes (16 of address, 2 of port, network order), or null.
extern "C" KPX_EXPORT jbyteArray JNICALL
Java_com_kestrin_kpx_NativeTcpSocketCache_getCacheEntry6(JNIEnv* env, jclass, jint proxyPort) {
  if (!validKey(proxyPort)) return nullptr;
  Tcp6CacheEntry entry;
  if (!loadCacheEntry6(static_cast<uint16_t>(proxyPort), &entry)) {
    logUnknownCacheEntry(proxyPort);
    return nullptr;
  }
  jbyte bytes[IPV6_ADDRESS_SIZE + 2];
  std::memcpy(bytes, entry.dst.bytes, IPV6_ADDRESS_SIZE);
  bytes[16] = static_cast<jbyte>(entry.dstPort >> 8);
  bytes[17] = static_cast<jbyte>(entry.dstPort & 0xFF);
  jbyteArray array = env->NewByteArray(sizeof bytes);
  if (array == nullptr) return nullptr;  // OutOfMemoryError pending
  env->SetByteArrayRegion(array, 0, sizeof bytes, bytes);
  return array;
}

// NativeTcpSocketCache.getOriginalPort6(int): the application's source port of the IPv6
// connection that the proxy sees come from proxyPort, or 0.
extern "C" KPX_EXPORT jint JNICALL
Java_com_kestrin_kpx_NativeTcpSocketCache_getOriginalPort6(JNIEnv*, jclass, jint proxyPort) {
  if (!validKey(proxyPort)) return 0;
  Tcp6CacheEntry entry;
  if (!loadCacheEntry6(static_cast<uint16_t>(proxyPort), &entry)) return 0;
  return entry.appPort;
}
