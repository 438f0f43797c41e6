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
