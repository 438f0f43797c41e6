// What an application's datagram asks of the path goes with it out of the relay: its TTL
// (IPv4) or hop limit (IPv6), one datagram at a time and within one sendmmsg batch, and for
// IPv4 its DF bit, which decides whether the flow's socket may fragment it, and what comes
// back when it may not. Peers sit on
// addresses of the test's own network namespace and read each datagram's TTL as their kernel
// got it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/net_constants.h"
#include "tests/support/counters.h"
#include "tests/support/packets.h"
#include "tests/support/relay_fixture.h"
#include "tests/support/sockets.h"
#include "tests/support/udp_family.h"
#include "tests/support/wait.h"
#include "udp/error_relay.h"
#include "udp/flow_table.h"
#include "udp/relay_run.h"
#include "udp/udp_forward.h"

using namespace kpxtest;

namespace {

// The byte of the family's IP header that holds the TTL or hop limit.
size_t ttlAt(const UdpFamily& family) {
  return family.version == 6 ? 7 : 8;
}

// One datagram as the peer's kernel delivered it: its data and its TTL or hop limit.
struct Arrived {
  Bytes data;
  int ttl = -1;
};

// A socket on host that learns each datagram's TTL or hop limit; -1 on failure.
int ttlReader(const UdpFamily& family, Host host) {
  const int fd = family.socketOn(host, 0);
  const int on = 1;
  const bool v6 = family.version == 6;
  if (fd >= 0 && setsockopt(fd, v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_RECVHOPLIMIT : IP_RECVTTL,
                            &on, sizeof on) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The next datagram on fd within kWaitMs; data empty and ttl -1 when none came.
Arrived receiveWithTtl(int fd) {
  Arrived out;
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, kWaitMs) != 1) return out;
  Bytes buffer(70000);
  const long n = receiveWithHops(fd, buffer.data(), buffer.size(), &out.ttl);
  if (n < 0) return out;
  buffer.resize(size_t(n));
  out.data = buffer;
  return out;
}

class SendOptions : public FamilyFixture, public ::testing::WithParamInterface<const UdpFamily*> {
 protected:
  const UdpFamily& family() const override { return *GetParam(); }
  // The application's datagram from srcPort to host:port, leaving it with ttl.
  Bytes withTtl(uint8_t ttl, Host to, uint16_t port, const Bytes& payload,
                uint16_t srcPort = FAMILY_APP_PORT) const {
    Bytes packet = family().datagram(srcPort, to, port, payload);
    packet[ttlAt(family())] = ttl;
    return packet;
  }
};

INSTANTIATE_TEST_SUITE_P(Families, SendOptions, ::testing::ValuesIn(UDP_FAMILIES), FamilyName());

// Each datagram of one flow arrives with the TTL or hop limit that the application gave it,
// sent alone or in one batch of the relay loop where consecutive datagrams differ.
TEST_P(SendOptions, EachDatagramArrivesWithTheApplicationsTtl) {
  const int peer = ttlReader(family(), Host::kPeer);
  ASSERT_GE(peer, 0);
  const uint16_t port = localPort(peer);
  const struct {
    const char* name;
    bool batched;
    std::vector<uint8_t> ttls;
  } cases[] = {
      {"alone", false, {1, 64, 255, 64, 1}},
      {"in one batch", true, {1, 1, 64, 255, 255, 1, 64, 64}},
  };
  uint8_t tag = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> packets;
    for (uint8_t ttl : c.ttls) packets.push_back(withTtl(ttl, Host::kPeer, port, {++tag, ttl}));
    if (c.batched) {
      std::vector<unsigned char*> pointers;
      std::vector<unsigned int> lengths;
      for (Bytes& packet : packets) {
        pointers.push_back(packet.data());
        lengths.push_back(unsigned(packet.size()));
      }
      handleOutgoingBatch(pointers.data(), lengths.data(), int(packets.size()));
    } else {
      for (Bytes& packet : packets) forward(packet);
    }
    for (uint8_t ttl : c.ttls) {
      const Arrived got = receiveWithTtl(peer);
      ASSERT_EQ(got.data.size(), 2u) << "a datagram did not arrive";
      EXPECT_EQ(got.data[1], ttl) << "out of order";
      EXPECT_EQ(got.ttl, ttl) << "datagram " << int(got.data[0]);
    }
  }
  EXPECT_EQ(flowCount(), 1);
  EXPECT_EQ(Counters().mismatches({}), "");
  close(peer);
}

