// UDP over IPv6 through the relay: datagrams out through each flow's own IPv6 socket, answers
// back behind fresh IPv6 and UDP headers, DNS redirection to the IPv4 service, and what is
// refused. Peers sit on IPv6 stand-ins in the test's own network namespace; packets are
// built and decoded by the test support, apart from the library's code.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "common/net_constants.h"
#include "common/net_constants6.h"
#include "log/log_capture.h"
#include "tests/support/counters.h"
#include "tests/support/java_host.h"
#include "tests/support/log_lines.h"
#include "tests/support/loops.h"
#include "tests/support/packets.h"
#include "tests/support/packets6.h"
#include "tests/support/relay_fixture.h"
#include "tests/support/sockets.h"
#include "tests/support/sockets6.h"
#include "tests/support/wait.h"
#include "udp/flow_table.h"
#include "udp/udp_forward.h"
#include "udp/udp_poll.h"

using namespace kpxtest;

namespace {

constexpr uint16_t APP_PORT = 40001;
constexpr uint32_t APP4 = ip(10, 0, 0, 2);
// The most data that one IPv6 answer packet of PACKET_BUFFER_SIZE bytes holds.
constexpr size_t MAX_ANSWER6 = PACKET_BUFFER_SIZE - 48;
constexpr Ipv6Address LOOPBACK6 = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};

class Forwarding6 : public RelayFixture {
 protected:
  using RelayFixture::forward;
  void forward(const Ipv6Address& dst, uint16_t dstPort, const Bytes& payload,
               uint16_t srcPort = APP_PORT) {
    forward(udp6Packet(APP_ADDRESS6, srcPort, dst, dstPort, payload));
  }
  // The one packet that the relay wrote into the TUN device.
  Tun6Packet written6() {
    Bytes written;
    EXPECT_TRUE(tun.read(written));
    return decode6(written);
  }
  // An answer of the IPv6 flow must carry it reversed, from source:sourcePort.
  void expectAnswer(const Tun6Packet& answer, const Ipv6Address& source, uint16_t sourcePort,
                    uint16_t appPort, const Bytes& data) {
    EXPECT_EQ(answer.size, 48 + data.size());
    EXPECT_EQ(answer.version, 6);
    EXPECT_EQ(answer.nextHeader, 17);
    EXPECT_EQ(answer.hopLimit, 64);
    EXPECT_EQ(answer.payloadLength, 8 + data.size());
    EXPECT_EQ(answer.udpLength, 8 + data.size());
    EXPECT_EQ(text6(answer.src), text6(source));
    EXPECT_EQ(answer.srcPort, sourcePort);
    EXPECT_EQ(text6(answer.dst), text6(APP_ADDRESS6));
    EXPECT_EQ(answer.dstPort, appPort);
    EXPECT_TRUE(answer.checksumOk);
    EXPECT_EQ(answer.payload, data);
  }
};

// Every datagram reaches its peer as it was sent, and the peer's echo reaches the app byte
// for byte, an empty one included.
TEST_F(Forwarding6, EchoedByteForByteAtEveryLength) {
  Peer peer(PEER_ADDRESS6, 0);
  const size_t lengths[] = {0, 1, 2, 300, 1232, 1452, 8000, 30000};
  uint16_t appPort = APP_PORT;
  for (size_t length : lengths) {
    SCOPED_TRACE(length);
    const size_t before = peer.received();
    const Bytes data = payloadOf(length, uint8_t(length));
    forward(PEER_ADDRESS6, peer.port(), data, ++appPort);
    ASSERT_TRUE(peer.waitForReceived(before + 1));
    ASSERT_NE(newestFlow(), nullptr);
    EXPECT_EQ(newestFlow()->ipVersion, 6);
    EXPECT_EQ(newestFlow()->srcPort, appPort);
    EXPECT_EQ(newestFlow()->dstPort, peer.port());
    const FlowAddresses6* addresses = flowAddresses6(*newestFlow());
    ASSERT_NE(addresses, nullptr);
    EXPECT_EQ(text6(addresses->src), text6(APP_ADDRESS6));
    EXPECT_EQ(text6(addresses->dst), text6(PEER_ADDRESS6));
    // The flow's socket sent from the peer's own family, one datagram per flow.
    const sockaddr_in6 sender = peer.senders6().back();
    EXPECT_EQ(sender.sin6_family, AF_INET6);
    EXPECT_EQ(ntohs(sender.sin6_port), localPort(newestFlow()->socketFd));
    EXPECT_EQ(serve(newestFlow()), 1);
    expectAnswer(written6(), PEER_ADDRESS6, peer.port(), appPort, data);
  }
  EXPECT_EQ(flowCount(), int(std::size(lengths)));
  EXPECT_EQ(protectCalls, int(std::size(lengths)));
  EXPECT_EQ(Counters().total(), 0u);
  EXPECT_TRUE(relayLog.lines().empty());
}

