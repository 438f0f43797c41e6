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
#include "link/udp_link.h"
#include "log/log.h"
#include "log/rate_limit.h"
#include "udp/batch_receive.h"
#include "udp/echo_forward.h"
#include "udp/flow_table.h"
#include "udp/own_socket.h"
#include "udp/relay_figures.h"
#include "udp/relay_tag.h"
#include "udp/udp_buffers.h"
#include "udp/udp_forward.h"
#include "udp/udp_poll.h"

namespace {

constexpr const char* ALREADY_RUNNING = "UDP relay already running";

constexpr unsigned char CTRL_EXIT = 0x00;
constexpr unsigned char CTRL_FLUSH = 0x01;
constexpr unsigned char CTRL_PACKET = 0x45;

// With SO_RXQ_OVFL on, a datagram carries the number of datagrams that the kernel has
// dropped on the socket so far, for want of room in its receive queue. Those not yet
// counted are logged and counted now.
void countDroppedDatagrams(msghdr& message) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SO_RXQ_OVFL) continue;
    uint32_t dropped = 0;
    std::memcpy(&dropped, CMSG_DATA(c), sizeof dropped);
    uint32_t& counted = relayRun().ctrlDropsCounted;
    const uint32_t fresh = dropped - counted;
    if (fresh == 0) return;
    counted = dropped;
    KPX_LOG_LIMITED(ANDROID_LOG_ERROR, RELAY_TAG,
                    "[UDP-CTRL] -> %u DATAGRAMS DROPPED, RECEIVE QUEUE FULL", fresh);
    ErrorStorage::addToCounter(ErrorStorage::ERR_UDP_CTRL_OVERFLOW, 0, fresh);
    return;
  }
}

// A packet's first byte: version 4 and any header length, 20 bytes (0x45) to 60 (0x4F), or
// version 6 (0x60 to 0x6F, the rest of the byte is traffic class).
bool isIPPacket(unsigned char first) {
  return ((first >> 4) == 4 && (first & 0x0F) >= 5) || (first >> 4) == 6;
}

// What a datagram of the link is, read once from its first bytes: an IPv4 packet of the
// ICMP protocol or an IPv6 packet of ICMPv6 goes to the echo forwarding, any other IP
// packet to the UDP forwarding (which checks that it is UDP), anything else is unknown.
enum class LinkPacket { kUdp, kEcho, kUnknown };

LinkPacket classify(const unsigned char* packet, unsigned int length) {
  if (length == 0 || !isIPPacket(packet[0])) return LinkPacket::kUnknown;
  const bool v6 = (packet[0] >> 4) == 6;
  if (v6 ? length >= 40 && packet[6] == PROTO_ICMPV6 : length >= 20 && packet[9] == PROTO_ICMP)
    return LinkPacket::kEcho;
  return LinkPacket::kUdp;
}

void raise(JNIEnv* env, const char* message) {
  JNIUtils::throwException(env, JNIUtils::SocketException, message);
}

// A command that only the host or the library may give, or a packet that only the TUN loop
// may hand over, came on the open control socket from another sender.
void dropForeign(const char* what, const sockaddr_in& sender) {
  char address[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &sender.sin_addr, address, sizeof address);
  KPX_LOG_LIMITED(ANDROID_LOG_ERROR, RELAY_TAG,
                  "[UDP-CTRL] -> %s FROM FOREIGN SENDER %s:%d DROPPED", what, address,
                  ntohs(sender.sin_port));
  ErrorStorage::incrementCounter(ErrorStorage::ERR_UDP_CTRL_FOREIGN_SENDER, 0);
}

