#include "udp/error_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "common/net_constants.h"
#include "common/tun_write.h"
#include "errors/error_storage.h"
#include "icmp/icmp_error.h"
#include "log/log.h"
#include "log/rate_limit.h"
#include "udp/error_queue.h"
#include "udp/flow_socket.h"
#include "udp/flow_table.h"
#include "udp/relay_run.h"
#include "udp/relay_tag.h"
#include "udp/udp_buffers.h"
#include "udp/udp_endpoint.h"
#include "udp/udp_poll.h"

namespace {

// The TTL or hop limit of a quote whose flow's socket has not been set to one.
constexpr uint8_t DEFAULT_TTL = 64;
// The counters' detail of an ICMPv6 type: above every IPv4 one that is written.
constexpr int ICMPV6_DETAIL = 128;

bool isEcho(const UDPCacheEntry& flow) {
  return flow.protocol == PROTO_ICMP || flow.protocol == PROTO_ICMPV6;
}

bool sameAddress(uint8_t family, const IcmpAddress& a, const IcmpAddress& b) {
  return family == 4 ? a.v4 == b.v4 : a.v6 == b.v6;
}

PeerAddress socketAddress(uint8_t family, const IcmpAddress& a) {
  PeerAddress out{};
  if (family == 4) {
    out.v4.sin_family = AF_INET;
    out.v4.sin_addr.s_addr = htonl(a.v4);
  } else {
    out.v6.sin6_family = AF_INET6;
    std::memcpy(&out.v6.sin6_addr, a.v6.bytes, IPV6_ADDRESS_SIZE);
  }
  return out;
}

// The quote's addresses, ports and the header fields that the flow keeps, as the application
// sent its datagram; the data is the caller's.
void quoteFlow(const UDPCacheEntry& flow, QuotedDatagram* q) {
  const FlowAddresses6* addresses = flowAddresses6(flow);
  if (addresses != nullptr) {
    q->app.v6 = addresses->src;
    q->dst.v6 = addresses->dst;
  } else {
    q->app.v4 = flow.srcIP;
    q->dst.v4 = flow.dstIP;
  }
  q->appPort = flow.srcPort;
  q->dstPort = flow.dstPort;
  q->ttl = flow.sentTtl != 0 ? flow.sentTtl : DEFAULT_TTL;
  q->dontFragment = sendsWithDontFragment(flow);
}

int typeDetail(uint8_t family, const unsigned char* packet) {
  return family == 4 ? packet[IPV4_HEADER_SIZE] : ICMPV6_DETAIL + packet[IPV6_HEADER_SIZE];
}

void logAbout(int priority, const char* what, const IcmpError& e, const unsigned char* packet,
              int fd) {
  char source[INET6_ADDRSTRLEN];
  formatAddress(socketAddress(e.family, e.offender), source, sizeof source);
  const unsigned int at = e.family == 4 ? IPV4_HEADER_SIZE : IPV6_HEADER_SIZE;
  KPX_LOG_LIMITED(priority, RELAY_TAG, "ICMP error (%d) %s: type %u code %u from %s", fd, what,
                  packet[at], packet[at + 1], source);
}

// Builds, limits and writes the message for e, whose quote is filled.
bool deliver(const QueuedError& queued, IcmpError e, int tunFd, int fd) {
  // Where the relay's socket sent elsewhere than the application, the application's
  // destination reports every error; so does it for an error of the relay's own kernel
  // (decodeIcmpError: the offender is the name).
  if (!sameAddress(e.family, e.sentTo, e.quote.dst)) e.offender = e.quote.dst;
  unsigned char packet[ICMPV6_ERROR_MAX_PACKET];
  const unsigned int n = buildIcmpError(e, packet, sizeof packet);
  if (n == 0) {
    dropQueuedError(queued, ICMP_ERROR_MALFORMED);
    return false;
  }
  if (!relayRun().icmpErrors.allow(e, udpNowMs())) {
    logAbout(ANDROID_LOG_ERROR, "over the rate limit, dropped", e, packet, fd);
    ErrorStorage::incrementCounter(ErrorStorage::ERR_ICMP_ERROR_LIMITED,
                                   typeDetail(e.family, packet));
    return false;
  }
  const ssize_t written = writeToTun(tunFd, packet, n);
  if (written != static_cast<ssize_t>(n)) {
    const int error = written == -1 ? errno : EMSGSIZE;
    KPX_LOG_LIMITED(ANDROID_LOG_ERROR, RELAY_TAG, "ICMP error (%d) not written to TUN: %s", fd,
                    strerror(error));
    ErrorStorage::incrementCounter(ErrorStorage::ERR_ICMP_ERROR_UNMAPPED, ICMP_ERROR_NOT_WRITTEN);
    return false;
  }
  logAbout(ANDROID_LOG_DEBUG, "relayed", e, packet, fd);
  ErrorStorage::incrementCounter(ErrorStorage::ERR_ICMP_ERROR_RELAYED,
                                 typeDetail(e.family, packet));
  return true;
}

// Whether the error is about a datagram to the UDP flow's peer: its address and port, or for
// an error of the relay's own kernel its address, which comes with port 0 from a socket that
// is not connected.
bool aboutUdpFlow(const UDPCacheEntry& flow, const QueuedError& error) {
  if (error.error.family != flow.ipVersion) return false;
  FlowPeer peer = flowPeer(flow);
  if (error.origin == SO_EE_ORIGIN_LOCAL && error.error.sentToPort == 0) {
    if (peer.address.any.sa_family == AF_INET6)
      peer.address.v6.sin6_port = 0;
    else
      peer.address.v4.sin_port = 0;
  }
  return isFlowPeer(error.destination, peer);
}

bool sameLocalError(const QueuedError& a, const QueuedError& b) {
  return a.origin == SO_EE_ORIGIN_LOCAL && b.origin == SO_EE_ORIGIN_LOCAL &&
         a.errnoValue == b.errnoValue && a.error.mtu == b.error.mtu &&
         std::memcmp(&a.destination, &b.destination, sizeof a.destination) == 0;
}

}  // namespace

