// The TUN loop: wait, read, filter, validate, then the TCP rewrite or the UDP hand-off.
#include "common/net_constants.h"
#include "errors/error_storage.h"
#include "log/log.h"
#include "packet/packet.h"
#include "tun/failure_budget.h"
#include "tun/hooks.h"
#include "tun/tcp_redirect.h"
#include "tun/tun_handler.h"
#include "tun/tun_io.h"
#include "tun/tun_log.h"
#include "tun/udp_handoff.h"

namespace {

constexpr unsigned char PROTO_TCP = 6;
constexpr unsigned char PROTO_UDP = 17;

void handlePacket(int tunFd, unsigned char* buffer, int n) {
  const KpxPacketFilterHook filter = g_hooks.packetFilter.load(std::memory_order_acquire);
  if (filter != nullptr && filter(buffer, n, tunFd) == 0) return;
  Packet packet(buffer, static_cast<unsigned int>(n));
  if (!packet.validate()) {
    ErrorStorage::incrementCounter(ErrorStorage::ERR_INVALID_PACKET, 0);
    return;
  }
  const unsigned char protocol = packet.getProtocol();
  if (protocol == PROTO_TCP) {
    if (rewriteTcp(packet)) writeTcpToTun(tunFd, buffer, n);
  } else if (protocol == PROTO_UDP) {
    handOffUdp(g_localUdpSocket, packet);
  }
}

// One turn: false when the loop must end.
bool runTurn(int tunFd, unsigned char* buffer) {
  int error = 0;
  switch (waitForPacket(tunFd, &error)) {
    case WaitResult::kIdle:
      return true;
    case WaitResult::kFailed:
      return !waitFailureEndsLoop(error);
    case WaitResult::kReadable:
      break;
  }
  const int n = readPacket(tunFd, buffer, &error);
  if (n < 0) return !readFailureEndsLoop(error);
  if (n > 0) handlePacket(tunFd, buffer, n);
  return true;
}

}  // namespace

void runPacketLoop(int tunFd) {
  unsigned char buffer[PACKET_BUFFER_SIZE];
  __android_log_print(ANDROID_LOG_DEBUG, TUN_TAG, "Going Up");
  while (runTurn(tunFd, buffer) && !g_tunStopRequested.load(std::memory_order_acquire)) {
  }
  __android_log_print(ANDROID_LOG_DEBUG, TUN_TAG, "Going Down");
}

void handlePackets(int tunFd) {
  g_tunStopRequested.store(false, std::memory_order_release);
  runPacketLoop(tunFd);
}
