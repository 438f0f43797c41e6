// The TUN loop: wait, read every packet that is there, hand each to the per-packet step
// (tun/tun_packet.h), wait again.
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "bridge/consts.h"
#include "bridge/jni_utils.h"
#include "capture/packet_capture.h"
#include "common/net_constants.h"
#include "errors/error_storage.h"
#include "log/log.h"
#include "packet/fragment_reassembler.h"
#include "tun/failure_budget.h"
#include "tun/tun_descriptor.h"
#include "tun/tun_fragments.h"
#include "tun/tun_handler.h"
#include "tun/tun_io.h"
#include "tun/tun_log.h"
#include "tun/tun_packet.h"

namespace {

// Packets read after one wait, at most: then the stop is tested and the wait comes again,
// so a burst never keeps the loop from either. A wait that finds the device readable
// costs one system call; at this bound it is shared by up to 64 packets.
constexpr int READ_BURST = 64;

// Reads and handles up to burst packets: false when the loop must end.
bool readBurst(const TunRun& run, unsigned char* buffer, int burst) {
  for (int i = 0; i < burst; ++i) {
    int error = 0;
    const int n = readPacket(run.tunFd, buffer, &error);
    if (n < 0) return !readFailureEndsLoop(run, error);
    if (n == 0) return true;
    captureRead(buffer, static_cast<size_t>(n));
    handleTunPacket(run.tunFd, buffer, n);
    if (run.stop.requested()) return true;
  }
  return true;
}

// One turn: false when the loop must end.
bool runTurn(const TunRun& run, unsigned char* buffer, int burst) {
  int error = 0;
  switch (waitForPacket(run.tunFd, run.stop.fd(), &error)) {
    case WaitResult::kIdle:
      return true;
    case WaitResult::kStopped:
      return false;
    case WaitResult::kFailed:
      return !waitFailureEndsLoop(run, error);
    case WaitResult::kReadable:
      break;
  }
  return readBurst(run, buffer, burst);
}

// The run's packet buffer, which holds the largest IPv4 packet: on the heap, since a host
// thread's stack is no place for 64 KiB. Null after logging, counting and raising.
std::unique_ptr<unsigned char[]> allocatePacketBuffer(const TunRun& run) {
  std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[PACKET_BUFFER_SIZE]);
  if (buffer) return buffer;
  __android_log_print(ANDROID_LOG_ERROR, TUN_TAG, "read has failed: %s", std::strerror(ENOMEM));
  ErrorStorage::incrementCounter(ErrorStorage::ERR_TUN_READ, ENOMEM);
  JNIUtils::throwException(run.env, JNIUtils::SocketException, Consts::Exception::TUN_READ_ERROR);
  return buffer;
}

}  // namespace

void handlePackets(TunRun& run) {
  const std::unique_ptr<unsigned char[]> buffer = allocatePacketBuffer(run);
  if (!buffer) return;
  // Non-blocking while the run lasts, so that a burst ends at EAGAIN; a descriptor whose
  // flags cannot be changed gets one read per wait, which never blocks after the wait.
  const NonBlockingTun nonBlocking(run.tunFd);
  const int burst = nonBlocking.ok() ? READ_BURST : 1;
  // Fragmented UDP datagrams of this run, in memory allocated once for it.
  FragmentReassembler reassembler;
  setTunReassembler(&reassembler);
  __android_log_print(ANDROID_LOG_DEBUG, TUN_TAG, "Going Up");
  // The stop is tested after every turn, whatever its outcome; a stop requested before
  // the first wait makes that wait return at once.
  while (runTurn(run, buffer.get(), burst) && !run.stop.requested()) {
  }
  setTunReassembler(nullptr);
  __android_log_print(ANDROID_LOG_DEBUG, TUN_TAG, "Going Down");
}