// Each new flow's socket is IPv6, non-blocking, close-on-exec and IPv6 only, protected
// before it sends anything: no IPv6 packet can make it reach an IPv4 address.
TEST_F(Forwarding6, ANewFlowGetsAProtectedIpv6OnlySocket) {
  Peer peer(PEER_ADDRESS6, 0);
  struct Seen {
    int domain = 0, v6only = -1, flags = 0, fdFlags = 0;
    bool unused = false;
  } seen;
  setProtectAnswer([&](int fd) {
    socklen_t length = sizeof seen.domain;
    getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &seen.domain, &length);
    length = sizeof seen.v6only;
    getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &seen.v6only, &length);
    seen.flags = fcntl(fd, F_GETFL);
    seen.fdFlags = fcntl(fd, F_GETFD);
    seen.unused = localPort(fd) == 0 && peer.received() == 0;
    return true;
  });
  forward(PEER_ADDRESS6, peer.port(), payloadOf(10));
  forward(PEER_ADDRESS6, peer.port(), payloadOf(20));
  ASSERT_TRUE(peer.waitForReceived(2));
  EXPECT_EQ(seen.domain, AF_INET6);
  EXPECT_EQ(seen.v6only, 1);
  EXPECT_TRUE(seen.flags & O_NONBLOCK);
  EXPECT_TRUE(seen.fdFlags & FD_CLOEXEC);
  EXPECT_TRUE(seen.unused);
  EXPECT_EQ(protectCalls, 1);
  EXPECT_EQ(flowCount(), 1);

  // An IPv4-mapped destination names an IPv4 peer: the send fails, the peer gets nothing.
  Peer peer4(PEER_ADDRESS, 0);
  Ipv6Address mapped{};
  mapped.bytes[10] = mapped.bytes[11] = 0xff;
  put32(mapped.bytes + 12, PEER_ADDRESS);
  Counters{};
  forward(mapped, peer4.port(), payloadOf(10), APP_PORT + 1);
  EXPECT_EQ(Counters().mismatches({{ErrorStorage::ERR_UDP_SENDTO, ENETUNREACH, 1}}), "");
  EXPECT_EQ(flowCount(), 1) << "the failed flow is closed and deleted";
  EXPECT_EQ(peer4.received(), 0u);
}

