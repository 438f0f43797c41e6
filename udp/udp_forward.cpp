#include "udp/udp_forward.h"

#include <netinet/in.h>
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
bool openUdpFlowSocket(UDPCacheEntry* flow) {
  return openFlowSocket<UDP_FLOW_SOCKET>(flow, openPeerSocket);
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

// Consecutive datagrams of one flow with the same TTL and DF, sent with sendmmsg: a datagram
// that asks for other options than the batch's ends the batch, and the socket is set to the
// batch's options before it is sent, so that each datagram leaves with its own.
class OutgoingBatch {
 public:
  OutgoingBatch(unsigned char* const* packets, const unsigned int* lengths)
      : m_packets(packets), m_lengths(lengths) {}

  int size() const { return m_count; }
  UDPCacheEntry* flow() const { return m_flow; }
  // Whether the datagram belongs to the batch's flow and asks for the batch's options.
  bool holds(const OutgoingDatagram& datagram) const {
    const SendOptions options = datagram.sendOptions();
    return m_count > 0 && options.ttl == m_options.ttl &&
           options.dontFragment == m_options.dontFragment && datagram.belongsTo(*m_flow);
  }
  void add(UDPCacheEntry* flow, int index, const OutgoingDatagram& datagram) {
    // Every datagram of the batch goes to the flow's one peer.
    if (m_count == 0) {
      m_to = flowPeer(*flow);
      m_options = datagram.sendOptions();
    }
    m_flow = flow;
    m_index[m_count] = index;
    m_data[m_count] = {const_cast<unsigned char*>(datagram.data()), datagram.dataLength()};
    m_messages[m_count] = {};
    msghdr& message = m_messages[m_count].msg_hdr;
    message.msg_name = &m_to.address;
    message.msg_namelen = m_to.length;
    message.msg_iov = &m_data[m_count];
    message.msg_iovlen = 1;
    ++m_count;
  }
  // Sends what the batch holds, never waiting, each datagram as sendto would: one that the
  // socket cannot take at once is dropped and counted, the rest still go; one that fails
  // otherwise fails its flow (unless only its path failed), and the datagrams behind it then
  // go one by one, each finding or making its flow anew.
  void flush() {
    applySendOptions(m_flow, m_options);
    int sent = 0;
    bool retried = false;
    while (sent < m_count) {
      const int n = sendmmsg(m_flow->socketFd, m_messages + sent,
                             static_cast<unsigned int>(m_count - sent), MSG_DONTWAIT);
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
    if (sent < m_count) {
      sendFailed(m_flow);
      for (int j = sent + 1; j < m_count; ++j)
        handleOutgoingUDP(m_packets[m_index[j]], m_lengths[m_index[j]]);
    }
    m_count = 0;
    m_flow = nullptr;
  }

 private:
  unsigned char* const* m_packets;
  const unsigned int* m_lengths;
  UDPCacheEntry* m_flow = nullptr;
  int m_count = 0;
  int m_index[RELAY_BATCH];
  FlowPeer m_to{};
  SendOptions m_options{};
  iovec m_data[RELAY_BATCH];
  mmsghdr m_messages[RELAY_BATCH];
};

}  // namespace

void handleOutgoingBatch(unsigned char* const* packets, const unsigned int* lengths, int count) {
  OutgoingBatch batch(packets, lengths);
  for (int i = 0; i < count; ++i) {
    OutgoingDatagram datagram;
    if (!datagram.parse(packets[i], lengths[i])) continue;
    // Another flow: what the batch holds goes first, so that the datagrams leave in the
    // order they came and no flow is looked up, made or evicted while a batch holds one.
    if (batch.size() > 0 && !batch.holds(datagram)) batch.flush();
    UDPCacheEntry* flow = batch.flow();
    if (flow != nullptr) {
      touchFlow(flow);
    } else {
      flow = datagram.findFlow();
      if (flow == nullptr) continue;
      if (flow->socketFd == -1 && !openUdpFlowSocket(flow)) continue;
    }
    batch.add(flow, i, datagram);
  }
  if (batch.size() > 0) batch.flush();
}

namespace {

// One datagram taken from the flow's socket behind its headers' room: received bytes
// (its real length, MSG_TRUNC), or -1 when the receive failed.
int takeAnswer(UDPCacheEntry* flow, unsigned char* buffer, ssize_t received,
               const PeerAddress& sender, int tunFd) {
  // The sender is checked first: a datagram from any other sender, an empty one included,
  // is dropped before it can touch the flow; an empty one from the peer is an empty answer.
  if (received >= 0 && !isFlowPeer(sender, flowPeer(*flow))) {
    char text[INET6_ADDRSTRLEN + 16];
    formatPeer(sender, text, sizeof text);
    KPX_LOG_LIMITED(ANDROID_LOG_ERROR, RELAY_TAG,
                    "REMOTE UDP recv(%d) dropped: sender %s is not the flow's peer", flow->socketFd,
                    text);
    ErrorStorage::incrementCounter(ErrorStorage::ERR_UDP_FOREIGN_ANSWER, 0);
    return 1;
  }
  if (received < 0) {
    const int error = errno;
    // The pending error of an ICMP error that came back, which its error queue hands over.
    if (failedWithPendingError(error)) return 1;
    KPX_LOG_LIMITED(ANDROID_LOG_ERROR, RELAY_TAG, "REMOTE UDP recv(%d) failed: %s", flow->socketFd,
                    strerror(error));
    ErrorStorage::incrementCounter(ErrorStorage::ERR_UDP_REMOTE_RECV, error);
    // A readiness that has vanished (the datagram taken back, say for a bad checksum) is
    // no failure of the flow.
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR ? 1 : 0;
  }
  touchFlow(flow);
  const unsigned int most = PACKET_BUFFER_SIZE - answerHeaderSize(*flow);
  if (static_cast<size_t>(received) > most) {
    KPX_LOG_LIMITED(ANDROID_LOG_ERROR, RELAY_TAG,
                    "REMOTE UDP recv(%d) dropped: answer of %d bytes exceeds %d", flow->socketFd,
                    static_cast<int>(received), static_cast<int>(most));
    ErrorStorage::incrementCounter(ErrorStorage::ERR_UDP_ANSWER_TRUNCATED, 0);
    return 1;
  }
  return deliverAnswer(*flow, buffer, static_cast<unsigned int>(received), tunFd);
}

// Takes up to most datagrams from the flow's socket with one recvmmsg into the run's answer
// slots and delivers each in order. 0 as soon as one fails the flow.
int serveAnswers(UDPCacheEntry* flow, int tunFd, int most) {
  if (!relayReportedErrors(flow, tunFd)) return 1;  // errors alone were reported
  // The data goes behind room for the headers of the flow's IP version. Nothing needs
  // clearing: the headers are all written before a packet goes out, and the data is what was
  // received.
  BatchReceive batch;
  PeerAddress none{};
  if (!batch.prepare(relayAnswerBuffer, most, answerHeaderSize(*flow)))
    return takeAnswer(flow, nullptr, -1, none, tunFd);
  // MSG_TRUNC gives each datagram's real length, so an answer that does not fit is known.
  // Not waiting keeps a readiness that has vanished from stalling the whole relay, and ends
  // the batch at the last datagram that is there.
  int got = batch.receive(flow->socketFd, MSG_TRUNC);
  // Once more after the pending error of an ICMP error, which fails the receive that meets it.
  if (got < 0 && failedWithPendingError(errno)) got = batch.receive(flow->socketFd, MSG_TRUNC);
  if (got < 0) return takeAnswer(flow, batch.slot(0), -1, none, tunFd);
  for (int i = 0; i < got; ++i) {
    if (takeAnswer(flow, batch.slot(i), static_cast<ssize_t>(batch.length(i)), batch.sender(i),
                   tunFd) == 0)
      return 0;
  }
  return 1;
}

}  // namespace

int handleIncomingUDP(UDPCacheEntry* flow, int tunFd) {
  return serveAnswers(flow, tunFd, 1);
}

int drainIncomingUDP(UDPCacheEntry* flow, int tunFd) {
  return serveAnswers(flow, tunFd, RELAY_BATCH);
}
