#include "tun/tcp_redirect.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/net_constants.h"
#include "common/tun_write.h"
#include "errors/error_storage.h"
#include "log/log.h"
#include "log/rate_limit.h"
#include "packet/checksum.h"
#include "tun/tcp_cache.h"
#include "tun/tcp_connections.h"
#include "tun/tun_log.h"

namespace {

// The connection's entry is published before the packet is written back, so the proxy finds
// it complete when it accepts the connection. False when no proxy-side port was free (the
// table has logged and counted it).
bool redirectToProxy(Packet& packet, uint32_t now) {
  const TcpFourTuple tuple{packet.getSrcIP(), packet.getDstIP(), packet.getSrcPort(),
                           packet.getDstPort()};
  const uint16_t proxyPort = trackAppSegment(tuple, packet.getTCPFlags(), now);
  if (proxyPort == 0) return false;
  packet.setSrcIP(REDIRECT_ADDRESS);
  packet.setDstIP(TUN_LOCAL_ADDRESS);
  if (proxyPort != tuple.appPort) packet.setSrcPort(proxyPort);
  packet.setDstPort(TCP_PROXY_PORT);
  return true;
}

// The application's own address: that of the connection that the port's row holds, the one
// that the entry describes. An entry stored by other native code (setCacheEntry) describes no
// connection of the table; its answers go to the interface's address.
uint32_t applicationAddress(uint16_t proxyPort, const TcpCacheEntry& entry) {
  const TcpFourTuple row = tcpConnectionInfo(proxyPort).tuple;
  const bool described = row.appIP != 0 && row.dstIP == entry.dstIP && row.dstPort == entry.dstPort;
  return described ? row.appIP : TUN_LOCAL_ADDRESS;
}

bool restoreAnswer(Packet& packet, uint32_t now) {
  const uint16_t proxyPort = packet.getDstPort();
  TcpCacheEntry entry;
  if (getCacheEntry(proxyPort, &entry) == 0) {
    KPX_LOG_LIMITED(ANDROID_LOG_DEBUG, TUN_TAG, "    UNDETERMINED PACKET CASE in handleTCP!!!");
    ErrorStorage::incrementCounter(ErrorStorage::ERR_TCP_UNKNOWN_FLOW, 0);
    return false;
  }
  trackProxySegment(proxyPort, packet.getTCPFlags(), now);
  const uint16_t appPort = loadOriginalPort(proxyPort);
  packet.setSrcIP(entry.dstIP);
  packet.setSrcPort(entry.dstPort);
  packet.setDstIP(applicationAddress(proxyPort, entry));
  if (appPort != 0 && appPort != proxyPort) packet.setDstPort(appPort);
  return true;
}

// Only the proxy answers: a segment to the redirect address from anywhere else (another
// app's socket) would otherwise be rewritten into the stream of the connection it names.
bool fromProxy(const Packet& packet) {
  if (packet.getSrcIP() == TUN_LOCAL_ADDRESS && packet.getSrcPort() == TCP_PROXY_PORT) return true;
  const unsigned int src = packet.getSrcIP();
  KPX_LOG_LIMITED(ANDROID_LOG_ERROR, TUN_TAG,
                  "TCP segment to the redirect address from %u.%u.%u.%u:%u, not the proxy: "
                  "dropped",
                  src >> 24, (src >> 16) & 0xFF, (src >> 8) & 0xFF, src & 0xFF,
                  packet.getSrcPort());
  ErrorStorage::incrementCounter(ErrorStorage::ERR_TCP_FOREIGN_ANSWER, 0);
  return false;
}

// The bytes that a rewrite may change: both addresses and both ports, each at an even offset
// of the checksummed bytes.
struct RewrittenFields {
  unsigned char bytes[12];
  RewrittenFields(const unsigned char* packet, unsigned int h) {
    std::memcpy(bytes, packet + 12, 8);
    std::memcpy(bytes + 8, packet + h, 4);
  }
};

// The TCP checksum after the rewrite, from the one that the validated segment carries and
// the words that changed, instead of a second pass over the whole segment: the same bytes.
void updateTcpChecksum(unsigned char* packet, unsigned int h, const RewrittenFields& before) {
  const RewrittenFields after(packet, h);
  kpx::updateChecksum(packet + h + 16, before.bytes, after.bytes, sizeof after.bytes);
}

}  // namespace

bool rewriteTcp(Packet& packet) {
  const uint32_t now = tcpClockSeconds();
  const RewrittenFields before(packet.getData(), packet.getHeaderLength());
  if (packet.getDstIP() != REDIRECT_ADDRESS) {
    if (!redirectToProxy(packet, now)) return false;
  } else if (!fromProxy(packet) || !restoreAnswer(packet, now)) {
    return false;
  }
  packet.fixIpChecksum();
  updateTcpChecksum(packet.getData(), packet.getHeaderLength(), before);
  return true;
}

void writeTcpToTun(int tunFd, const unsigned char* buffer, int n) {
  const ssize_t written = writeToTun(tunFd, buffer, static_cast<size_t>(n));
  if (written < 0) {
    const int error = errno;
    KPX_LOG_LIMITED(ANDROID_LOG_ERROR, TUN_TAG, "Failed writing TCP to TUN: err=%s",
                    std::strerror(error));
    ErrorStorage::incrementCounter(ErrorStorage::ERR_TUN_TCP_WRITE, error);
    return;
  }
  if (static_cast<size_t>(written) < static_cast<size_t>(n)) {
    KPX_LOG_LIMITED(ANDROID_LOG_ERROR, TUN_TAG, "Failed writing TCP to TUN: %d < %d",
                    static_cast<int>(written), n);
    ErrorStorage::incrementCounter(ErrorStorage::ERR_TUN_TCP_SHORT_WRITE,
                                   static_cast<int>(written));
  }
}