// What the relay refuses of the packets on its link, before any flow is made.
TEST_F(Forwarding6, RefusedPacketsMakeNoFlow) {
  struct Case {
    const char* name;
    void (*spoil)(Bytes&);
    Cell counted;
  };
  const Case cases[] = {
      {"a UDP length beyond the payload",
       [](Bytes& p) { put16(p, 44, get16(p, 44) + 1); },
       {ErrorStorage::ERR_INVALID_PACKET, 6, 1}},
      {"a payload length beyond the bytes",
       [](Bytes& p) { put16(p, 4, get16(p, 4) + 1); },
       {ErrorStorage::ERR_INVALID_PACKET, 6, 1}},
      {"a UDP length below 8",
       [](Bytes& p) { put16(p, 44, 7); },
       {ErrorStorage::ERR_INVALID_PACKET, 6, 1}},
      {"a payload without the UDP header",
       [](Bytes& p) {
         put16(p, 4, 7);
         p.resize(47);
       },
       {ErrorStorage::ERR_INVALID_PACKET, 6, 1}},
      {"hop-by-hop options first",
       [](Bytes& p) { p[6] = 0; },
       {ErrorStorage::ERR_IPV6_NOT_CARRIED, 0, 1}},
      {"a fragment header first",
       [](Bytes& p) { p[6] = 44; },
       {ErrorStorage::ERR_IPV6_NOT_CARRIED, 44, 1}},
      {"ICMPv6", [](Bytes& p) { p[6] = 58; }, {ErrorStorage::ERR_IPV6_NOT_CARRIED, 58, 1}},
  };
  Peer peer(PEER_ADDRESS6, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes p = udp6Packet(APP_ADDRESS6, APP_PORT, PEER_ADDRESS6, peer.port(), payloadOf(12));
    c.spoil(p);
    forward(p);
    EXPECT_EQ(Counters().mismatches({c.counted}), "");
    EXPECT_EQ(newestFlow(), nullptr);
    EXPECT_EQ(protectCalls, 0);
  }
}

// The checksums are the TUN loop's to check (link/udp_link.h): a datagram that the link
// brings with a wrong one, or none, is carried as it is, and nothing is counted.
TEST_F(Forwarding6, TheRelaySumsNoChecksum) {
  const struct {
    const char* name;
    void (*spoil)(Bytes&);
  } cases[] = {{"a wrong UDP checksum", [](Bytes& p) { p[50] ^= 1; }},
               {"no UDP checksum", [](Bytes& p) { put16(p, 46, 0); }}};
  Peer peer(PEER_ADDRESS6, 0);
  size_t received = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes p = udp6Packet(APP_ADDRESS6, APP_PORT, PEER_ADDRESS6, peer.port(), payloadOf(12));
    c.spoil(p);
    Counters{};
    forward(p);
    ASSERT_TRUE(peer.waitForReceived(++received));
    EXPECT_EQ(Counters().mismatches({}), "");
    EXPECT_EQ(flowCount(), 1);
  }
}

// The same ports and the same numbers in both families are two flows, each answered in its
// own family.
TEST_F(Forwarding6, Ipv4AndIpv6FlowsWithTheSamePortsAreApart) {
  Peer peer6(PEER_ADDRESS6, 0);
  const uint16_t port = peer6.port();
  // The IPv4 peer takes the same port number on its own address, when it is free there.
  int fd4 = udpSocket(PEER_ADDRESS, port);
  ASSERT_GE(fd4, 0);
  const Bytes data6 = payloadOf(21, 6), data4 = payloadOf(17, 4);
  forward(PEER_ADDRESS6, port, data6);
  forward(udpPacket(APP4, APP_PORT, PEER_ADDRESS, port, data4));
  ASSERT_TRUE(peer6.waitForReceived(1));
  Bytes got4;
  sockaddr_in from4{};
  ASSERT_TRUE(receive(fd4, got4, kWaitMs, &from4));
  EXPECT_EQ(got4, data4);
  ASSERT_EQ(flowCount(), 2);
  UDPCacheEntry* flow4 = newestFlow();
  UDPCacheEntry* flow6 = newestFlow()->nextEntry;
  EXPECT_EQ(flow4->ipVersion, 4);
  EXPECT_EQ(flow6->ipVersion, 6);
  EXPECT_EQ(flowAddresses6(*flow4), nullptr);
  EXPECT_NE(flow4->socketFd, flow6->socketFd);

  // Each datagram again finds its own flow.
  forward(PEER_ADDRESS6, port, data6);
  forward(udpPacket(APP4, APP_PORT, PEER_ADDRESS, port, data4));
  ASSERT_TRUE(peer6.waitForReceived(2));
  ASSERT_TRUE(receive(fd4, got4, kWaitMs));
  EXPECT_EQ(flowCount(), 2);
  EXPECT_EQ(protectCalls, 2);

  EXPECT_EQ(serve(flow6), 1);
  expectAnswer(written6(), PEER_ADDRESS6, port, APP_PORT, data6);
  ASSERT_EQ(
      sendto(fd4, data4.data(), data4.size(), 0, reinterpret_cast<sockaddr*>(&from4), sizeof from4),
      ssize_t(data4.size()));
  EXPECT_EQ(serve(flow4), 1);
  Bytes written;
  ASSERT_TRUE(tun.read(written));
  const TunPacket answer4 = decode(written);
  EXPECT_EQ(answer4.src, PEER_ADDRESS);
  EXPECT_EQ(answer4.srcPort, port);
  EXPECT_EQ(answer4.dst, APP4);
  EXPECT_EQ(answer4.dstPort, APP_PORT);
  EXPECT_TRUE(answer4.udpChecksumOk);
  EXPECT_EQ(answer4.payload, data4);
  close(fd4);
}