void dropUnknown(const unsigned char* buffer, ssize_t length) {
  if (length == 0) {
    KPX_LOG_LIMITED(ANDROID_LOG_ERROR, RELAY_TAG, "[UDP-CTRL] -> EMPTY CTRL MESSAGE");
    ErrorStorage::incrementCounter(ErrorStorage::ERR_UDP_CTRL_UNKNOWN, 0);
    return;
  }
  KPX_LOG_LIMITED(ANDROID_LOG_ERROR, RELAY_TAG, "[UDP-CTRL] -> UNKNOWN CTRL MESSAGE: 0x%x",
                  buffer[0]);
  ErrorStorage::incrementCounter(ErrorStorage::ERR_UDP_CTRL_UNKNOWN, buffer[0]);
}

// A signal is not a failure of the wait: ART sends them to any thread, and a dozen would
// otherwise end the relay. Returns false when the loop must end.
bool survivesWaitFailure(const RelayRun& run) {
  if (errno == EINTR) return true;
  const int error = errno;
  __android_log_print(ANDROID_LOG_ERROR, RELAY_TAG, "select has failed: %s", strerror(error));
  if (run.stop.requested()) return false;
  if (ErrorStorage::incrementCounter(ErrorStorage::ERR_UDP_SELECT, error) > FAILURE_LIMIT) {
    raise(run.env, Consts::Exception::UDP_SELECT_ERROR);
    return false;
  }
  return true;
}

// Serves every flow that the last wait found ready, each with the answers that wait on its
// socket, up to RELAY_BATCH.
void serveReadyFlows(int tunFd) {
  ReadySocket ready{};
  while (nextReadySocket(ready)) {
    if (ready.endpoint != nullptr) {
      drainEndpointAnswers(ready.endpoint, tunFd);
      continue;
    }
    UDPCacheEntry* flow = ready.flow;
    const bool echo = flow->protocol == PROTO_ICMP || flow->protocol == PROTO_ICMPV6;
    const int kept = echo ? drainIncomingEcho(flow, tunFd) : drainIncomingUDP(flow, tunFd);
    if (kept != 0) continue;
    KPX_LOG_LIMITED(ANDROID_LOG_ERROR, RELAY_TAG, "UDP socket %d has failed me, deleting it",
                    flow->socketFd);
    endRelayFigures(*flow, FlowEnd::kFailed);
    closeFlowSocket(flow);
    deleteCacheEntry(flow);
  }
}

// Each turn first closes the flows past their idle deadline; the wait lasts until the next
// deadline, with no timeout while there is no flow: an idle relay wakes nobody.
void runRelay(const RelayRun& run) {
  while (!run.stop.requested()) {
    const int64_t now = udpNowMs();
    collectGarbage(now);
    const int ready = waitForReadySockets(udpMillisUntilNextDeadline(now));
    if (ready == 0) continue;
    if (ready < 0) {
      if (!survivesWaitFailure(run)) return;
      continue;
    }
    if (stopReady()) {
      __android_log_print(ANDROID_LOG_DEBUG, RELAY_TAG, "[UDP CTRL] -> EXIT");
      __android_log_print(ANDROID_LOG_DEBUG, RELAY_TAG,
                          "Signaled to stop, going down gracefully..");
      return;
    }
    if (controlSocketReady() && handleCtrl(run.env, run.ctrlFd) == 0) {
      __android_log_print(ANDROID_LOG_DEBUG, RELAY_TAG,
                          "Signaled to stop, going down gracefully..");
      return;
    }
    if (linkReady()) handleLinkBatch();
    serveReadyFlows(run.tunFd);
  }
}

// Opens the wait set with the run's descriptors in it; on failure raises.
bool openWait(const RelayRun& run) {
  if (openRelayPoll(run.ctrlFd, udpLinkRelayFd(), run.stop.fd())) return true;
  const int error = errno;
  __android_log_print(ANDROID_LOG_ERROR, RELAY_TAG, "select has failed: %s", strerror(error));
  ErrorStorage::incrementCounter(ErrorStorage::ERR_UDP_SELECT, error);
  raise(run.env, Consts::Exception::UDP_SELECT_ERROR);
  return false;
}

