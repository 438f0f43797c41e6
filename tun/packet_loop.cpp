// The TUN loop: wait, read, then hand each packet to the per-packet step (tun/tun_packet.h).
#include "common/net_constants.h"
#include "log/log.h"
#include "tun/failure_budget.h"
#include "tun/tun_handler.h"
#include "tun/tun_io.h"
#include "tun/tun_log.h"
#include "tun/tun_packet.h"

namespace {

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
  if (n > 0) handleTunPacket(tunFd, g_localUdpSocket, buffer, n);
  return true;
}

}  // namespace

void handlePackets(int tunFd) {
  unsigned char buffer[PACKET_BUFFER_SIZE];
  __android_log_print(ANDROID_LOG_DEBUG, TUN_TAG, "Going Up");
  while (runTurn(tunFd, buffer) && !g_tunStopRequested.load(std::memory_order_acquire)) {
  }
  __android_log_print(ANDROID_LOG_DEBUG, TUN_TAG, "Going Down");
}