// Queries to [2620:fe::fe]:53 go to the IPv4 DNS service on 127.0.0.1 and its answers come
// back from [2620:fe::fe]:53; nothing else is redirected.
TEST_F(Forwarding6, DnsRedirection) {
  Peer dnsService(LOOPBACK_ADDRESS, 0);
  Peer tunnelDns(TUNNEL_DNS_ADDRESS6, DNS_PORT);
  Peer tunnelOtherPort(TUNNEL_DNS_ADDRESS6, 5353);
  Peer otherDns(PEER_ADDRESS6, DNS_PORT);
  const Peer* peers[] = {&dnsService, &tunnelDns, &tunnelOtherPort, &otherDns};
  struct Case {
    const char* name;
    bool enabled;
    const Ipv6Address& dst;
    uint16_t dstPort;
    const Peer* reached;
  };
  const Case cases[] = {
      {"on: tunnel DNS", true, TUNNEL_DNS_ADDRESS6, DNS_PORT, &dnsService},
      {"off: tunnel DNS", false, TUNNEL_DNS_ADDRESS6, DNS_PORT, &tunnelDns},
      {"on: tunnel DNS address, other port", true, TUNNEL_DNS_ADDRESS6, 5353, &tunnelOtherPort},
      {"on: port 53 of another address", true, PEER_ADDRESS6, DNS_PORT, &otherDns},
  };
  uint16_t srcPort = 41000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    relayRun().dns.enabled = c.enabled;
    relayRun().dns.port = dnsService.port();
    size_t before[4];
    for (int i = 0; i < 4; ++i) before[i] = peers[i]->received();
    const Bytes query = payloadOf(33, uint8_t(srcPort));
    forward(c.dst, c.dstPort, query, ++srcPort);
    ASSERT_TRUE(
        c.reached->waitForReceived(before[std::find(peers, peers + 4, c.reached) - peers] + 1));
    ASSERT_NE(newestFlow(), nullptr);
    // The flow keeps what the application wrote.
    EXPECT_EQ(text6(flowAddresses6(*newestFlow())->dst), text6(c.dst));
    EXPECT_EQ(newestFlow()->dstPort, c.dstPort);
    EXPECT_EQ(serve(newestFlow()), 1);
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(peers[i]->received() - before[i], peers[i] == c.reached ? 1u : 0u) << i;
    expectAnswer(written6(), c.dst, c.dstPort, srcPort, query);
  }
  // The service saw the redirected query from the loopback address, over IPv4.
  ASSERT_EQ(dnsService.senders().size(), 1u);
  EXPECT_EQ(ntohl(dnsService.senders()[0].sin_addr.s_addr), LOOPBACK_ADDRESS);
  EXPECT_EQ(Counters().total(), 0u);
}

// A plain socket as the flow's peer, so the test decides who answers.
class Answers6 : public AnswersFixture<Forwarding6, sockaddr_in6> {
 protected:
  int openPeer() override { return udpSocket6(PEER_ADDRESS6, 0); }
  void sendToPeer(uint16_t port) override { forward(PEER_ADDRESS6, port, payloadOf(8)); }
};

