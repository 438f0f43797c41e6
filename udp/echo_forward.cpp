#include "udp/echo_forward.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/net_constants.h"
#include "common/tun_write.h"
#include "errors/error_storage.h"
#include "icmp/icmp_echo.h"
#include "log/log.h"
#include "log/rate_limit.h"
#include "packet/packet.h"
#include "packet/packet6.h"
#include "udp/batch_receive.h"
#include "udp/error_queue.h"
#include "udp/error_relay.h"
#include "udp/flow_socket.h"
#include "udp/flow_table.h"
#include "udp/relay_run.h"
#include "udp/relay_tag.h"
#include "udp/udp_buffers.h"
#include "udp/udp_poll.h"

namespace {

// A reply is received behind room for the IP header that buildEchoReply or buildEchoReply6
// writes, so that wrapping it moves nothing.
unsigned int replyOffset(const UDPCacheEntry& flow) {
  return flow.ipVersion == 6 ? IPV6_HEADER_SIZE : IPV4_HEADER_SIZE;
}

int openSocketFor(const UDPCacheEntry& flow) {
  return flow.ipVersion == 6 ? openEchoSocket6() : openEchoSocket();
}

constexpr FlowSocketTexts ECHO_FLOW_SOCKET{
    "ICMP echo: no socket for the flow: %s", "ICMP echo: failed to protect the flow's socket: %s",
    "ICMP echo: failed to watch the flow's socket for replies: %s", ErrorStorage::ERR_ICMP_SOCKET};

void replyDropped(const UDPCacheEntry& flow, const char* why, int detail) {
  KPX_LOG_LIMITED(ANDROID_LOG_ERROR, RELAY_TAG, "ICMP echo reply (%d) dropped: %s", flow.socketFd,
                  why);
  ErrorStorage::incrementCounter(ErrorStorage::ERR_ICMP_REPLY_DROPPED, detail);
}

bool fromDestination(const UDPCacheEntry& flow, const PeerAddress& sender) {
  if (flow.ipVersion == 6) {
    const unsigned char* destination = flowAddresses6(flow)->dst.bytes;
    return sender.any.sa_family == AF_INET6 &&
           std::memcmp(&sender.v6.sin6_addr, destination, IPV6_ADDRESS_SIZE) == 0;
  }
  return sender.any.sa_family == AF_INET && ntohl(sender.v4.sin_addr.s_addr) == flow.dstIP;
}

unsigned int wrapReply(const UDPCacheEntry& flow, unsigned char* slot, unsigned int received) {
  if (flow.ipVersion == 6) {
    const FlowAddresses6& addresses = *flowAddresses6(flow);
    return buildEchoReply6(slot + IPV6_HEADER_SIZE, received, addresses.dst, addresses.src,
                           flow.srcPort, slot, PACKET_BUFFER_SIZE);
  }
  return buildEchoReply(slot + IPV4_HEADER_SIZE, received, flow.dstIP, flow.srcIP, flow.srcPort,
                        slot, PACKET_BUFFER_SIZE);
}

// Wraps the reply of received bytes behind its room for the header and writes it into the
// TUN device.
void deliverReply(UDPCacheEntry* flow, unsigned char* slot, unsigned int received, int tunFd) {
  const unsigned int n = wrapReply(*flow, slot, received);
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
               const PeerAddress& sender, int tunFd) {
  if (!fromDestination(*flow, sender)) {
    char address[INET6_ADDRSTRLEN];
    formatAddress(sender, address, sizeof address);
    KPX_LOG_LIMITED(ANDROID_LOG_ERROR, RELAY_TAG,
                    "ICMP echo reply (%d) dropped: sender %s is not the flow's destination",
                    flow->socketFd, address);
    ErrorStorage::incrementCounter(ErrorStorage::ERR_ICMP_FOREIGN_REPLY, 0);
    return;
  }
  touchFlow(flow);
  if (truncated || received > PACKET_BUFFER_SIZE - replyOffset(*flow)) {
    replyDropped(*flow, "too long for one packet", 0);
    return;
  }
  deliverReply(flow, slot, received, tunFd);
}

// A failed receive: 1 when only the readiness has gone, 0 when the flow has failed.
int receiveFailed(const UDPCacheEntry& flow, int error) {
  // The pending error of an ICMP error that came back, which its error queue hands over.
  if (failedWithPendingError(error)) return 1;
  replyDropped(flow, strerror(error), error);
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR ? 1 : 0;
}

// A failed send of flow's request: dropped, and the flow closed unless the socket could only
// not take it at once or only its path failed.
void sendFailed(UDPCacheEntry* flow) {
  const int error = errno;
  KPX_LOG_LIMITED(ANDROID_LOG_ERROR, RELAY_TAG, "ICMP echo request (%d) not sent: %s",
                  flow->socketFd, strerror(error));
  if (!sendWouldBlock(error) && !sendFailedForThePath(error)) dropFlow(flow);
  ErrorStorage::incrementCounter(ErrorStorage::ERR_ICMP_SEND, error);
}

// One echo request of the family: parsed (ERR_INVALID_PACKET with invalidDetail when it is
// none), its flow found or made, with its socket, and the request sent on that socket.
template <class Request, class FamilyPacket,
          bool (*parse)(const unsigned char*, unsigned int, Request*),
          long (*send)(int, const Request&)>
void forwardEcho(unsigned char* data, unsigned int length, int invalidDetail) {
  Request request{};
  if (!parse(data, length, &request)) {
    ErrorStorage::incrementCounter(ErrorStorage::ERR_INVALID_PACKET, invalidDetail);
    return;
  }
  FamilyPacket packet(data, length);
  UDPCacheEntry* flow = addOrRetrieveEntry(packet);
  if (flow == nullptr) return;
  if (flow->socketFd == -1 && !openFlowSocket<ECHO_FLOW_SOCKET>(flow, openSocketFor)) return;
  // The request leaves with the application's TTL or hop limit and DF, as a traceroute's
  // probes must.
  applySendOptions(flow, sendOptionsOf(data));
  // Once more after the pending error of an ICMP error, which fails the send that follows it.
  if (send(flow->socketFd, request) == -1 &&
      (!failedWithPendingError(errno) || send(flow->socketFd, request) == -1))
    sendFailed(flow);
}

}  // namespace

void handleOutgoingEcho(unsigned char* data, unsigned int length) {
  if (length > 0 && (data[0] >> 4) == 6)
    forwardEcho<EchoRequest6, Packet6, parseEchoRequest6, sendEchoRequest6>(data, length, 6);
  else
    forwardEcho<EchoRequest, Packet, parseEchoRequest, sendEchoRequest>(data, length, 0);
}

int drainIncomingEcho(UDPCacheEntry* flow, int tunFd) {
  // The header is all written before a packet goes out; nothing needs clearing.
  if (!relayReportedErrors(flow, tunFd)) return 1;  // errors alone were reported
  BatchReceive batch;
  if (!batch.prepare(relayAnswerBuffer, RELAY_BATCH, replyOffset(*flow)))
    return receiveFailed(*flow, errno);
  int got = batch.receive(flow->socketFd, 0);
  // Once more after the pending error of an ICMP error, which fails the receive that meets it.
  if (got < 0 && failedWithPendingError(errno)) got = batch.receive(flow->socketFd, 0);
  if (got < 0) return receiveFailed(*flow, errno);
  for (int i = 0; i < got; ++i)
    takeReply(flow, batch.slot(i), batch.length(i), batch.truncated(i), batch.sender(i), tunFd);
  return 1;
}