// The stop descriptor and a hold on the link; on failure raises.
bool openRunDescriptors(RelayRun& run) {
  if (g_udpRuns.slot.openStop(&run.stop) && udpLinkOpen()) return true;
  __android_log_print(ANDROID_LOG_ERROR, RELAY_TAG, "socket failed: %s", strerror(errno));
  ErrorStorage::incrementCounter(ErrorStorage::ERR_UDP_SOCKET, 0);
  raise(run.env, Consts::Exception::UDP_CTRL_SOCKET_ERROR);
  return false;
}

void shutDown(const RelayRun& run) {
  __android_log_print(ANDROID_LOG_DEBUG, RELAY_TAG, "Closing resources..");
  udpLinkDetachRelay();
  close(run.ctrlFd);
  // Closing the wait set first spares closeSockets one deregistration per flow.
  closeRelayPoll();
  releaseFlowTable();
  __android_log_print(ANDROID_LOG_DEBUG, RELAY_TAG, "Going Down");
}

// Everything of a run within its hold on the link: the control socket, the wait, the loop.
void runAttached(RelayRun& run) {
  // Attached before the control socket is bound: a host that sees the port bound may send
  // through the tunnel at once.
  udpLinkAttachRelay();
  run.ctrlFd = createCtrlSock(run.env);
  if (run.ctrlFd == -1) {
    udpLinkDetachRelay();
    return;
  }
  if (!openWait(run)) {
    udpLinkDetachRelay();
    close(run.ctrlFd);
    return;
  }
  __android_log_print(ANDROID_LOG_DEBUG, RELAY_TAG, "Going Up");
  runRelay(run);
  shutDown(run);
}

// Everything of a run but the claim of the slot.
void runOnce(RelayRun& run) {
  if (!openRelayBuffers()) {
    __android_log_print(ANDROID_LOG_ERROR, RELAY_TAG, "socket failed: %s", strerror(ENOMEM));
    ErrorStorage::incrementCounter(ErrorStorage::ERR_UDP_SOCKET, 0);
    raise(run.env, Consts::Exception::UDP_CTRL_SOCKET_ERROR);
    return;
  }
  if (openRunDescriptors(run)) {
    runAttached(run);
    udpLinkClose();
  }
  closeRelayBuffers();
}

}  // namespace

int createCtrlSock(JNIEnv* env) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd == -1) {
    __android_log_print(ANDROID_LOG_ERROR, RELAY_TAG, "socket failed: %s", strerror(errno));
    ErrorStorage::incrementCounter(ErrorStorage::ERR_UDP_SOCKET, 0);
    raise(env, Consts::Exception::UDP_CTRL_SOCKET_ERROR);
    return -1;
  }
  // Without the option (a kernel that lacks it) drops go uncounted; the relay works alike.
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
  const sockaddr_in address = udpControlAddress();
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == -1) {
    __android_log_print(ANDROID_LOG_ERROR, RELAY_TAG, "bind failed: %s", strerror(errno));
    close(fd);
    ErrorStorage::incrementCounter(ErrorStorage::ERR_UDP_CTRL_BIND, 0);
    raise(env, Consts::Exception::UDP_CTRL_BIND_ERROR);
    return -1;
  }
  return fd;
}

