#include "tun/tcp_redirect6.h"

#include <cstring>

#include "common/net_constants.h"
#include "common/net_constants6.h"
#include "errors/error_storage.h"
#include "log/log.h"
#include "log/rate_limit.h"
#include "packet/checksum.h"
#include "tun/tcp_cache6.h"
#include "tun/tcp_connections6.h"
#include "tun/tun_log.h"

namespace {

bool redirectToProxy(Packet6& packet, uint32_t now) {
  const Tcp6FourTuple tuple{packet.getSrc(), packet.getDst(), packet.getSrcPort(),
                            packet.getDstPort()};
  const uint16_t proxyPort = trackAppSegment6(tuple, packet.getTCPFlags(), now);
  if (proxyPort == 0) return false;
  packet.setSrc(REDIRECT_ADDRESS6);
  packet.setDst(TUN_LOCAL_ADDRESS6);
  if (proxyPort != tuple.appPort) packet.setSrcPort(proxyPort);
  packet.setDstPort(TCP_PROXY_PORT);
  return true;
}

bool restoreAnswer(Packet6& packet, uint32_t now) {
  const uint16_t proxyPort = packet.getDstPort();
  Tcp6CacheEntry entry;
  if (!loadCacheEntry6(proxyPort, &entry)) {
    KPX_LOG_LIMITED(ANDROID_LOG_DEBUG, TUN_TAG,
                    "IPv6 answer to proxy-side port %u without a connection", proxyPort);
    ErrorStorage::incrementCounter(ErrorStorage::ERR_TCP_UNKNOWN_FLOW, 6);
    return false;
  }
  trackProxySegment6(proxyPort, packet.getTCPFlags(), now);
  // The row holds the last connection given the port, the one that the entry describes.
  const Tcp6ConnectionInfo row = tcp6ConnectionInfo(proxyPort);
  packet.setSrc(entry.dst);
  packet.setSrcPort(entry.dstPort);
  packet.setDst(row.tuple.app);
  if (entry.appPort != proxyPort) packet.setDstPort(entry.appPort);
  return true;
}

bool fromProxy(const Packet6& packet) {
  if (packet.srcIs(TUN_LOCAL_ADDRESS6) && packet.getSrcPort() == TCP_PROXY_PORT) return true;
  KPX_LOG_LIMITED(ANDROID_LOG_ERROR, TUN_TAG,
                  "IPv6 TCP segment to the redirect address from port %u, not the proxy: "
                  "dropped",
                  packet.getSrcPort());
  ErrorStorage::incrementCounter(ErrorStorage::ERR_TCP_FOREIGN_ANSWER, 6);
  return false;
}

// Both addresses and both ports lie together, from byte 8 to 43, at even offsets of what the
// TCP checksum covers (the pseudo-header's addresses, the segment's ports).
constexpr unsigned int REWRITTEN_AT = 8;
constexpr unsigned int REWRITTEN_SIZE = 36;

}  // namespace

bool rewriteTcp6(Packet6& packet) {
  const uint32_t now = tcpClockSeconds();
  unsigned char before[REWRITTEN_SIZE];
  std::memcpy(before, packet.getData() + REWRITTEN_AT, REWRITTEN_SIZE);
  if (!packet.dstIs(REDIRECT_ADDRESS6)) {
    if (!redirectToProxy(packet, now)) return false;
  } else if (!fromProxy(packet) || !restoreAnswer(packet, now)) {
    return false;
  }
  // From the checksum that the validated segment carries and the words that changed, the
  // bytes that a second full pass would store, which large segments no longer pay.
  kpx::updateChecksum(packet.getData() + IPV6_HEADER_SIZE + 16, before,
                      packet.getData() + REWRITTEN_AT, REWRITTEN_SIZE);
  return true;
}
