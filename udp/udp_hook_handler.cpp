#include "udp/udp_hook_handler.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "bridge/consts.h"
#include "bridge/jni_utils.h"
#include "common/control_address.h"
#include "common/net_constants.h"
#include "errors/error_storage.h"
#include "log/log.h"
#include "tun/local_udp_port.h"
#include "udp/udp_buffers.h"
#include "udp/udp_cache.h"
#include "udp/udp_forward.h"
#include "udp/udp_poll.h"

std::atomic<bool> g_udpStopRequested{false};

namespace {

constexpr const char* TAG = "[NDK] UdpHookHandler";
constexpr int WAIT_TIMEOUT_MS = 1000;

constexpr unsigned char CTRL_EXIT = 0x00;
constexpr unsigned char CTRL_FLUSH = 0x01;
constexpr unsigned char CTRL_PACKET = 0x45;

// The kernel's count of datagrams dropped on the current control socket, as far as the
// relay has counted them. Relay thread only.
uint32_t g_ctrlDropsCounted = 0;

// With SO_RXQ_OVFL on, a datagram carries the number of datagrams that the kernel has
// dropped on the socket so far, for want of room in its receive queue. Those not yet
// counted are logged and counted now.
void countDroppedDatagrams(msghdr& message) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SO_RXQ_OVFL) continue;
    uint32_t dropped = 0;
    std::memcpy(&dropped, CMSG_DATA(c), sizeof dropped);
    const uint32_t fresh = dropped - g_ctrlDropsCounted;
    if (fresh == 0) return;
    g_ctrlDropsCounted = dropped;
    __android_log_print(ANDROID_LOG_ERROR, TAG,
                        "[UDP-CTRL] -> %u DATAGRAMS DROPPED, RECEIVE QUEUE FULL", fresh);
    ErrorStorage::addToCounter(ErrorStorage::ERR_UDP_CTRL_OVERFLOW, 0, fresh);
    return;
  }
}

// A packet's first byte: version 4 and any header length, 20 bytes (0x45) to 60 (0x4F).
bool isIPv4Packet(unsigned char first) {
  return (first >> 4) == 4 && (first & 0x0F) >= 5;
}

void raise(const char* message) {
  JNIUtils::throwException(g_udpEnv, JNIUtils::SocketException, message);
}

// Only the TUN loop's own local socket may hand the relay packets to send out.
bool fromTunLoop(const sockaddr_in& sender) {
  const uint16_t port = g_tunLocalUdpPort.load(std::memory_order_relaxed);
  return sender.sin_family == AF_INET && port != 0 &&
         ntohl(sender.sin_addr.s_addr) == TUN_LOCAL_ADDRESS && ntohs(sender.sin_port) == port;
}

void dropForeignPacket(const sockaddr_in& sender) {
  char address[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &sender.sin_addr, address, sizeof address);
  __android_log_print(ANDROID_LOG_ERROR, TAG,
                      "[UDP-CTRL] -> PACKET FROM FOREIGN SENDER %s:%d DROPPED", address,
                      ntohs(sender.sin_port));
  ErrorStorage::incrementCounter(ErrorStorage::ERR_UDP_CTRL_FOREIGN_SENDER, 0);
}

// A signal is not a failure of the wait: ART sends them to any thread, and a dozen would
// otherwise end the relay. Returns false when the loop must end.
bool survivesWaitFailure() {
  if (errno == EINTR) return true;
  __android_log_print(ANDROID_LOG_ERROR, TAG, "select has failed: %s", strerror(errno));
  if (g_udpStopRequested.load()) return false;
  if (ErrorStorage::incrementCounter(ErrorStorage::ERR_UDP_SELECT, errno) > FAILURE_LIMIT) {
    raise(Consts::Exception::UDP_SELECT_ERROR);
    return false;
  }
  return true;
}

// Serves every flow that the last wait found ready, each with the answers that wait on its
// socket, up to RELAY_BATCH.
void serveReadyFlows(int tunFd) {
  for (UDPCacheEntry* flow = nextReadyFlow(); flow != nullptr; flow = nextReadyFlow()) {
    if (drainIncomingUDP(flow, tunFd) != 0) continue;
    __android_log_print(ANDROID_LOG_ERROR, TAG, "UDP socket %d has failed me, deleting it",
                        flow->socketFd);
    closeFlowSocket(flow);
    deleteCacheEntry(flow);
  }
}

// Until the oldest flow's idle deadline, so that an idle relay wakes only to close flows.
int waitTimeoutMs() {
  const int untilDeadline = udpMillisUntilNextDeadline();
  return untilDeadline < 0 ? WAIT_TIMEOUT_MS : untilDeadline;
}