int handleCtrl(JNIEnv* env, int ctrlFd) {
  unsigned char* buffer = relayControlBuffer(0);
  if (buffer == nullptr) {
    KPX_LOG_LIMITED(ANDROID_LOG_ERROR, RELAY_TAG, "UDP-CTRL recv() failed: %s", strerror(ENOMEM));
    ErrorStorage::incrementCounter(ErrorStorage::ERR_UDP_CTRL_RECV, ENOMEM);
    return 1;
  }
  sockaddr_in sender{};
  iovec data{buffer, PACKET_BUFFER_SIZE};
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(uint32_t))];
  msghdr message{};
  message.msg_name = &sender;
  message.msg_namelen = sizeof sender;
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t received = recvmsg(ctrlFd, &message, MSG_DONTWAIT);
  if (received < 0) {
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return 1;
    KPX_LOG_LIMITED(ANDROID_LOG_ERROR, RELAY_TAG, "UDP-CTRL recv() failed: %s", strerror(error));
    if (ErrorStorage::incrementCounter(ErrorStorage::ERR_UDP_CTRL_RECV, error) <= FAILURE_LIMIT)
      return 1;
    raise(env, Consts::Exception::UDP_READ_ERROR);
    return 0;
  }
  countDroppedDatagrams(message);
  if (received == 0) {
    dropUnknown(buffer, 0);
    return 1;
  }
  switch (isIPPacket(buffer[0]) ? CTRL_PACKET : buffer[0]) {
    case CTRL_EXIT:
      dropForeign("EXIT", sender);
      return 1;
    case CTRL_FLUSH:
      // From another app it would close every app's flows, answers on their way included.
      if (!sentFromThisProcess(sender)) {
        dropForeign("FLUSH", sender);
        return 1;
      }
      __android_log_print(ANDROID_LOG_DEBUG, RELAY_TAG, "[UDP CTRL] -> FLUSH");
      closeSockets();
      return 1;
    case CTRL_PACKET:
      dropForeign("PACKET", sender);
      return 1;
    default:
      dropUnknown(buffer, received);
      return 1;
  }
}

void handleLinkBatch() {
  BatchReceive batch;
  if (!batch.prepare(relayControlBuffer, RELAY_BATCH, 0))
    return;  // no memory: the packets wait for the next turn
  const int got = batch.receive(udpLinkRelayFd(), 0);
  if (got < 1) return;  // the readiness has gone; nothing else fails on a socket pair
  // Runs of UDP packets go out together; an echo request goes after the run before it, and
  // so does the drop of anything else.
  unsigned char* run[RELAY_BATCH];
  unsigned int lengths[RELAY_BATCH];
  int runLength = 0;
  for (int i = 0; i < got; ++i) {
    unsigned char* const packet = batch.slot(i);
    const unsigned int length = batch.length(i);
    const LinkPacket kind = classify(packet, length);
    if (kind == LinkPacket::kUdp) {
      run[runLength] = packet;
      lengths[runLength++] = length;
      continue;
    }
    handleOutgoingBatch(run, lengths, runLength);
    runLength = 0;
    if (kind == LinkPacket::kEcho)
      handleOutgoingEcho(packet, length);
    else
      dropUnknown(packet, static_cast<ssize_t>(length));
  }
  handleOutgoingBatch(run, lengths, runLength);
}

void startHandling(JNIEnv* env, int tunFd, bool dnsRedirect, int dnsPort) {
  RelayRun run;
  run.env = env;
  run.tunFd = tunFd;
  run.dns = {dnsRedirect, dnsPort};
  // From here on a stop request ends this run, also one made while it starts up.
  if (!g_udpRuns.slot.claim(&run.stop)) {
    refuseStart(env, RELAY_TAG, ALREADY_RUNNING);
    return;
  }
  {
    // Everything the run made is gone when the scope ends, before the slot is free again.
    RelayRunScope live(run);
    runOnce(run);
  }
  g_udpRuns.slot.release(&run.stop);
}

void stopHandling() {
  g_udpRuns.slot.requestStop();
}

extern "C" JNIEXPORT void JNICALL Java_com_kestrin_kpx_NativeUdpHookHandler_startHandling(
    JNIEnv* env, jobject, jint tunFd, jboolean dnsRedirect, jint dnsPort) {
  startHandling(env, tunFd, dnsRedirect != JNI_FALSE, dnsPort);
}

extern "C" JNIEXPORT void JNICALL Java_com_kestrin_kpx_NativeUdpHookHandler_stopHandling(JNIEnv*,
                                                                                         jobject) {
  stopHandling();
}