// A redirected DNS query goes to the local service whatever its TTL, 1 included: the
// loopback path has no hop to expire on.
TEST_P(SendOptions, ARedirectedQueryWithTtlOneReachesTheService) {
  Peer dnsService(LOOPBACK_ADDRESS, 0);
  relayRun().dns.enabled = true;
  relayRun().dns.port = dnsService.port();
  forward(withTtl(1, Host::kTunnelDns, DNS_PORT, payloadOf(30)));
  ASSERT_TRUE(dnsService.waitForReceived(1));
  ASSERT_NE(newestFlow(), nullptr);
  EXPECT_EQ(serve(newestFlow()), 1);
  expectAnswer(written(), family().text(Host::kTunnelDns), DNS_PORT, FAMILY_APP_PORT,
               payloadOf(30));
  EXPECT_EQ(Counters().mismatches({}), "");
}

// An IPv4 path of a smaller MTU than the datagrams: a local address of the namespace whose
// route carries at most PATH_MTU bytes per packet.
constexpr uint32_t NARROW_PEER = ip(198, 18, 0, 9);
constexpr uint32_t APP = ip(10, 0, 0, 2);
constexpr int PATH_MTU = 1400;
constexpr size_t ABOVE_THE_PATH = 1450;  // data bytes: 1478 with the headers

class DontFragment : public RelayFixture {
 protected:
  void SetUp() override {
    RelayFixture::SetUp();
    ASSERT_EQ(std::system("ip addr add 198.18.0.9/32 dev lo && ip route replace local "
                          "198.18.0.9 dev lo table local mtu lock 1400"),
              0);
    peer = udpSocket(NARROW_PEER, 0);
    ASSERT_GE(peer, 0);
  }
  void TearDown() override {
    close(peer);
    RelayFixture::TearDown();
    EXPECT_EQ(std::system("ip addr del 198.18.0.9/32 dev lo"), 0);
  }
  // The application's datagram of size data bytes to the peer, with DF or without.
  Bytes datagram(size_t size, bool df, uint8_t tag) const {
    Bytes packet =
        udpPacket({APP, FAMILY_APP_PORT}, {NARROW_PEER, localPort(peer)}, payloadOf(size, tag));
    packet[6] = df ? 0x40 : 0;
    return packet;
  }
  int mtuMode(const UDPCacheEntry& flow) const {
    int mode = -1;
    socklen_t length = sizeof mode;
    EXPECT_EQ(getsockopt(flow.socketFd, IPPROTO_IP, IP_MTU_DISCOVER, &mode, &length), 0);
    return mode;
  }
  // The next datagram at the peer: its size and first byte, or 0 and 0 when none came.
  std::pair<size_t, uint8_t> arrived() const {
    Bytes got;
    if (!receive(peer, got, kWaitMs)) return {0, 0};
    return {got.size(), got.empty() ? 0 : got[0]};
  }

  int peer = -1;
};