void runRelay(int ctrlFd, int tunFd) {
  while (!g_udpStopRequested.load()) {
    collectGarbage(udpNowMs());
    const int ready = waitForReadySockets(waitTimeoutMs());
    if (ready == 0) continue;
    if (ready < 0) {
      if (!survivesWaitFailure()) return;
      continue;
    }
    if (controlSocketReady() && handleCtrlBatch(ctrlFd) == 0) {
      __android_log_print(ANDROID_LOG_DEBUG, TAG, "Signaled to stop, going down gracefully..");
      return;
    }
    serveReadyFlows(tunFd);
  }
}

// Opens the wait set with the control socket in it; on failure raises and closes ctrlFd.
bool openWait(int ctrlFd) {
  if (openRelayPoll(ctrlFd)) return true;
  __android_log_print(ANDROID_LOG_ERROR, TAG, "select has failed: %s", strerror(errno));
  close(ctrlFd);
  ErrorStorage::incrementCounter(ErrorStorage::ERR_UDP_SELECT, errno);
  raise(Consts::Exception::UDP_SELECT_ERROR);
  return false;
}

void shutDown(int ctrlFd) {
  __android_log_print(ANDROID_LOG_DEBUG, TAG, "Closing resources..");
  close(ctrlFd);
  // Closing the wait set first spares closeSockets one deregistration per flow.
  closeRelayPoll();
  releaseFlowTable();
  g_udpFlows = nullptr;
  g_udpFlowCount = 0;
  __android_log_print(ANDROID_LOG_DEBUG, TAG, "Going Down");
}

}  // namespace

int createCtrlSock() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd == -1) {
    __android_log_print(ANDROID_LOG_ERROR, TAG, "socket failed: %s", strerror(errno));
    ErrorStorage::incrementCounter(ErrorStorage::ERR_UDP_SOCKET, 0);
    raise(Consts::Exception::UDP_CTRL_SOCKET_ERROR);
    return -1;
  }
  // Without the option (a kernel that lacks it) drops go uncounted; the relay works alike.
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
  g_ctrlDropsCounted = 0;
  const sockaddr_in address = udpControlAddress();
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == -1) {
    __android_log_print(ANDROID_LOG_ERROR, TAG, "bind failed: %s", strerror(errno));
    close(fd);
    ErrorStorage::incrementCounter(ErrorStorage::ERR_UDP_CTRL_BIND, 0);
    raise(Consts::Exception::UDP_CTRL_BIND_ERROR);
    return -1;
  }
  return fd;
}

