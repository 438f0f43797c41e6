#include "udp/udp_forward.h"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/net_constants.h"
#include "common/tun_write.h"
#include "errors/error_storage.h"
#include "log/log.h"
#include "log/rate_limit.h"
#include "udp/batch_receive.h"
#include "udp/error_queue.h"
#include "udp/error_relay.h"
#include "udp/flow_socket.h"
#include "udp/flow_table.h"
#include "udp/relay_figures.h"
#include "udp/relay_run.h"
#include "udp/relay_tag.h"
#include "udp/udp_buffers.h"
#include "udp/udp_datagram.h"
#include "udp/udp_endpoint.h"
#include "udp/udp_poll.h"

namespace {

constexpr FlowSocketTexts UDP_FLOW_SOCKET{
    "UDP-CTRL handleOutgoingUDP - failed to create a socket for Internet transmission: %s",
    "UDP-CTRL handleOutgoingUDP - failed to protect a socket for Internet transmission: %s",
    "UDP-CTRL handleOutgoingUDP - failed to watch a socket for answers: %s",
    ErrorStorage::ERR_UDP_SOCKET};

// Gives a new flow its socket; on failure the flow is deleted and false returned.
// A flow shares its app endpoint's socket, but for a redirected DNS query, which has its own to
// the local service.
bool openUdpFlowSocket(UDPCacheEntry* flow) {
  return openFlowSocket<UDP_FLOW_SOCKET>(flow, openPeerSocket, !redirectsQuery(*flow));
}

// Wraps the answer of received bytes behind its headers' room and writes it into the TUN
// device.
int deliverAnswer(const UDPCacheEntry& flow, unsigned char* buffer, unsigned int received,
                  int tunFd) {
  const unsigned int n = received + answerHeaderSize(flow);
  if (!buildAnswerHeaders(flow, buffer, n)) {
    KPX_LOG_LIMITED(ANDROID_LOG_ERROR, RELAY_TAG, "REMOTE UDP buildUDP(%d) failed: %s",
                    flow.socketFd, strerror(errno));
    ErrorStorage::incrementCounter(ErrorStorage::ERR_UDP_BUILD_REPLY, errno);
    return 0;
  }
  // A write that fails loses this answer only: the device, not the flow, is at fault, and
  // the flow's next answer may well get through.
  ssize_t written = writeToTun(tunFd, buffer, n);
  if (written == -1) {
    KPX_LOG_LIMITED(ANDROID_LOG_ERROR, RELAY_TAG,
                    "REMOTE UDP write to TUN (from %d) failed: err=%s", flow.socketFd,
                    strerror(errno));
    ErrorStorage::incrementCounter(ErrorStorage::ERR_UDP_TUN_WRITE, errno);
    return 1;
  }
  countRelayToApp(flow, n);
  if (static_cast<size_t>(written) < n) {
    KPX_LOG_LIMITED(ANDROID_LOG_ERROR, RELAY_TAG,
                    "REMOTE UDP write to TUN (from %d) failed: %d < %d", flow.socketFd,
                    static_cast<int>(written), static_cast<int>(n));
    ErrorStorage::incrementCounter(ErrorStorage::ERR_UDP_TUN_SHORT_WRITE,
                                   static_cast<int>(written));
  }
  return 1;
}

// A full send buffer drops the datagram, as a full link would; the flow goes on.
void sendDropped(int error) {
  KPX_LOG_LIMITED(ANDROID_LOG_ERROR, RELAY_TAG,
                  "UDP-CTRL handleOutgoingUDP could not send a UDP at once, dropped: %s",
                  strerror(error));
  ErrorStorage::incrementCounter(ErrorStorage::ERR_UDP_SEND_DROPPED, error);
}

// Whether a route may yet come for the flow's peer: never for an IPv4-mapped one, which an
// application's IPv6-only flow socket cannot reach on any network.
bool routeMayCome(const UDPCacheEntry& flow) {
  const FlowPeer to = flowPeer(flow);
  return to.address.any.sa_family != AF_INET6 || !IN6_IS_ADDR_V4MAPPED(&to.address.v6.sin6_addr);
}

// A failed send: counted, and the flow closed unless only its path failed, for now.
void sendFailed(UDPCacheEntry* flow) {
  const int error = errno;
  KPX_LOG_LIMITED(ANDROID_LOG_ERROR, RELAY_TAG,
                  "UDP-CTRL handleOutgoingUDP failed to send a UDP to the Internet: %s",
                  strerror(error));
  // The local error that the refusal queued names no port: the endpoint keeps it.
  if (error == EMSGSIZE && flow->endpoint != nullptr) flow->endpoint->refusedPort = flow->dstPort;
  if (!sendFailedForThePath(error) || !routeMayCome(*flow)) dropFlow(flow);
  ErrorStorage::incrementCounter(ErrorStorage::ERR_UDP_SENDTO, error);
}

}  // namespace

