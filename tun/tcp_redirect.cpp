#include "tun/tcp_redirect.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/net_constants.h"
#include "errors/error_storage.h"
#include "log/log.h"
#include "tun/tcp_cache.h"
#include "tun/tun_log.h"

namespace {

// The entry is stored before the packet is written back, so the proxy finds it complete
// when it accepts the connection.
void redirectToProxy(Packet& packet) {
  setCacheEntry(packet.getSrcPort(), packet.getDstIP(), packet.getDstPort());
  packet.setSrcIP(REDIRECT_ADDRESS);
  packet.setDstIP(TUN_LOCAL_ADDRESS);
  packet.setDstPort(TCP_PROXY_PORT);
}

bool restoreAnswer(Packet& packet) {
  TcpCacheEntry entry;
  if (getCacheEntry(packet.getDstPort(), &entry) == 0) {
    __android_log_print(ANDROID_LOG_DEBUG, TUN_TAG, "    UNDETERMINED PACKET CASE in handleTCP!!!");
    ErrorStorage::incrementCounter(ErrorStorage::ERR_TCP_UNKNOWN_FLOW, 0);
    return false;
  }
  packet.setSrcIP(entry.dstIP);
  packet.setSrcPort(entry.dstPort);
  packet.setDstIP(TUN_LOCAL_ADDRESS);
  return true;
}

}  // namespace

bool rewriteTcp(Packet& packet) {
  if (packet.getDstIP() != REDIRECT_ADDRESS) {
    redirectToProxy(packet);
  } else if (!restoreAnswer(packet)) {
    return false;
  }
  packet.fixIpChecksum();
  packet.fixTcpUdpChecksum();
  return true;
}

void writeTcpToTun(int tunFd, const unsigned char* buffer, int n) {
  const ssize_t written = ::write(tunFd, buffer, static_cast<size_t>(n));
  if (written < 0) {
    const int error = errno;
    __android_log_print(ANDROID_LOG_ERROR, TUN_TAG, "Failed writing TCP to TUN: err=%s",
                        std::strerror(error));
    ErrorStorage::incrementCounter(ErrorStorage::ERR_TUN_TCP_WRITE, error);
    return;
  }
  if (static_cast<size_t>(written) < static_cast<size_t>(n)) {
    __android_log_print(ANDROID_LOG_ERROR, TUN_TAG, "Failed writing TCP to TUN: %d < %d",
                        static_cast<int>(written), n);
    ErrorStorage::incrementCounter(ErrorStorage::ERR_TUN_TCP_SHORT_WRITE,
                                   static_cast<int>(written));
  }
}