// The "fragmentation needed" that the relay wrote into the TUN device for a datagram that
// the path refused: from the peer to the application, quoting the application's ports, with
// the path's MTU.
void expectFragmentationNeeded(Tun& tun, uint16_t appPort, uint16_t peerPort) {
  Bytes p;
  ASSERT_TRUE(tun.read(p)) << "no fragmentation needed came back";
  ASSERT_GE(p.size(), 56u);
  EXPECT_EQ(get32(p, 12), NARROW_PEER);
  EXPECT_EQ(get32(p, 16), APP);
  EXPECT_EQ(p[20], 3);
  EXPECT_EQ(p[21], 4);
  EXPECT_EQ(get16(p, 26), PATH_MTU);
  EXPECT_EQ(get32(p, 40), APP);
  EXPECT_EQ(get32(p, 44), NARROW_PEER);
  EXPECT_EQ(get16(p, 48), appPort);
  EXPECT_EQ(get16(p, 50), peerPort);
}

// DF decides the flow socket's path-MTU mode, datagram by datagram where it changes: with
// DF the path's MTU is learnt and a datagram above it is refused, never fragmented, as the
// app asked (counted, ERR_UDP_SENDTO with EMSGSIZE, and the flow kept), and its refusal goes
// back to the app from the flow socket's error queue as "fragmentation needed" with the
// path's MTU, so that the app's kernel learns the path; without DF it is fragmented to any
// path and arrives whole, in fragments that the peer's kernel puts together. The same within
// one batch.
TEST_F(DontFragment, TheApplicationsDfDecidesWhetherTheRelayFragments) {
  forward(datagram(100, true, 1));
  UDPCacheEntry* flow = newestFlow();
  ASSERT_NE(flow, nullptr);
  const int socket = flow->socketFd;
  EXPECT_EQ(mtuMode(*flow), IP_PMTUDISC_DO);
  EXPECT_EQ(arrived(), std::make_pair(size_t(100), uint8_t(1)));

  forward(datagram(ABOVE_THE_PATH, true, 2));
  EXPECT_EQ(Counters().mismatches({{ErrorStorage::ERR_UDP_SENDTO, EMSGSIZE, 1}}), "");
  ASSERT_EQ(newestFlow(), flow);
  EXPECT_EQ(flow->socketFd, socket);
  relayQueuedErrors(flow, tun.tunFd());
  expectFragmentationNeeded(tun, FAMILY_APP_PORT, localPort(peer));
  EXPECT_EQ(Counters().mismatches({{ErrorStorage::ERR_ICMP_ERROR_RELAYED, 3, 1}}), "");

  forward(datagram(ABOVE_THE_PATH, false, 3));
  EXPECT_EQ(mtuMode(*flow), IP_PMTUDISC_DONT);
  EXPECT_EQ(arrived(), std::make_pair(ABOVE_THE_PATH, uint8_t(3)));

  // One batch: small with DF, too big with DF, small with DF, too big without.
  Bytes packets[] = {datagram(200, true, 4), datagram(ABOVE_THE_PATH, true, 5),
                     datagram(300, true, 6), datagram(ABOVE_THE_PATH, false, 7)};
  unsigned char* pointers[4];
  unsigned int lengths[4];
  for (int i = 0; i < 4; ++i) {
    pointers[i] = packets[i].data();
    lengths[i] = unsigned(packets[i].size());
  }
  handleOutgoingBatch(pointers, lengths, 4);
  EXPECT_EQ(arrived(), std::make_pair(size_t(200), uint8_t(4)));
  EXPECT_EQ(arrived(), std::make_pair(size_t(300), uint8_t(6)));
  EXPECT_EQ(arrived(), std::make_pair(ABOVE_THE_PATH, uint8_t(7)));
  EXPECT_EQ(Counters().mismatches({{ErrorStorage::ERR_UDP_SENDTO, EMSGSIZE, 1}}), "");
  EXPECT_EQ(flowCount(), 1);
  EXPECT_EQ(flow->socketFd, socket);
  EXPECT_EQ(mtuMode(*flow), IP_PMTUDISC_DONT);
  relayQueuedErrors(flow, tun.tunFd());
  expectFragmentationNeeded(tun, FAMILY_APP_PORT, localPort(peer));
  EXPECT_TRUE(tun.empty());
}

}  // namespace