void handleOutgoingUDP(unsigned char* data, unsigned int length) {
  OutgoingDatagram datagram;
  if (!datagram.parse(data, length)) return;
  UDPCacheEntry* flow = datagram.findFlow();
  if (flow == nullptr) return;
  if (flow->socketFd == -1 && !openUdpFlowSocket(flow)) return;
  countRelayFromApp(*flow, length);
  applySendOptions(flow, datagram.sendOptions());
  const FlowPeer to = flowPeer(*flow);
  // An empty datagram is sent as one; once more after the pending error of an ICMP error.
  const auto send = [&] {
    return sendto(flow->socketFd, datagram.data(), datagram.dataLength(), MSG_DONTWAIT,
                  &to.address.any, to.length) != -1;
  };
  if (send() || (failedWithPendingError(errno) && send())) return;
  if (sendWouldBlock(errno)) {
    sendDropped(errno);
    return;
  }
  sendFailed(flow);
}

namespace {

// Consecutive datagrams that go out on one socket with the same TTL and DF, sent with one
// sendmmsg, each to its own flow's peer: the datagrams of one flow, or of the flows of one app
// endpoint, which share its socket. A datagram that asks for other options than the batch's,
// or goes out on another socket, ends the batch, and the socket is set to the batch's options
// before it is sent, so that each datagram leaves with its own.
class OutgoingBatch {
 public:
  OutgoingBatch(unsigned char* const* packets, const unsigned int* lengths)
      : m_packets(packets), m_lengths(lengths) {}

  int size() const { return m_count; }
  // The flow of the datagram when it may join the batch: an existing flow whose socket is the
  // batch's, with the batch's options; null when not. *known is the flow that a look-up found
  // for it, of any socket, or null when none was made or found.
  UDPCacheEntry* joins(const OutgoingDatagram& datagram, UDPCacheEntry** known) const {
    *known = nullptr;
    if (m_count == 0 || !sameOptions(datagram.sendOptions())) return nullptr;
    UDPCacheEntry* last = m_flows[m_count - 1];
    if (datagram.belongsTo(*last)) return last;
    if (last->endpoint == nullptr) return nullptr;
    *known = datagram.knownFlow();
    return *known != nullptr && (*known)->endpoint == last->endpoint ? *known : nullptr;
  }
  void add(UDPCacheEntry* flow, int index, const OutgoingDatagram& datagram) {
    if (m_count == 0) m_options = datagram.sendOptions();
    m_flows[m_count] = flow;
    m_to[m_count] = flowPeer(*flow);
    m_index[m_count] = index;
    m_data[m_count] = {const_cast<unsigned char*>(datagram.data()), datagram.dataLength()};
    m_messages[m_count] = {};
    msghdr& message = m_messages[m_count].msg_hdr;
    message.msg_name = &m_to[m_count].address;
    message.msg_namelen = m_to[m_count].length;
    message.msg_iov = &m_data[m_count];
    message.msg_iovlen = 1;
    ++m_count;
  }
  // Sends what the batch holds, never waiting, each datagram as sendto would: one that the
  // socket cannot take at once is dropped and counted, the rest still go; one that fails
  // otherwise fails its flow (unless only its path failed), and the datagrams behind it then
  // go one by one, each finding or making its flow anew. True when every datagram went, so
  // that no flow was closed, made or evicted.
  bool flush() {
    UDPCacheEntry* first = m_flows[0];
    applySendOptions(first, m_options);
    const int fd = first->socketFd;
    int sent = 0;
    bool retried = false;
    while (sent < m_count) {
      const int n =
          sendmmsg(fd, m_messages + sent, static_cast<unsigned int>(m_count - sent), MSG_DONTWAIT);
      if (n >= 0) {
        sent += n;
        continue;
      }
      if (!retried && failedWithPendingError(errno)) {
        retried = true;
        continue;
      }
      if (!sendWouldBlock(errno)) break;
      sendDropped(errno);
      ++sent;
    }
    const int count = m_count;
    m_count = 0;
    for (int j = 0; j < sent; ++j) countRelayFromApp(*m_flows[j], m_lengths[m_index[j]]);
    if (sent == count) return true;
    sendFailed(m_flows[sent]);
    for (int j = sent + 1; j < count; ++j)
      handleOutgoingUDP(m_packets[m_index[j]], m_lengths[m_index[j]]);
    return false;
  }

 private:
  bool sameOptions(SendOptions options) const {
    return options.ttl == m_options.ttl && options.dontFragment == m_options.dontFragment;
  }

