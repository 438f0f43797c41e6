// The TUN loop: wait, read every packet that is there, hand each to the per-packet step
// (tun/tun_packet.h), wait again.
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "bridge/consts.h"
#include "bridge/jni_utils.h"
#include "common/net_constants.h"
#include "errors/error_storage.h"
#include "log/log.h"
#include "packet/ipv4_reassembler.h"
#include "tun/failure_budget.h"
#include "tun/tun_descriptor.h"
#include "tun/tun_handler.h"
#include "tun/tun_io.h"
#include "tun/tun_log.h"
#include "tun/tun_packet.h"

namespace {

// Packets read after one wait, at most: then the stop is tested and the wait comes again,
// so a burst never keeps the loop from either. A wait that finds the device readable
// costs one system call; at this bound it is shared by up to 64 packets.
constexpr int READ_BURST = 64;

bool stopRequested() {
  return g_tunStopRequested.load(std::memory_order_acquire);
}

// Reads and handles up to burst packets: false when the loop must end.
bool readBurst(int tunFd, unsigned char* buffer, int burst) {
  for (int i = 0; i < burst; ++i) {
    int error = 0;
    const int n = readPacket(tunFd, buffer, &error);
    if (n < 0) return !readFailureEndsLoop(error);
    if (n == 0) return true;
    handleTunPacket(tunFd, g_localUdpSocket, buffer, n);
    if (stopRequested()) return true;
  }
  return true;
}

// One turn: false when the loop must end.
bool runTurn(int tunFd, unsigned char* buffer, int burst) {
  int error = 0;
  switch (waitForPacket(tunFd, &error)) {
    case WaitResult::kIdle:
      return true;
    case WaitResult::kFailed:
      return !waitFailureEndsLoop(error);
    case WaitResult::kReadable:
      break;
  }
  return readBurst(tunFd, buffer, burst);
}

// The run's packet buffer, which holds the largest IPv4 packet: on the heap, since a host
// thread's stack is no place for 64 KiB. Null after logging, counting and raising.
std::unique_ptr<unsigned char[]> allocatePacketBuffer() {
  std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[PACKET_BUFFER_SIZE]);
  if (buffer) return buffer;
  __android_log_print(ANDROID_LOG_ERROR, TUN_TAG, "read has failed: %s", std::strerror(ENOMEM));
  ErrorStorage::incrementCounter(ErrorStorage::ERR_TUN_READ, ENOMEM);
  JNIUtils::throwException(g_tunEnv, JNIUtils::SocketException, Consts::Exception::TUN_READ_ERROR);
  return buffer;
}

}  // namespace

void handlePackets(int tunFd) {
  const std::unique_ptr<unsigned char[]> buffer = allocatePacketBuffer();
  if (!buffer) return;
  // Non-blocking while the run lasts, so that a burst ends at EAGAIN; a descriptor whose
  // flags cannot be changed gets one read per wait, which never blocks after the wait.
  const NonBlockingTun nonBlocking(tunFd);
  const int burst = nonBlocking.ok() ? READ_BURST : 1;
  // Fragmented UDP datagrams of this run, in memory allocated once for it.
  Ipv4Reassembler reassembler;
  setTunReassembler(&reassembler);
  __android_log_print(ANDROID_LOG_DEBUG, TUN_TAG, "Going Up");
  while (runTurn(tunFd, buffer.get(), burst) && !stopRequested()) {
  }
  setTunReassembler(nullptr);
  __android_log_print(ANDROID_LOG_DEBUG, TUN_TAG, "Going Down");
}