TEST_F(Answers6, AnAnswerFromAnyOtherSenderIsDroppedAndTheFlowKept) {
  struct Case {
    const char* name;
    const Ipv6Address& address;
    bool samePort;
    size_t length;
  };
  // An empty datagram from the peer ends nothing; from anyone else it must not either.
  const Case cases[] = {{"peer address, other port", PEER_ADDRESS6, false, 20},
                        {"other address, peer port", OTHER_PEER_ADDRESS6, true, 20},
                        {"loopback, peer port", LOOPBACK6, true, 20},
                        {"peer address, other port, empty", PEER_ADDRESS6, false, 0}};
  const uint16_t peerPort = localPort(peer);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int forger = udpSocket6(c.address, c.samePort ? peerPort : 0);
    ASSERT_GE(forger, 0);
    sockaddr_in6 to = flowAddress;
    // The flow's socket, as the forger reaches it: at its port on the forger's address.
    std::memcpy(&to.sin6_addr, c.address.bytes, 16);
    kpxlog_capture_begin();
    Counters{};
    flow->lastActivity -= 5000;
    const int64_t activity = flow->lastActivity;
    answerFrom(forger, payloadOf(c.length), to);
    EXPECT_EQ(serve(flow), 1);
    EXPECT_EQ(relayLog.lines(),
              std::vector<std::string>{"REMOTE UDP recv(" + std::to_string(flow->socketFd) +
                                       ") dropped: sender [" + text6(c.address) +
                                       "]:" + std::to_string(localPort(forger)) +
                                       " is not the flow's peer"});
    EXPECT_EQ(Counters().mismatches({{ErrorStorage::ERR_UDP_FOREIGN_ANSWER, 0, 1}}), "");
    EXPECT_TRUE(tun.empty());
    EXPECT_EQ(newestFlow(), flow);
    EXPECT_EQ(flow->lastActivity, activity);
    close(forger);
  }
  // The peer itself still gets through.
  answerFrom(peer, payloadOf(44, 3));
  EXPECT_EQ(serve(flow), 1);
  expectAnswer(written6(), PEER_ADDRESS6, localPort(peer), APP_PORT, payloadOf(44, 3));
}

TEST_F(Answers6, ARedirectedDnsFlowAcceptsTheServiceOnly) {
  Peer dnsService(LOOPBACK_ADDRESS, 0);
  relayRun().dns.enabled = true;
  relayRun().dns.port = dnsService.port();
  forward(TUNNEL_DNS_ADDRESS6, DNS_PORT, payloadOf(30), APP_PORT + 1);
  ASSERT_TRUE(dnsService.waitForReceived(1));
  UDPCacheEntry* dnsFlow = newestFlow();
  ASSERT_EQ(serve(dnsFlow), 1);  // the service's answer
  expectAnswer(written6(), TUNNEL_DNS_ADDRESS6, DNS_PORT, APP_PORT + 1, payloadOf(30));

  // Neither the tunnel's DNS address itself nor another loopback port is whom it sends to.
  const sockaddr_in service = dnsService.senders().back();  // the flow's socket, over IPv4
  int forger6 = udpSocket6(TUNNEL_DNS_ADDRESS6, DNS_PORT);
  int forger4 = udpSocket(LOOPBACK_ADDRESS, 0);
  ASSERT_GE(forger6, 0);
  ASSERT_GE(forger4, 0);
  sockaddr_in6 to6 = endpoint6(TUNNEL_DNS_ADDRESS6, ntohs(service.sin_port));
  Counters{};
  answerFrom(forger6, payloadOf(30, 9), to6);
  EXPECT_EQ(serve(dnsFlow), 1);
  ASSERT_EQ(sendto(forger4, "x", 1, 0, reinterpret_cast<const sockaddr*>(&service), sizeof service),
            1);
  EXPECT_EQ(serve(dnsFlow), 1);
  EXPECT_EQ(Counters().mismatches({{ErrorStorage::ERR_UDP_FOREIGN_ANSWER, 0, 2}}), "");
  EXPECT_TRUE(tun.empty());
  close(forger6);
  close(forger4);
}

