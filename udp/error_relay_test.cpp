// The ICMP errors of the relay's flow sockets handed back to the applications: error queue
// messages parsed, malformed ones included; the message written for every kind, family and
// quoted length, UDP and echo, checked against the datagram that the application sent with
// the test support's plain RFC 1071 sums; errors matched to their flow; the rate limit and the
// counts; and real sockets: a redirected query to a closed local port, a router's time
// exceeded for a ping socket, the pending error that fails a send or a receive once, and the
// relay loop with a datagram to a closed port, whose flow goes on.
#include "udp/error_relay.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/net_constants.h"
#include "common/net_constants6.h"
#include "icmp/icmp_echo.h"
#include "tests/support/counters.h"
#include "tests/support/netns.h"
#include "tests/support/packet_reference.h"
#include "tests/support/packets.h"
#include "tests/support/packets6.h"
#include "tests/support/relay_fixture.h"
#include "tests/support/sockets.h"
#include "tests/support/sockets6.h"
#include "tests/support/udp_family.h"
#include "tests/support/wait.h"
#include "udp/echo_forward.h"
#include "udp/error_queue.h"
#include "udp/flow_table.h"
#include "udp/relay_run.h"
#include "udp/udp_endpoint.h"
#include "udp/udp_forward.h"

using namespace kpxtest;

