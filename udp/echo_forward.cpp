#include "udp/echo_forward.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bridge/callbacks.h"
#include "common/net_constants.h"
#include "common/tun_write.h"
#include "errors/error_storage.h"
#include "icmp/icmp_echo.h"
#include "log/log.h"
#include "log/rate_limit.h"
#include "packet/packet.h"
#include "udp/udp_buffers.h"
#include "udp/udp_cache.h"
#include "udp/udp_forward.h"
#include "udp/udp_poll.h"

namespace {

constexpr const char* TAG = "[NDK] UdpHookHandler";
// A reply is received behind room for the IPv4 header that buildEchoReply writes, so that
// wrapping it moves nothing.
constexpr unsigned int REPLY_OFFSET = 20;
constexpr unsigned int MAX_REPLY = PACKET_BUFFER_SIZE - REPLY_OFFSET;

void dropFlow(UDPCacheEntry* flow) {
  closeFlowSocket(flow);
  deleteCacheEntry(flow);
}

// Out of descriptors, the least recently active flow gives up its own, once, as for UDP.
int newEchoSocket(const UDPCacheEntry* flow) {
  int fd = openEchoSocket();
  if (fd == -1 && (errno == EMFILE || errno == ENFILE) && evictOldestFlow(flow, errno))
    fd = openEchoSocket();
  return fd;
}

// Gives a new echo flow its socket: opened, protected from the VPN, registered for replies.
// On failure the flow is deleted and false returned.
bool openEchoFlowSocket(UDPCacheEntry* flow) {
  const int fd = newEchoSocket(flow);
  if (fd == -1) {
    const int error = errno;
    KPX_LOG_LIMITED(ANDROID_LOG_ERROR, TAG, "ICMP echo: no socket for the flow: %s",
                    strerror(error));
    deleteCacheEntry(flow);
    ErrorStorage::incrementCounter(ErrorStorage::ERR_ICMP_SOCKET, error);
    return false;
  }
  if (!JNIUtils::protect(g_udpEnv, fd)) {
    const int error = errno;
    KPX_LOG_LIMITED(ANDROID_LOG_ERROR, TAG, "ICMP echo: failed to protect the flow's socket: %s",
                    strerror(error));
    close(fd);
    deleteCacheEntry(flow);
    ErrorStorage::incrementCounter(ErrorStorage::ERR_UDP_PROTECT, error);
    return false;
  }
  if (!watchFlowSocket(fd, flow)) {
    const int error = errno;
    KPX_LOG_LIMITED(ANDROID_LOG_ERROR, TAG,
                    "ICMP echo: failed to watch the flow's socket for replies: %s",
                    strerror(error));
    close(fd);
    deleteCacheEntry(flow);
    ErrorStorage::incrementCounter(ErrorStorage::ERR_ICMP_SOCKET, error);
    return false;
  }
  flow->socketFd = fd;
  return true;
}

bool sendWouldBlock(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS;
}

void replyDropped(const UDPCacheEntry& flow, const char* why, int detail) {
  KPX_LOG_LIMITED(ANDROID_LOG_ERROR, TAG, "ICMP echo reply (%d) dropped: %s", flow.socketFd, why);
  ErrorStorage::incrementCounter(ErrorStorage::ERR_ICMP_REPLY_DROPPED, detail);
}

bool fromDestination(const UDPCacheEntry& flow, const sockaddr_in& sender) {
  return sender.sin_family == AF_INET && ntohl(sender.sin_addr.s_addr) == flow.dstIP;
}

// Wraps the reply of received bytes at slot + REPLY_OFFSET and writes it into the TUN device.
void deliverReply(UDPCacheEntry* flow, unsigned char* slot, unsigned int received, int tunFd) {
  const unsigned int n = buildEchoReply(slot + REPLY_OFFSET, received, flow->dstIP, flow->srcIP,
                                        flow->srcPort, slot, PACKET_BUFFER_SIZE);
  if (n == 0) {
    replyDropped(*flow, "not an echo reply", 0);
    return;
  }
  const ssize_t written = writeToTun(tunFd, slot, n);
  if (written == -1) {
    const int error = errno;
    replyDropped(*flow, strerror(error), error);
  } else if (static_cast<size_t>(written) < n) {
    replyDropped(*flow, "short write to TUN", EMSGSIZE);
  }
}

// One reply of received bytes (truncated: it did not fit) from sender.
void takeReply(UDPCacheEntry* flow, unsigned char* slot, unsigned int received, bool truncated,
               const sockaddr_in& sender, int tunFd) {
  if (!fromDestination(*flow, sender)) {
    char address[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &sender.sin_addr, address, sizeof address);
    KPX_LOG_LIMITED(ANDROID_LOG_ERROR, TAG,
                    "ICMP echo reply (%d) dropped: sender %s is not the flow's destination",
                    flow->socketFd, address);
    ErrorStorage::incrementCounter(ErrorStorage::ERR_ICMP_FOREIGN_REPLY, 0);
    return;
  }
  touchFlow(flow);
  if (truncated || received > MAX_REPLY) {
    replyDropped(*flow, "too long for one packet", 0);
    return;
  }
  deliverReply(flow, slot, received, tunFd);
}

// A failed receive: 1 when only the readiness has gone, 0 when the flow has failed.
int receiveFailed(const UDPCacheEntry& flow, int error) {
  replyDropped(flow, strerror(error), error);
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR ? 1 : 0;
}

}  // namespace

void handleOutgoingEcho(unsigned char* data, unsigned int length) {
  EchoRequest request{};
  if (!parseEchoRequest(data, length, &request)) {
    ErrorStorage::incrementCounter(ErrorStorage::ERR_INVALID_PACKET, 0);
    return;
  }
  Packet packet(data, length);
  UDPCacheEntry* flow = addOrRetrieveEntry(packet);
  if (flow == nullptr) return;
  if (flow->socketFd == -1 && !openEchoFlowSocket(flow)) return;
  if (sendEchoRequest(flow->socketFd, request) != -1) return;
  const int error = errno;
  KPX_LOG_LIMITED(ANDROID_LOG_ERROR, TAG, "ICMP echo request (%d) not sent: %s", flow->socketFd,
                  strerror(error));
  if (!sendWouldBlock(error)) dropFlow(flow);
  ErrorStorage::incrementCounter(ErrorStorage::ERR_ICMP_SEND, error);
}

int drainIncomingEcho(UDPCacheEntry* flow, int tunFd) {
  mmsghdr messages[RELAY_BATCH] = {};
  iovec data[RELAY_BATCH];
  sockaddr_in senders[RELAY_BATCH] = {};
  unsigned char* slots[RELAY_BATCH];
  for (int i = 0; i < RELAY_BATCH; ++i) {
    // The headers' 20 bytes are all written before a packet goes out; nothing needs clearing.
    slots[i] = relayAnswerBuffer(i);
    if (slots[i] == nullptr) return receiveFailed(*flow, ENOMEM);
    data[i] = {slots[i] + REPLY_OFFSET, MAX_REPLY};
    messages[i].msg_hdr.msg_name = &senders[i];
    messages[i].msg_hdr.msg_namelen = sizeof senders[i];
    messages[i].msg_hdr.msg_iov = &data[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  const int got = recvmmsg(flow->socketFd, messages, RELAY_BATCH, MSG_DONTWAIT, nullptr);
  if (got < 0) return receiveFailed(*flow, errno);
  for (int i = 0; i < got; ++i) {
    const bool truncated = (messages[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
    takeReply(flow, slots[i], messages[i].msg_len, truncated, senders[i], tunFd);
  }
  return 1;
}