  unsigned char* const* m_packets;
  const unsigned int* m_lengths;
  int m_count = 0;
  SendOptions m_options{};
  UDPCacheEntry* m_flows[RELAY_BATCH];
  int m_index[RELAY_BATCH];
  FlowPeer m_to[RELAY_BATCH];
  iovec m_data[RELAY_BATCH];
  mmsghdr m_messages[RELAY_BATCH];
};

}  // namespace

void handleOutgoingBatch(unsigned char* const* packets, const unsigned int* lengths, int count) {
  OutgoingBatch batch(packets, lengths);
  for (int i = 0; i < count; ++i) {
    OutgoingDatagram datagram;
    if (!datagram.parse(packets[i], lengths[i])) continue;
    UDPCacheEntry* known = nullptr;
    UDPCacheEntry* flow = batch.joins(datagram, &known);
    if (flow != nullptr) {
      touchFlow(flow);
      batch.add(flow, i, datagram);
      continue;
    }
    // Another socket or other options: what the batch holds goes first, so that the
    // datagrams leave in the order they came and no flow is made or evicted while a batch
    // holds one. The flow that joins() found is still there unless the flush failed one.
    const bool kept = batch.size() == 0 || batch.flush();
    if (kept && known != nullptr) {
      touchFlow(known);
      flow = known;
    } else {
      flow = datagram.findFlow();
    }
    if (flow == nullptr) continue;
    if (flow->socketFd == -1 && !openUdpFlowSocket(flow)) continue;
    batch.add(flow, i, datagram);
  }
  if (batch.size() > 0) batch.flush();
}