namespace {

// Acts on one control datagram of received bytes in buffer; 0 when the loop must end.
int actOnCtrl(unsigned char* buffer, ssize_t received, const sockaddr_in& sender) {
  if (received < 1) {
    __android_log_print(ANDROID_LOG_ERROR, TAG, "UDP-CTRL recv() failed: %s", strerror(errno));
    ErrorStorage::incrementCounter(ErrorStorage::ERR_UDP_CTRL_RECV, errno);
    return 0;
  }
  switch (isIPv4Packet(buffer[0]) ? CTRL_PACKET : buffer[0]) {
    case CTRL_EXIT:
      __android_log_print(ANDROID_LOG_DEBUG, TAG, "[UDP CTRL] -> EXIT");
      g_udpStopRequested.store(true);
      return 0;
    case CTRL_FLUSH:
      __android_log_print(ANDROID_LOG_DEBUG, TAG, "[UDP CTRL] -> FLUSH");
      closeSockets();
      return 1;
    case CTRL_PACKET:
      if (fromTunLoop(sender))
        handleOutgoingUDP(buffer, static_cast<unsigned int>(received));
      else
        dropForeignPacket(sender);
      return 1;
    default:
      __android_log_print(ANDROID_LOG_ERROR, TAG, "[UDP-CTRL] -> UNKNOWN CTRL MESSAGE: 0x%x",
                          buffer[0]);
      ErrorStorage::incrementCounter(ErrorStorage::ERR_UDP_CTRL_UNKNOWN, buffer[0]);
      return 1;
  }
}

// Takes up to most control datagrams with one recvmmsg into the run's control slots and
// acts on each in order; 0 when the loop must end (the rest of the batch is dropped then).
int serveCtrl(int ctrlFd, int most) {
  mmsghdr messages[RELAY_BATCH] = {};
  iovec data[RELAY_BATCH];
  sockaddr_in senders[RELAY_BATCH] = {};
  alignas(cmsghdr) unsigned char controls[RELAY_BATCH][CMSG_SPACE(sizeof(uint32_t))];
  unsigned char* slots[RELAY_BATCH];
  for (int i = 0; i < most; ++i) {
    slots[i] = relayControlBuffer(i);
    if (slots[i] == nullptr) {
      errno = ENOMEM;
      return actOnCtrl(nullptr, -1, senders[0]);
    }
    data[i] = {slots[i], PACKET_BUFFER_SIZE};
    msghdr& message = messages[i].msg_hdr;
    message.msg_name = &senders[i];
    message.msg_namelen = sizeof senders[i];
    message.msg_iov = &data[i];
    message.msg_iovlen = 1;
    message.msg_control = controls[i];
    message.msg_controllen = sizeof controls[i];
  }
  // The wait said readable: the first datagram is there; the batch ends at the last one
  // that is (MSG_DONTWAIT past the first).
  const int got =
      recvmmsg(ctrlFd, messages, static_cast<unsigned int>(most), MSG_WAITFORONE, nullptr);
  if (got < 1) return actOnCtrl(slots[0], -1, senders[0]);
  // Runs of packets from the TUN loop go out together; any other datagram is acted on
  // alone, after the run before it.
  unsigned char* run[RELAY_BATCH];
  unsigned int lengths[RELAY_BATCH];
  int runLength = 0;
  for (int i = 0; i < got; ++i) {
    countDroppedDatagrams(messages[i].msg_hdr);
    const unsigned int length = messages[i].msg_len;
    if (length > 0 && isIPv4Packet(slots[i][0]) && fromTunLoop(senders[i])) {
      run[runLength] = slots[i];
      lengths[runLength++] = length;
      continue;
    }
    handleOutgoingBatch(run, lengths, runLength);
    runLength = 0;
    if (actOnCtrl(slots[i], static_cast<ssize_t>(length), senders[i]) == 0) return 0;
  }
  handleOutgoingBatch(run, lengths, runLength);
  return 1;
}

}  // namespace

int handleCtrl(int ctrlFd) {
  return serveCtrl(ctrlFd, 1);
}

int handleCtrlBatch(int ctrlFd) {
  return serveCtrl(ctrlFd, RELAY_BATCH);
}

void startHandling(JNIEnv* env, int tunFd, bool dnsRedirect, int dnsPort) {
  // Cleared at entry, not once the socket is bound, so that a stop requested while the
  // relay starts up ends this run instead of being forgotten.
  g_udpStopRequested.store(false);
  g_udpEnv = env;
  g_dnsRedirectEnabled = dnsRedirect;
  g_dnsRedirectPort = dnsPort;
  if (!openRelayBuffers()) {
    __android_log_print(ANDROID_LOG_ERROR, TAG, "socket failed: %s", strerror(ENOMEM));
    ErrorStorage::incrementCounter(ErrorStorage::ERR_UDP_SOCKET, 0);
    raise(Consts::Exception::UDP_CTRL_SOCKET_ERROR);
    return;
  }
  const int ctrlFd = createCtrlSock();
  if (ctrlFd != -1 && openWait(ctrlFd)) {
    __android_log_print(ANDROID_LOG_DEBUG, TAG, "Going Up");
    runRelay(ctrlFd, tunFd);
    shutDown(ctrlFd);
  }
  closeRelayBuffers();
}

void stopHandling() {
  g_udpStopRequested.store(true);
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd == -1) {
    __android_log_print(ANDROID_LOG_ERROR, TAG, "UDP stopHandling socket failed: %s",
                        strerror(errno));
    return;
  }
  const sockaddr_in address = udpControlAddress();
  const unsigned char exitCommand = CTRL_EXIT;
  ssize_t result =
      sendto(fd, &exitCommand, 1, 0, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  if (result == -1)
    __android_log_print(ANDROID_LOG_ERROR, TAG, "UDP stopHandling sendto failed: res=%d, err=%s",
                        static_cast<int>(result), strerror(errno));
  close(fd);
}

extern "C" JNIEXPORT void JNICALL Java_com_kestrin_kpx_NativeUdpHookHandler_startHandling(
    JNIEnv* env, jobject, jint tunFd, jboolean dnsRedirect, jint dnsPort) {
  startHandling(env, tunFd, dnsRedirect != JNI_FALSE, dnsPort);
}

extern "C" JNIEXPORT void JNICALL Java_com_kestrin_kpx_NativeUdpHookHandler_stopHandling(JNIEnv*,
                                                                                         jobject) {
  stopHandling();
}