void dropQueuedError(const QueuedError& error, IcmpErrorMiss why) {
  static const char* const kWhy[] = {"no flow sends to its destination", "no message for the app",
                                     "malformed", "not written"};
  char destination[INET6_ADDRSTRLEN];
  formatAddress(error.destination, destination, sizeof destination);
  KPX_LOG_LIMITED(ANDROID_LOG_ERROR, RELAY_TAG,
                  "ICMP error (origin %u type %u code %u, errno %u) about a datagram to %s not "
                  "relayed: %s",
                  error.origin, error.type, error.code, error.errnoValue, destination, kWhy[why]);
  ErrorStorage::incrementCounter(ErrorStorage::ERR_ICMP_ERROR_UNMAPPED, why);
}

bool relayUdpError(const UDPCacheEntry& flow, const QueuedError& error, int tunFd) {
  if (!aboutUdpFlow(flow, error)) {
    dropQueuedError(error, ICMP_ERROR_NO_FLOW);
    return false;
  }
  IcmpError e = error.error;
  e.quote = {};
  e.quote.protocol = PROTO_UDP;
  quoteFlow(flow, &e.quote);
  quoteErrorData(error.data, error.dataLength, &e.quote);
  return deliver(error, e, tunFd, flow.socketFd);
}

bool relayEchoError(const UDPCacheEntry& flow, const QueuedError& error, int tunFd) {
  IcmpError e = error.error;
  e.quote = {};
  quoteFlow(flow, &e.quote);
  if (e.family != flow.ipVersion || !sameAddress(e.family, e.sentTo, e.quote.dst)) {
    dropQueuedError(error, ICMP_ERROR_NO_FLOW);
    return false;
  }
  e.quote.protocol = flow.protocol;
  e.quote.dstPort = 0;
  // An error of the relay's own kernel comes with no data: the request's header is the
  // flow's, its sequence unknown.
  if (error.dataLength > 0 && !quoteErrorData(error.data, error.dataLength, &e.quote)) {
    dropQueuedError(error, ICMP_ERROR_MALFORMED);
    return false;
  }
  return deliver(error, e, tunFd, flow.socketFd);
}

bool relayReportedErrors(UDPCacheEntry* flow, int tunFd) {
  const uint32_t events = readyFlowEvents();
  if ((events & EPOLLERR) == 0) return true;
  // With nothing queued the socket holds the pending error of an error that its full buffer
  // could not queue: the receive takes it.
  return relayQueuedErrors(flow, tunFd) == 0 || (events & EPOLLIN) != 0;
}

int relayQueuedErrors(UDPCacheEntry* flow, int tunFd) {
  const ErrorFlowLookup itself = [](void* context, const QueuedError&) {
    return static_cast<const UDPCacheEntry*>(context);
  };
  return relayQueuedErrorsOf(flow->socketFd, itself, flow, tunFd);
}

int relayQueuedErrorsOf(int fd, ErrorFlowLookup lookup, void* context, int tunFd) {
  ErrorQueueRead read;
  const int got = read.prepare(relayAnswerBuffer) ? read.receive(fd) : -1;
  if (got < 0) {
    const int error = errno;
    KPX_LOG_LIMITED(ANDROID_LOG_ERROR, RELAY_TAG, "ICMP errors of socket %d not read: %s", fd,
                    strerror(error));
    ErrorStorage::incrementCounter(ErrorStorage::ERR_ICMP_ERROR_QUEUE, error);
    return 0;
  }
  QueuedError previous{};
  for (int i = 0; i < got; ++i) {
    QueuedError queued{};
    const QueuedErrorParse parsed = parseQueuedError(read.message(i), read.length(i), &queued);
    // A datagram refused at its send is refused again when the send is made once more (its
    // EMSGSIZE is that of a pending error too), or a sendmmsg that sent the ones before it
    // tries it again: one datagram, one message.
    if (parsed == QueuedErrorParse::kRelayable && sameLocalError(queued, previous)) continue;
    previous = queued;
    switch (parsed) {
      case QueuedErrorParse::kMalformed:
        dropQueuedError(queued, ICMP_ERROR_MALFORMED);
        break;
      case QueuedErrorParse::kNotRelayable:
        dropQueuedError(queued, ICMP_ERROR_NO_MESSAGE);
        break;
      case QueuedErrorParse::kRelayable: {
        const UDPCacheEntry* flow = lookup(context, queued);
        if (flow == nullptr)
          dropQueuedError(queued, ICMP_ERROR_NO_FLOW);
        else if (isEcho(*flow))
          relayEchoError(*flow, queued, tunFd);
        else
          relayUdpError(*flow, queued, tunFd);
        break;
      }
    }
  }
  return got;
}