// Every answer up to the most that one IPv6 packet of the run's answer slot holds reaches
// the TUN device whole; a longer one, which an IPv6 socket still receives, is counted and
// dropped.
TEST_F(Answers6, EveryAnswerThatFitsTheSlotIsDeliveredWholeAndNoLongerOne) {
  const size_t lengths[] = {1, 1232, 1233, 1452, 1500, 9000, 32768, 65000, MAX_ANSWER6};
  for (size_t length : lengths) {
    SCOPED_TRACE(length);
    Counters{};
    answerFrom(peer, payloadOf(length, 5));
    EXPECT_EQ(serve(flow), 1);
    expectAnswer(written6(), PEER_ADDRESS6, localPort(peer), APP_PORT, payloadOf(length, 5));
    EXPECT_EQ(Counters().total(), 0u);
  }
  for (size_t length : {MAX_ANSWER6 + 1, size_t{65527}}) {
    SCOPED_TRACE(length);
    kpxlog_capture_begin();
    answerFrom(peer, payloadOf(length));
    EXPECT_EQ(serve(flow), 1);
    EXPECT_EQ(Counters().mismatches({{ErrorStorage::ERR_UDP_ANSWER_TRUNCATED, 0, 1}}), "");
    EXPECT_EQ(relayLog.lines(),
              std::vector<std::string>{"REMOTE UDP recv(" + std::to_string(flow->socketFd) +
                                       ") dropped: answer of " + std::to_string(length) +
                                       " bytes exceeds " + std::to_string(MAX_ANSWER6)});
    EXPECT_TRUE(tun.empty());
    EXPECT_EQ(newestFlow(), flow);
  }
  // The largest answer's packet fills one slot exactly.
  answerFrom(peer, payloadOf(MAX_ANSWER6));
  ASSERT_EQ(serve(flow), 1);
  Bytes written;
  ASSERT_TRUE(tun.read(written));
  EXPECT_EQ(written.size(), PACKET_BUFFER_SIZE);
}

// The datagrams of one turn, both families mixed, leave in the order they came, each run
// of one flow's datagrams on its own flow.
TEST_F(Forwarding6, BatchesOfBothFamiliesGoOutInOrder) {
  int peer6 = udpSocket6(PEER_ADDRESS6, 0);
  int peer4 = udpSocket(PEER_ADDRESS, 0);
  ASSERT_GE(peer6, 0);
  ASSERT_GE(peer4, 0);
  std::vector<Bytes> packets;
  std::vector<Bytes> sent6, sent4;
  for (int i = 0; i < 8; ++i) {
    const Bytes data = payloadOf(10 + i, uint8_t(i));
    if (i == 3 || i == 4) {
      packets.push_back(udpPacket(APP4, APP_PORT, PEER_ADDRESS, localPort(peer4), data));
      sent4.push_back(data);
    } else {
      packets.push_back(udp6Packet(APP_ADDRESS6, APP_PORT, PEER_ADDRESS6, localPort(peer6), data));
      sent6.push_back(data);
    }
  }
  unsigned char* pointers[8];
  unsigned int lengths[8];
  for (int i = 0; i < 8; ++i) {
    pointers[i] = packets[i].data();
    lengths[i] = unsigned(packets[i].size());
  }
  handleOutgoingBatch(pointers, lengths, 8);
  for (const Bytes& want : sent6) {
    Bytes got;
    ASSERT_TRUE(receive(peer6, got, kWaitMs));
    EXPECT_EQ(got, want);
  }
  for (const Bytes& want : sent4) {
    Bytes got;
    ASSERT_TRUE(receive(peer4, got, kWaitMs));
    EXPECT_EQ(got, want);
  }
  EXPECT_EQ(flowCount(), 2);
  EXPECT_EQ(protectCalls, 2);
  EXPECT_EQ(Counters().total(), 0u);
  close(peer6);
  close(peer4);
}

}  // namespace