namespace {

using Kind = IcmpErrorKind;

constexpr uint32_t ROUTER = ip(192, 0, 2, 1);
constexpr Ipv6Address ROUTER6 = {{0x20, 0x01, 0x0d, 0xb8, 0, 0x09, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
constexpr uint8_t APP_TTL = 33;
constexpr uint16_t SOCKET_ID = 0x9A9A;  // the echo socket's identifier, as its kernel sets it

// An error queue message made by hand, as the kernel writes one.
struct Message {
  sock_extended_err ee{};
  PeerAddress offender{};
  socklen_t offenderLength = 0;
  PeerAddress name{};
  socklen_t nameLength = 0;
  Bytes data;
  int level = SOL_IP;
  int type = IP_RECVERR;
  alignas(cmsghdr) unsigned char control[256] = {};
  iovec iov{};
  msghdr header{};

  // The msghdr of a receive that wrote it all.
  const msghdr& received() {
    const size_t record = sizeof ee + offenderLength;
    cmsghdr c{};
    c.cmsg_len = CMSG_LEN(record);
    c.cmsg_level = level;
    c.cmsg_type = type;
    std::memcpy(control, &c, sizeof c);
    std::memcpy(control + CMSG_LEN(0), &ee, sizeof ee);
    std::memcpy(control + CMSG_LEN(0) + sizeof ee, &offender, offenderLength);
    iov = {data.data(), data.size()};
    header = {};
    header.msg_name = &name;
    header.msg_namelen = nameLength;
    header.msg_iov = &iov;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = CMSG_SPACE(record);
    return header;
  }
};

PeerAddress address4(uint32_t a, uint16_t port) {
  PeerAddress out{};
  out.v4.sin_family = AF_INET;
  out.v4.sin_port = htons(port);
  out.v4.sin_addr.s_addr = htonl(a);
  return out;
}
PeerAddress address6(const Ipv6Address& a, uint16_t port) {
  PeerAddress out{};
  out.v6.sin6_family = AF_INET6;
  out.v6.sin6_port = htons(port);
  std::memcpy(&out.v6.sin6_addr, a.bytes, 16);
  return out;
}

// The type and code that a router of the family sends for kind.
struct Wire {
  uint8_t type, code;
};
Wire wireOf(int family, Kind kind) {
  const bool v4 = family == 4;
  switch (kind) {
    case Kind::kNetUnreachable:
      return v4 ? Wire{3, 0} : Wire{1, 0};
    case Kind::kHostUnreachable:
      return v4 ? Wire{3, 1} : Wire{1, 3};
    case Kind::kProtocolUnreachable:
      return v4 ? Wire{3, 2} : Wire{4, 1};
    case Kind::kPortUnreachable:
      return v4 ? Wire{3, 3} : Wire{1, 4};
    case Kind::kAdminProhibited:
      return v4 ? Wire{3, 13} : Wire{1, 1};
    case Kind::kPacketTooBig:
      return v4 ? Wire{3, 4} : Wire{2, 0};
    case Kind::kTimeExceeded:
      return v4 ? Wire{11, 0} : Wire{3, 0};
    case Kind::kReassemblyTimeExceeded:
      return v4 ? Wire{11, 1} : Wire{3, 1};
  }
  return {0, 0};
}

// A record of the family from the router (or the offender given) about a datagram to
// destination, with data.
Message messageFrom(int family, Kind kind, const PeerAddress& destination, const Bytes& data,
                    uint32_t mtu = 1280) {
  Message m;
  const Wire wire = wireOf(family, kind);
  m.ee.ee_errno = EHOSTUNREACH;
  m.ee.ee_origin = family == 4 ? SO_EE_ORIGIN_ICMP : SO_EE_ORIGIN_ICMP6;
  m.ee.ee_type = wire.type;
  m.ee.ee_code = wire.code;
  m.ee.ee_info = kind == Kind::kPacketTooBig ? mtu : 0;
  m.offender = family == 4 ? address4(ROUTER, 0) : address6(ROUTER6, 0);
  m.offenderLength = family == 4 ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  m.name = destination;
  m.nameLength = family == 4 ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (family == 6) {
    m.level = SOL_IPV6;
    m.type = IPV6_RECVERR;
  }
  m.data = data;
  return m;
}

QueuedError parsed(Message& m, QueuedErrorParse expected = QueuedErrorParse::kRelayable) {
  QueuedError q{};
  EXPECT_EQ(parseQueuedError(m.received(), unsigned(m.data.size()), &q), expected);
  return q;
}

// ---------------------------------------------------------------------------------------
// parseQueuedError

TEST(QueuedErrorParse, ARecordOfEitherFamilyGivesTheErrorItsDestinationAndData) {
  Message v4 = messageFrom(4, Kind::kPortUnreachable, address4(PEER_ADDRESS, 5353), payloadOf(20));
  QueuedError q = parsed(v4);
  EXPECT_EQ(q.error.family, 4);
  EXPECT_EQ(q.error.kind, Kind::kPortUnreachable);
  EXPECT_EQ(q.error.offender.v4, ROUTER);
  EXPECT_EQ(q.error.sentTo.v4, PEER_ADDRESS);
  EXPECT_EQ(q.error.sentToPort, 5353);
  EXPECT_EQ(ntohs(q.destination.v4.sin_port), 5353);
  EXPECT_EQ(q.origin, SO_EE_ORIGIN_ICMP);
  EXPECT_EQ(q.type, 3);
  EXPECT_EQ(q.code, 3);
  ASSERT_EQ(q.dataLength, 20u);
  EXPECT_EQ(Bytes(q.data, q.data + q.dataLength), payloadOf(20));

  Message v6 = messageFrom(6, Kind::kPacketTooBig, address6(PEER_ADDRESS6, 53), payloadOf(9), 1400);
  q = parsed(v6);
  EXPECT_EQ(q.error.family, 6);
  EXPECT_EQ(q.error.kind, Kind::kPacketTooBig);
  EXPECT_EQ(q.error.mtu, 1400u);
  EXPECT_EQ(q.error.offender.v6, ROUTER6);
  EXPECT_EQ(q.error.sentTo.v6, PEER_ADDRESS6);
  EXPECT_EQ(q.dataLength, 9u);

  // An IPv6 socket gives an IPv4 error as IPV6_RECVERR with mapped addresses; and another
  // control message before it is passed over.
  Message mapped = messageFrom(6, Kind::kHostUnreachable, address6(PEER_ADDRESS6, 53), {});
  mapped.ee.ee_origin = SO_EE_ORIGIN_ICMP;
  mapped.ee.ee_type = 3;
  mapped.ee.ee_code = 1;
  const msghdr& h = mapped.received();
  unsigned char shifted[256] = {};
  cmsghdr other{};
  other.cmsg_len = CMSG_LEN(4);
  other.cmsg_level = SOL_SOCKET;
  other.cmsg_type = SO_RXQ_OVFL;
  std::memcpy(shifted, &other, sizeof other);
  std::memcpy(shifted + CMSG_SPACE(4), mapped.control, h.msg_controllen);
  msghdr twice = h;
  twice.msg_control = shifted;
  twice.msg_controllen = CMSG_SPACE(4) + h.msg_controllen;
  QueuedError m{};
  EXPECT_EQ(parseQueuedError(twice, 0, &m), QueuedErrorParse::kRelayable);
  EXPECT_EQ(m.error.kind, Kind::kHostUnreachable);
  EXPECT_EQ(m.dataLength, 0u);

  // The relay's own kernel refused a datagram too big for the path: packet too big with the
  // MTU, from the destination, the port 0 of a socket not connected.
  Message local = messageFrom(4, Kind::kPacketTooBig, address4(PEER_ADDRESS, 0), {});
  local.ee.ee_origin = SO_EE_ORIGIN_LOCAL;
  local.ee.ee_errno = EMSGSIZE;
  local.ee.ee_info = 1400;
  local.offenderLength = 0;
  q = parsed(local);
  EXPECT_EQ(q.error.kind, Kind::kPacketTooBig);
  EXPECT_EQ(q.error.mtu, 1400u);
  EXPECT_EQ(q.error.offender.v4, PEER_ADDRESS);
}

TEST(QueuedErrorParse, MalformedAndUnmappedRecords) {
  const PeerAddress to = address4(PEER_ADDRESS, 5353);
  struct Case {
    const char* name;
    void (*spoil)(Message&, msghdr&);
    QueuedErrorParse expected;
  };
  const Case cases[] = {
      {"no control message", [](Message&, msghdr& h) { h.msg_controllen = 0; },
       QueuedErrorParse::kMalformed},
      {"control cut", [](Message&, msghdr& h) { h.msg_flags |= MSG_CTRUNC; },
       QueuedErrorParse::kMalformed},
      {"another level",
       [](Message& m, msghdr&) {
         cmsghdr c;
         std::memcpy(&c, m.control, sizeof c);
         c.cmsg_level = SOL_SOCKET;
         std::memcpy(m.control, &c, sizeof c);
       },
       QueuedErrorParse::kMalformed},
      {"header longer than the control data",
       [](Message& m, msghdr& h) {
         cmsghdr c;
         std::memcpy(&c, m.control, sizeof c);
         c.cmsg_len = h.msg_controllen + 1;
         std::memcpy(m.control, &c, sizeof c);
       },
       QueuedErrorParse::kMalformed},
      {"header shorter than itself",
       [](Message& m, msghdr&) {
         cmsghdr c;
         std::memcpy(&c, m.control, sizeof c);
         c.cmsg_len = 2;
         std::memcpy(m.control, &c, sizeof c);
       },
       QueuedErrorParse::kMalformed},
      {"record shorter than sock_extended_err",
       [](Message& m, msghdr& h) {
         cmsghdr c;
         std::memcpy(&c, m.control, sizeof c);
         c.cmsg_len = CMSG_LEN(sizeof(sock_extended_err) - 1);
         std::memcpy(m.control, &c, sizeof c);
         h.msg_controllen = CMSG_SPACE(sizeof(sock_extended_err));
       },
       QueuedErrorParse::kMalformed},
      {"no name", [](Message&, msghdr& h) { h.msg_name = nullptr; }, QueuedErrorParse::kMalformed},
      {"name cut", [](Message&, msghdr& h) { h.msg_namelen = 4; }, QueuedErrorParse::kMalformed},
      {"offender cut",
       [](Message& m, msghdr& h) {
         cmsghdr c;
         std::memcpy(&c, m.control, sizeof c);
         c.cmsg_len = CMSG_LEN(sizeof(sock_extended_err) + 4);
         std::memcpy(m.control, &c, sizeof c);
         h.msg_controllen = c.cmsg_len;
       },
       QueuedErrorParse::kMalformed},
      {"a local error but EMSGSIZE",
       [](Message& m, msghdr&) {
         sock_extended_err ee;
         std::memcpy(&ee, m.control + CMSG_LEN(0), sizeof ee);
         ee.ee_origin = SO_EE_ORIGIN_LOCAL;
         ee.ee_errno = ENOBUFS;
         std::memcpy(m.control + CMSG_LEN(0), &ee, sizeof ee);
       },
       QueuedErrorParse::kNotRelayable},
      {"a parameter problem",
       [](Message& m, msghdr&) {
         sock_extended_err ee;
         std::memcpy(&ee, m.control + CMSG_LEN(0), sizeof ee);
         ee.ee_type = 12;
         std::memcpy(m.control + CMSG_LEN(0), &ee, sizeof ee);
       },
       QueuedErrorParse::kNotRelayable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Message m = messageFrom(4, Kind::kPortUnreachable, to, payloadOf(12));
    msghdr h = m.received();
    c.spoil(m, h);
    QueuedError q{};
    q.dataLength = 777;
    EXPECT_EQ(parseQueuedError(h, 12, &q), c.expected);
    if (c.expected == QueuedErrorParse::kMalformed) {
      EXPECT_EQ(q.dataLength, 777u) << "left unchanged";
    } else {
      EXPECT_EQ(ntohs(q.destination.v4.sin_port), 5353) << "the destination, for the count";
    }
  }
}

// ---------------------------------------------------------------------------------------
// The messages written for flows

// The packet that the relay wrote, checked apart from the library: the outer header from
// source to the application, both checksums by the test support's sums, the type and code,
// and the quote equal to the application's datagram (sent) but its IPv4 ID (not kept).
// Returns the number of data bytes quoted.
size_t checkWritten(const Bytes& p, int family, const Wire& wire, const Bytes& source,
                    const Bytes& sent) {
  const size_t h = family == 4 ? 20 : 40;
  EXPECT_GE(p.size(), 2 * h + 16);
  if (p.size() < 2 * h + 16) return 0;
  EXPECT_LE(p.size(), family == 4 ? 576u : 1280u);
  Bytes expected(sent.begin(), sent.begin() + std::min(sent.size(), p.size() - h - 8));
  if (family == 4) {
    EXPECT_EQ(kpx::checksumReference(p.data(), 20), 0);
    EXPECT_EQ(get16(p, 2), p.size());
    EXPECT_EQ(Bytes(p.begin() + 12, p.begin() + 16), source);
    EXPECT_EQ(Bytes(p.begin() + 16, p.begin() + 20), Bytes(sent.begin() + 12, sent.begin() + 16));
    EXPECT_EQ(kpx::checksumReference(p.data() + 20, p.size() - 20), 0) << "the ICMP checksum";
    put16(expected, 4, 0);  // the ID is not kept
    referenceFixIpChecksum(expected.data());
  } else {
    EXPECT_EQ(get16(p, 4), p.size() - 40);
    EXPECT_EQ(Bytes(p.begin() + 8, p.begin() + 24), source);
    EXPECT_EQ(Bytes(p.begin() + 24, p.begin() + 40), Bytes(sent.begin() + 8, sent.begin() + 24));
    EXPECT_EQ(fold(transportSum6(p, p.size() - 40)), 0xFFFF) << "the ICMPv6 checksum";
  }
  EXPECT_EQ(p[h], wire.type);
  EXPECT_EQ(p[h + 1], wire.code);
  EXPECT_EQ(Bytes(p.begin() + h + 8, p.end()), expected) << "the quote";
  return p.size() - 2 * h - 16;
}

Bytes addressBytes(int family, uint32_t v4, const Ipv6Address& v6) {
  Bytes out(family == 4 ? 4 : 16);
  if (family == 4)
    put32(out, 0, v4);
  else
    std::memcpy(out.data(), v6.bytes, 16);
  return out;
}

const Kind kAllKinds[] = {Kind::kNetUnreachable,      Kind::kHostUnreachable,
                          Kind::kProtocolUnreachable, Kind::kPortUnreachable,
                          Kind::kAdminProhibited,     Kind::kPacketTooBig,
                          Kind::kTimeExceeded,        Kind::kReassemblyTimeExceeded};
// No data, the 8 bytes that old routers quote, some, and more than the largest message holds.
const size_t kLengths[] = {0, 8, 300, 1400};

class ErrorRelay : public FamilyFixture, public ::testing::WithParamInterface<const UdpFamily*> {
 protected:
  const UdpFamily& family() const override { return *GetParam(); }
  int version() const { return family().version; }
  void SetUp() override {
    FamilyFixture::SetUp();
    ASSERT_TRUE(allowPingSockets()) << "net.ipv4.ping_group_range cannot be set";
  }
  // The UDP flow of the application's datagram of data bytes to the peer, sent with
  // APP_TTL; the datagram in sent.
  UDPCacheEntry* udpFlow(size_t data, Bytes* sent, uint16_t port = 5353) {
    *sent = family().datagram(FAMILY_APP_PORT, Host::kPeer, port, payloadOf(data, 7));
    (*sent)[version() == 4 ? 8 : 7] = APP_TTL;
    if (version() == 4) referenceFixIpChecksum(sent->data());
    forward(*sent);
    return newestFlow();
  }
  Bytes router() const { return addressBytes(version(), ROUTER, ROUTER6); }
  PeerAddress peerAt(uint16_t port) const {
    return version() == 4 ? address4(PEER_ADDRESS, port) : address6(PEER_ADDRESS6, port);
  }
  // Relays one hand-made error for the flow and reads what the TUN device got; empty when
  // nothing was written.
  Bytes relay(const UDPCacheEntry& flow, Message m) {
    QueuedError q = parsed(m);
    const bool echo = flow.protocol != PROTO_UDP;
    const bool written =
        echo ? relayEchoError(flow, q, tun.tunFd()) : relayUdpError(flow, q, tun.tunFd());
    Bytes p;
    EXPECT_EQ(written, tun.read(p, written ? kWaitMs : 0));
    return written ? p : Bytes{};
  }
  void freshLimits() { relayRun().icmpErrors = IcmpErrorRateLimiter(); }
  // The kernel's bursts, with no refill however long the test takes.
  void burstsOnly() {
    IcmpRateLimits limits;
    limits.intervalMs = INT64_C(1) << 40;
    limits.perSecond = 0;
    relayRun().icmpErrors = IcmpErrorRateLimiter(limits);
  }
};

INSTANTIATE_TEST_SUITE_P(Families, ErrorRelay, ::testing::ValuesIn(UDP_FAMILIES), FamilyName());

// Every kind with every quoted length, for a UDP flow: from the router, quoting the datagram
// as the application sent it, its TTL or hop limit included, up to 576 or 1280 bytes in all.
TEST_P(ErrorRelay, EveryKindAndLengthOfAUdpFlow) {
  for (size_t length : kLengths) {
    Bytes sent;
    UDPCacheEntry* flow = udpFlow(length, &sent);
    ASSERT_NE(flow, nullptr);
    for (Kind kind : kAllKinds) {
      if (version() == 4 && kind == Kind::kReassemblyTimeExceeded) continue;  // not relayed
      SCOPED_TRACE(std::to_string(length) + " bytes, kind " + std::to_string(int(kind)));
      freshLimits();
      const size_t h = version() == 4 ? 20 : 40;
      const Bytes data(sent.begin() + h + 8, sent.end());
      const Bytes p = relay(*flow, messageFrom(version(), kind, flowPeer(*flow).address, data));
      const size_t quoted = checkWritten(p, version(), wireOf(version(), kind), router(), sent);
      EXPECT_EQ(quoted, std::min(length, size_t(version() == 4 ? 576 - 56 : 1280 - 96)));
      if (kind == Kind::kPacketTooBig) {
        EXPECT_EQ(version() == 4 ? get16(p, 26) : get32(p, 44), 1280u);
      }
      EXPECT_EQ(
          Counters().mismatches({{ErrorStorage::ERR_ICMP_ERROR_RELAYED,
                                  (version() == 4 ? 0 : 128) + wireOf(version(), kind).type, 1}}),
          "");
    }
  }
}

// What came back of the data may be less than was sent: the quote holds that, its checksum
// then unknown (0).
TEST_P(ErrorRelay, ACutQuoteOfAUdpFlow) {
  Bytes sent;
  UDPCacheEntry* flow = udpFlow(300, &sent);
  ASSERT_NE(flow, nullptr);
  const size_t h = version() == 4 ? 20 : 40;
  const Bytes data(sent.begin() + h + 8, sent.begin() + h + 8 + 40);
  const Bytes p =
      relay(*flow, messageFrom(version(), Kind::kTimeExceeded, flowPeer(*flow).address, data));
  // The quoted lengths say what came back: what the application sent is not kept.
  Bytes cut(sent.begin(), sent.begin() + h + 8 + 40);
  put16(cut, version() == 4 ? 2 : 4, version() == 4 ? 28 + 40 : 8 + 40);
  put16(cut, h + 4, 8 + 40);
  // All of the data that the lengths say came back: its checksum is computed.
  put16(cut, h + 6, 0);
  if (version() == 4) {
    referenceFixTcpUdpChecksum(cut.data(), unsigned(cut.size()));
  } else {
    const uint16_t sum = static_cast<uint16_t>(~fold(transportSum6(cut, 48)));
    put16(cut, h + 6, sum == 0 ? 0xFFFF : sum);
  }
  EXPECT_EQ(checkWritten(p, version(), wireOf(version(), Kind::kTimeExceeded), router(), cut), 40u);
}

// An echo flow: the data that came back starts with the request's header as the relay's
// socket sent it, with the socket's identifier; the quote has the application's, and for IPv4
// its checksum (ICMPv6's covers the relay's source address: known only with all the data).
TEST_P(ErrorRelay, EveryKindAndLengthOfAnEchoFlow) {
  uint16_t sequence = 0;
  for (size_t length : kLengths) {
    ++sequence;
    const uint16_t appId = static_cast<uint16_t>(0x0500 + sequence);
    Bytes sent = version() == 4 ? icmpEcho(TUN_LOCAL_ADDRESS, PEER_ADDRESS, appId, sequence, length)
                                : icmp6Echo(APP_ADDRESS6, PEER_ADDRESS6, appId, sequence, length);
    sent[version() == 4 ? 8 : 7] = APP_TTL;
    if (version() == 4) referenceFixIpChecksum(sent.data());
    handleOutgoingEcho(sent.data(), unsigned(sent.size()));
    UDPCacheEntry* flow = newestFlow();
    ASSERT_NE(flow, nullptr);
    ASSERT_EQ(flow->srcPort, appId);
    const size_t h = version() == 4 ? 20 : 40;
    // As the socket sent it: its identifier, its checksum.
    Bytes data(sent.begin() + h, sent.end());
    put16(data, 4, SOCKET_ID);
    put16(data, 2, 0);
    if (version() == 4) put16(data, 2, internetChecksum(data.data(), data.size()));
    for (Kind kind : {Kind::kTimeExceeded, Kind::kHostUnreachable, Kind::kPacketTooBig}) {
      SCOPED_TRACE(std::to_string(length) + " bytes, kind " + std::to_string(int(kind)));
      freshLimits();
      const Bytes p = relay(*flow, messageFrom(version(), kind, peerAt(0), data));
      // All of the data came back: the ICMPv6 checksum too is computed.
      EXPECT_EQ(checkWritten(p, version(), wireOf(version(), kind), router(), sent),
                std::min(length, size_t(version() == 4 ? 576 - 56 : 1280 - 96)));
    }
  }
  Counters{};
}

// A redirected query's error quotes the tunnel's DNS address that the application wrote, and
// comes from it: its socket went to the loopback service, which is the relay's own. The
// service's port is closed, so the relay's kernel answers the query with a real port
// unreachable (for an IPv6 flow over IPv4, to its IPv4-mapped peer).
TEST_P(ErrorRelay, ARedirectedQueryToAClosedServiceGetsPortUnreachableFromTheTunnelsDns) {
#ifdef KPX_EMULATED
  GTEST_SKIP() << "qemu-user does not carry an error queue record's offender";
#endif
  const int closed = udpSocket(LOOPBACK_ADDRESS, 0);
  ASSERT_GE(closed, 0);
  const uint16_t port = localPort(closed);
  close(closed);
  relayRun().dns.enabled = true;
  relayRun().dns.port = port;
  Bytes sent = family().datagram(FAMILY_APP_PORT, Host::kTunnelDns, DNS_PORT, payloadOf(30));
  forward(sent);
  UDPCacheEntry* flow = newestFlow();
  ASSERT_NE(flow, nullptr);
  pollfd p{flow->socketFd, 0, 0};  // POLLERR is always reported
  ASSERT_EQ(poll(&p, 1, kWaitMs), 1);
  ASSERT_TRUE(p.revents & POLLERR);
  relayQueuedErrors(flow, tun.tunFd());
  Bytes written;
  ASSERT_TRUE(tun.read(written));
  const Bytes dns = addressBytes(version(), TUNNEL_DNS_ADDRESS, TUNNEL_DNS_ADDRESS6);
  checkWritten(written, version(), wireOf(version(), Kind::kPortUnreachable), dns, sent);
  EXPECT_EQ(
      Counters().mismatches({{ErrorStorage::ERR_ICMP_ERROR_RELAYED, version() == 4 ? 3 : 129, 1}}),
      "");
  // The queue read and the pending error gone with it: the flow is ready no more.
  EXPECT_EQ(poll(&p, 1, 0), 0);
  EXPECT_EQ(drainIncomingUDP(flow, tun.tunFd()), 1);
  EXPECT_EQ(newestFlow(), flow);
}

// The pending error that an ICMP error leaves on the flow's socket fails the next send
// too, which sent nothing: made once more, the datagram goes out and the flow stays, alone
// and in a batch.
TEST_P(ErrorRelay, ASendAfterAnErrorIsMadeOnceMore) {
  const int probe = family().socketOn(Host::kPeer, 0);
  ASSERT_GE(probe, 0);
  const uint16_t port = localPort(probe);
  close(probe);
  Bytes packets[] = {family().datagram(FAMILY_APP_PORT, Host::kPeer, port, payloadOf(10, 1)),
                     family().datagram(FAMILY_APP_PORT, Host::kPeer, port, payloadOf(10, 2)),
                     family().datagram(FAMILY_APP_PORT, Host::kPeer, port, payloadOf(10, 3))};
  for (bool batched : {false, true}) {
    SCOPED_TRACE(batched ? "in a batch" : "alone");
    // To the closed port: the port unreachable waits on the socket.
    forward(packets[0]);
    UDPCacheEntry* flow = newestFlow();
    ASSERT_NE(flow, nullptr);
    const int socket = flow->socketFd;
    pollfd p{socket, 0, 0};
    ASSERT_EQ(poll(&p, 1, kWaitMs), 1);
    const int peer = family().socketOn(Host::kPeer, port);
    ASSERT_GE(peer, 0);
    if (batched) {
      unsigned char* pointers[] = {packets[1].data(), packets[2].data()};
      const unsigned int lengths[] = {unsigned(packets[1].size()), unsigned(packets[2].size())};
      handleOutgoingBatch(pointers, lengths, 2);
    } else {
      forward(packets[1]);
    }
    for (int i = 1; i <= (batched ? 2 : 1); ++i) {
      Bytes got;
      ASSERT_TRUE(receive(peer, got, kWaitMs)) << "datagram " << i << " was not sent";
      EXPECT_EQ(got, payloadOf(10, uint8_t(i + 1)));
    }
    close(peer);
    EXPECT_EQ(newestFlow(), flow);
    EXPECT_EQ(flow->socketFd, socket);
    EXPECT_EQ(flowCount(), 1);
    EXPECT_EQ(Counters().mismatches({}), "");
  }
}

// A receive that meets the pending error fails with it, which fails nothing: made once more,
// it takes the answer that waited, and the flow stays.
TEST_P(ErrorRelay, AReceiveThatMeetsAPendingErrorKeepsTheFlow) {
  const int probe = family().socketOn(Host::kPeer, 0);
  ASSERT_GE(probe, 0);
  const uint16_t port = localPort(probe);
  close(probe);
  forward(family().datagram(FAMILY_APP_PORT, Host::kPeer, port, payloadOf(10)));
  UDPCacheEntry* flow = newestFlow();
  ASSERT_NE(flow, nullptr);
  pollfd p{flow->socketFd, 0, 0};
  ASSERT_EQ(poll(&p, 1, kWaitMs), 1);
  // The flow's peer answers now, from the port that was closed.
  const int peer = family().socketOn(Host::kPeer, port);
  ASSERT_GE(peer, 0);
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  ASSERT_EQ(getsockname(flow->socketFd, reinterpret_cast<sockaddr*>(&local), &length), 0);
  const sockaddr_storage to = family().flowAddressFrom(local, Host::kPeer);
  const Bytes answer = payloadOf(12, 9);
  ASSERT_EQ(sendto(peer, answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                   family().addressLength),
            ssize_t(answer.size()));
  p.events = POLLIN;
  ASSERT_EQ(poll(&p, 1, kWaitMs), 1);
  EXPECT_EQ(drainIncomingUDP(flow, tun.tunFd()), 1) << "the pending error failed the flow";
  expectAnswer(written(), family().text(Host::kPeer), port, FAMILY_APP_PORT, answer);
  EXPECT_EQ(newestFlow(), flow);
  EXPECT_EQ(Counters().mismatches({}), "");
  close(peer);
}

// A router's time exceeded for an echo flow's request, as it reaches the relay's ping socket:
// the other peer's address sends it through a raw socket, quoting the request as the socket
// sent it, with the socket's identifier. The application gets it from that router, quoting
// its own identifier.
TEST_P(ErrorRelay, ARealTimeExceededReachesThePingingApplication) {
#ifdef KPX_EMULATED
  GTEST_SKIP() << "qemu-user does not carry an error queue record's offender";
#endif
  const uint16_t appId = 0x0A0B;
  const Bytes sent = version() == 4 ? icmpEcho(TUN_LOCAL_ADDRESS, PEER_ADDRESS, appId, 5, 8)
                                    : icmp6Echo(APP_ADDRESS6, PEER_ADDRESS6, appId, 5, 8);
  handleOutgoingEcho(const_cast<unsigned char*>(sent.data()), unsigned(sent.size()));
  UDPCacheEntry* flow = newestFlow();
  ASSERT_NE(flow, nullptr);
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  ASSERT_EQ(getsockname(flow->socketFd, reinterpret_cast<sockaddr*>(&bound), &length), 0);
  // An echo socket's port is its identifier.
  const uint16_t socketId = ntohs(reinterpret_cast<const sockaddr_in&>(bound).sin_port);
  const size_t h = version() == 4 ? 20 : 40;
  Bytes inner(sent.begin(), sent.end());
  put16(inner, h + 4, socketId);
  inner[version() == 4 ? 8 : 7] = 1;
  if (version() == 4) {  // the socket's source and echo checksum
    put32(inner, 12, PEER_ADDRESS);
    referenceFixIpChecksum(inner.data());
    put16(inner, h + 2, 0);
    put16(inner, h + 2, internetChecksum(inner.data() + h, inner.size() - h));
  }
  Bytes message = {uint8_t(version() == 4 ? 11 : 3), 0, 0, 0, 0, 0, 0, 0};
  message.insert(message.end(), inner.begin(), inner.end());
  if (version() == 4) put16(message, 2, internetChecksum(message.data(), message.size()));
  // The kernel sums an ICMPv6 raw socket's message itself.
  const int raw = socket(version() == 4 ? AF_INET : AF_INET6, SOCK_RAW,
                         version() == 4 ? int(IPPROTO_ICMP) : int(IPPROTO_ICMPV6));
  ASSERT_GE(raw, 0) << strerror(errno);
  if (version() == 4) {
    const sockaddr_in from = endpoint(OTHER_PEER_ADDRESS, 0), to = endpoint(PEER_ADDRESS, 0);
    ASSERT_EQ(bind(raw, reinterpret_cast<const sockaddr*>(&from), sizeof from), 0);
    ASSERT_EQ(sendto(raw, message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                     sizeof to),
              ssize_t(message.size()));
  } else {
    const sockaddr_in6 from = endpoint6(OTHER_PEER_ADDRESS6, 0), to = endpoint6(PEER_ADDRESS6, 0);
    ASSERT_EQ(bind(raw, reinterpret_cast<const sockaddr*>(&from), sizeof from), 0);
    ASSERT_EQ(sendto(raw, message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                     sizeof to),
              ssize_t(message.size()));
  }
  close(raw);
  pollfd p{flow->socketFd, 0, 0};
  ASSERT_EQ(poll(&p, 1, kWaitMs), 1);
  ASSERT_TRUE(p.revents & POLLERR) << "the ping socket got no error";
  relayQueuedErrors(flow, tun.tunFd());
  Bytes written;
  ASSERT_TRUE(tun.read(written));
  const Bytes source = addressBytes(version(), OTHER_PEER_ADDRESS, OTHER_PEER_ADDRESS6);
  checkWritten(written, version(), wireOf(version(), Kind::kTimeExceeded), source, sent);
  EXPECT_EQ(get16(written, 2 * h + 8 + 4), appId) << "the application's identifier";
  EXPECT_EQ(
      Counters().mismatches({{ErrorStorage::ERR_ICMP_ERROR_RELAYED, version() == 4 ? 11 : 131, 1}}),
      "");
}

// Flows that the test's lookup offers for a socket's errors: the first whose peer is the
// error's destination.
struct Candidates {
  std::vector<const UDPCacheEntry*> flows;
  static const UDPCacheEntry* find(void* context, const QueuedError& error) {
    for (const UDPCacheEntry* f : static_cast<Candidates*>(context)->flows)
      if (isFlowPeer(error.destination, flowPeer(*f))) return f;
    return nullptr;
  }
};

// A socket whose errors are about datagrams of several flows finds each error's flow by its
// destination; an error whose destination is no flow's is counted and writes nothing.
TEST_P(ErrorRelay, ASharedSocketFindsTheFlowByTheErrorsDestination) {
#ifdef KPX_EMULATED
  GTEST_SKIP() << "qemu-user does not carry an error queue record's offender";
#endif
  const int probe = family().socketOn(Host::kPeer, 0);
  ASSERT_GE(probe, 0);
  const uint16_t closed = localPort(probe);
  close(probe);
  Bytes other;
  UDPCacheEntry* bystander = udpFlow(10, &other, uint16_t(closed == 9 ? 10 : 9));
  ASSERT_NE(bystander, nullptr);
  const Bytes sent = family().datagram(FAMILY_APP_PORT, Host::kPeer, closed, payloadOf(10));
  for (bool known : {true, false}) {
    SCOPED_TRACE(known ? "its flow offered" : "its flow not offered");
    forward(sent);
    UDPCacheEntry* flow = newestFlow();
    ASSERT_NE(flow, nullptr);
    // The flow's own socket stands for the shared one; the bystander's errors go to its own.
    pollfd p{flow->socketFd, 0, 0};
    ASSERT_EQ(poll(&p, 1, kWaitMs), 1);
    Candidates candidates;
    candidates.flows = {bystander};
    if (known) candidates.flows.push_back(flow);
    Counters{};
    EXPECT_EQ(relayQueuedErrorsOf(flow->socketFd, Candidates::find, &candidates, tun.tunFd()), 1);
    Bytes written;
    EXPECT_EQ(tun.read(written, known ? kWaitMs : 0), known);
    if (known) {
      checkWritten(written, version(), wireOf(version(), Kind::kPortUnreachable),
                   addressBytes(version(), PEER_ADDRESS, PEER_ADDRESS6), sent);
    }
    EXPECT_EQ(Counters().mismatches(
                  {known ? Cell{ErrorStorage::ERR_ICMP_ERROR_RELAYED, version() == 4 ? 3 : 129, 1}
                         : Cell{ErrorStorage::ERR_ICMP_ERROR_UNMAPPED, ICMP_ERROR_NO_FLOW, 1}}),
              "");
  }
}

// An error about another destination than the flow's (another port, another address, the
// other family) or an echo flow's is none of the flow's: nothing written, counted.
TEST_P(ErrorRelay, AnErrorAboutAnotherDestinationIsUnmapped) {
  Bytes sent;
  UDPCacheEntry* udp = udpFlow(10, &sent, 5353);
  ASSERT_NE(udp, nullptr);
  EXPECT_TRUE(
      relay(*udp, messageFrom(version(), Kind::kPortUnreachable, peerAt(5354), {})).empty());
  const PeerAddress other =
      version() == 4 ? address4(OTHER_PEER_ADDRESS, 5353) : address6(OTHER_PEER_ADDRESS6, 5353);
  EXPECT_TRUE(relay(*udp, messageFrom(version(), Kind::kPortUnreachable, other, {})).empty());
  const int otherFamily = version() == 4 ? 6 : 4;
  const PeerAddress elsewhere =
      otherFamily == 4 ? address4(PEER_ADDRESS, 5353) : address6(PEER_ADDRESS6, 5353);
  EXPECT_TRUE(relay(*udp, messageFrom(otherFamily, Kind::kPortUnreachable, elsewhere, {})).empty());

  Bytes echo = version() == 4 ? icmpEcho(TUN_LOCAL_ADDRESS, PEER_ADDRESS, 77, 1, 8)
                              : icmp6Echo(APP_ADDRESS6, PEER_ADDRESS6, 77, 1, 8);
  handleOutgoingEcho(echo.data(), unsigned(echo.size()));
  UDPCacheEntry* ping = newestFlow();
  ASSERT_NE(ping, nullptr);
  const PeerAddress otherHost =
      version() == 4 ? address4(OTHER_PEER_ADDRESS, 0) : address6(OTHER_PEER_ADDRESS6, 0);
  EXPECT_TRUE(relay(*ping, messageFrom(version(), Kind::kTimeExceeded, otherHost,
                                       echoMessage(version() == 4 ? 8 : 128, SOCKET_ID, 1, 8)))
                  .empty());
  // An echo error with less than the request's header is malformed.
  EXPECT_TRUE(
      relay(*ping, messageFrom(version(), Kind::kTimeExceeded, peerAt(0), payloadOf(5))).empty());
  EXPECT_EQ(
      Counters().mismatches({{ErrorStorage::ERR_ICMP_ERROR_UNMAPPED, ICMP_ERROR_NO_FLOW, 4},
                             {ErrorStorage::ERR_ICMP_ERROR_UNMAPPED, ICMP_ERROR_MALFORMED, 1}}),
      "");
}

// Per source a burst of 6, packet too big aside; 50 in all at once. Each drop counted.
TEST_P(ErrorRelay, TheRateLimitPerSourceAndInAll) {
  Bytes sent;
  UDPCacheEntry* flow = udpFlow(10, &sent);
  ASSERT_NE(flow, nullptr);
  const PeerAddress to = flowPeer(*flow).address;
  burstsOnly();
  int written = 0;
  for (int i = 0; i < 10; ++i)
    written += !relay(*flow, messageFrom(version(), Kind::kHostUnreachable, to, {})).empty();
  EXPECT_EQ(written, 6);
  const int unreachable = version() == 4 ? 3 : 129;
  EXPECT_EQ(Counters().mismatches({{ErrorStorage::ERR_ICMP_ERROR_RELAYED, unreachable, 6},
                                   {ErrorStorage::ERR_ICMP_ERROR_LIMITED, unreachable, 4}}),
            "");
  burstsOnly();
  written = 0;
  for (int i = 0; i < 60; ++i)
    written += !relay(*flow, messageFrom(version(), Kind::kPacketTooBig, to, {})).empty();
  EXPECT_EQ(written, int(ICMP_ERRORS_BURST));
  const int tooBig = version() == 4 ? 3 : 130;
  EXPECT_EQ(Counters().mismatches({{ErrorStorage::ERR_ICMP_ERROR_RELAYED, tooBig, 50},
                                   {ErrorStorage::ERR_ICMP_ERROR_LIMITED, tooBig, 10}}),
            "");
}

// ---------------------------------------------------------------------------------------
// The relay loop

class ErrorRelayLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    freshHost();
    Counters{};
  }
  kpxlog::Capture capture;
  Tun tun;
  TunLoop tunLoop;
};

// A datagram to a closed port: the relay's kernel gets the port unreachable, its loop hands
// it to the application, and the flow goes on: the next datagram gets its own.
TEST_F(ErrorRelayLoop, PortUnreachableReachesTheApplicationAndTheFlowGoesOn) {
#ifdef KPX_EMULATED
  GTEST_SKIP() << "qemu-user does not carry an error queue record's offender";
#endif
  const int closed = udpSocket(PEER_ADDRESS, 0);
  ASSERT_GE(closed, 0);
  const uint16_t port = localPort(closed);
  close(closed);
  Relay relay(tun.tunFd());
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const Bytes sent = udpPacket(TUN_LOCAL_ADDRESS, 40000, PEER_ADDRESS, port, payloadOf(20));
    ASSERT_TRUE(tunLoop.send(sent));
    Bytes p;
    ASSERT_TRUE(tun.read(p)) << "no port unreachable came back";
    Bytes source(4);
    put32(source, 0, PEER_ADDRESS);
    checkWritten(p, 4, {3, 3}, source, sent);
  }
  relay.stop();
  EXPECT_EQ(Counters().mismatches({{ErrorStorage::ERR_ICMP_ERROR_RELAYED, 3, 2}}), "");
}

}  // namespace