namespace {

// A datagram from a sender that the socket's flows have not sent to: dropped before it can
// touch any flow (an empty one included).
int foreignAnswer(int fd, const PeerAddress& sender) {
  char text[INET6_ADDRSTRLEN + 16];
  formatPeer(sender, text, sizeof text);
  KPX_LOG_LIMITED(ANDROID_LOG_ERROR, RELAY_TAG,
                  "REMOTE UDP recv(%d) dropped: sender %s is not the flow's peer", fd, text);
  ErrorStorage::incrementCounter(ErrorStorage::ERR_UDP_FOREIGN_ANSWER, 0);
  return 1;
}

// A receive that failed on fd: counted; whether the socket is still good (a readiness that
// has vanished, the datagram taken back, say for a bad checksum, is no failure of it).
bool receiveFailed(int fd) {
  const int error = errno;
  // The pending error of an ICMP error that came back, which its error queue hands over.
  if (failedWithPendingError(error)) return true;
  KPX_LOG_LIMITED(ANDROID_LOG_ERROR, RELAY_TAG, "REMOTE UDP recv(%d) failed: %s", fd,
                  strerror(error));
  ErrorStorage::incrementCounter(ErrorStorage::ERR_UDP_REMOTE_RECV, error);
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

// The flow's answer of received bytes (its real length, MSG_TRUNC) behind its headers' room:
// delivered when it fits.
int takeAnswer(UDPCacheEntry* flow, unsigned char* buffer, size_t received, int tunFd) {
  touchFlow(flow);
  const unsigned int most = PACKET_BUFFER_SIZE - answerHeaderSize(*flow);
  if (received > most) {
    KPX_LOG_LIMITED(ANDROID_LOG_ERROR, RELAY_TAG,
                    "REMOTE UDP recv(%d) dropped: answer of %d bytes exceeds %d", flow->socketFd,
                    static_cast<int>(received), static_cast<int>(most));
    ErrorStorage::incrementCounter(ErrorStorage::ERR_UDP_ANSWER_TRUNCATED, 0);
    return 1;
  }
  return deliverAnswer(*flow, buffer, static_cast<unsigned int>(received), tunFd);
}

// The flow of endpoint that sends to sender: the one whose answers sender's are; null when
// the endpoint's application has not sent to it.
UDPCacheEntry* answeredFlow(const AppEndpoint& endpoint, const PeerAddress& sender) {
  UDPCacheEntry* flow = nullptr;
  if (endpoint.ipVersion == 6 && sender.any.sa_family == AF_INET6) {
    Ipv6Address from;
    std::memcpy(from.bytes, &sender.v6.sin6_addr, sizeof from.bytes);
    flow = findUdpFlow6(endpoint.address6, endpoint.port, from, ntohs(sender.v6.sin6_port));
  } else if (endpoint.ipVersion == 4 && sender.any.sa_family == AF_INET) {
    flow = findUdpFlow(endpoint.address, endpoint.port, ntohl(sender.v4.sin_addr.s_addr),
                       ntohs(sender.v4.sin_port));
  }
  return flow != nullptr && flow->endpoint == &endpoint ? flow : nullptr;
}

// The flow of the endpoint that an error of its socket is about: the one that sends to the
// error's destination. An error that the relay's own kernel raised names no port; it is about
// the endpoint's datagram that its send refused last.
const UDPCacheEntry* erringFlow(void* context, const QueuedError& error) {
  const auto* endpoint = static_cast<const AppEndpoint*>(context);
  PeerAddress to = error.destination;
  uint16_t& port = to.any.sa_family == AF_INET6 ? to.v6.sin6_port : to.v4.sin_port;
  if (port == 0) port = htons(endpoint->refusedPort);
  return answeredFlow(*endpoint, to);
}

// relayReportedErrors for the socket of endpoint, whose errors may be about any of its flows.
bool relayEndpointErrors(AppEndpoint* endpoint, int tunFd) {
  const uint32_t events = readyFlowEvents();
  if ((events & EPOLLERR) == 0) return true;
  return relayQueuedErrorsOf(endpoint->socketFd, erringFlow, endpoint, tunFd) == 0 ||
         (events & EPOLLIN) != 0;
}

// Takes up to most datagrams from the endpoint's socket with one recvmmsg into the run's
// answer slots, and delivers each to the flow of its sender, in order. A shared socket does
// not fail its flows: a receive that fails is counted, and the sockets that the kernel has
// closed under the relay are found by the collection's probe.
void serveEndpointAnswers(AppEndpoint* endpoint, int tunFd, int most) {
  if (!relayEndpointErrors(endpoint, tunFd)) return;  // errors alone were reported
  BatchReceive batch;
  const int fd = endpoint->socketFd;
  if (!batch.prepare(relayAnswerBuffer, most, answerHeaderSize(endpoint->ipVersion))) {
    receiveFailed(fd);
    return;
  }
  int got = batch.receive(fd, MSG_TRUNC);
  // Once more after the pending error of an ICMP error, which fails the receive that meets it.
  if (got < 0 && failedWithPendingError(errno)) got = batch.receive(fd, MSG_TRUNC);
  if (got < 0) receiveFailed(fd);
  for (int i = 0; i < got; ++i) {
    UDPCacheEntry* flow = answeredFlow(*endpoint, batch.sender(i));
    if (flow == nullptr)
      foreignAnswer(fd, batch.sender(i));
    else
      takeAnswer(flow, batch.slot(i), batch.length(i), tunFd);
  }
}

// Takes up to most datagrams from a socket of the flow's own with one recvmmsg into the run's
// answer slots and delivers each in order. 0 as soon as one fails the flow.
int serveOwnAnswers(UDPCacheEntry* flow, int tunFd, int most) {
  if (!relayReportedErrors(flow, tunFd)) return 1;  // errors alone were reported
  // The data goes behind room for the headers of the flow's IP version. Nothing needs
  // clearing: the headers are all written before a packet goes out, and the data is what was
  // received.
  BatchReceive batch;
  if (!batch.prepare(relayAnswerBuffer, most, answerHeaderSize(*flow)))
    return receiveFailed(flow->socketFd) ? 1 : 0;
  // MSG_TRUNC gives each datagram's real length, so an answer that does not fit is known.
  // Not waiting keeps a readiness that has vanished from stalling the whole relay, and ends
  // the batch at the last datagram that is there.
  int got = batch.receive(flow->socketFd, MSG_TRUNC);
  // Once more after the pending error of an ICMP error, which fails the receive that meets it.
  if (got < 0 && failedWithPendingError(errno)) got = batch.receive(flow->socketFd, MSG_TRUNC);
  if (got < 0) return receiveFailed(flow->socketFd) ? 1 : 0;
  const FlowPeer peer = flowPeer(*flow);
  for (int i = 0; i < got; ++i) {
    // The sender is checked first: a datagram from any other sender is dropped before it
    // can touch the flow; an empty one from the peer is an empty answer.
    const int kept = isFlowPeer(batch.sender(i), peer)
                         ? takeAnswer(flow, batch.slot(i), batch.length(i), tunFd)
                         : foreignAnswer(flow->socketFd, batch.sender(i));
    if (kept == 0) return 0;
  }
  return 1;
}

int serveAnswers(UDPCacheEntry* flow, int tunFd, int most) {
  if (flow->endpoint == nullptr) return serveOwnAnswers(flow, tunFd, most);
  serveEndpointAnswers(flow->endpoint, tunFd, most);
  return 1;
}

}  // namespace

int handleIncomingUDP(UDPCacheEntry* flow, int tunFd) {
  return serveAnswers(flow, tunFd, 1);
}

int drainIncomingUDP(UDPCacheEntry* flow, int tunFd) {
  return serveAnswers(flow, tunFd, RELAY_BATCH);
}

void drainEndpointAnswers(AppEndpoint* endpoint, int tunFd) {
  serveEndpointAnswers(endpoint, tunFd, RELAY_BATCH);
}
