// The relay's UDP forwarding, checked alike over IPv4 and IPv6 (tests/support/udp_family.h):
// each test runs once for each family of UDP_FAMILIES. Peers sit on stand-ins in the test's
// own network namespace; packets are built and decoded by the test support, apart from the
// library's code.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/net_constants.h"
#include "log/log_capture.h"
#include "tests/support/counters.h"
#include "tests/support/java_host.h"
#include "tests/support/log_lines.h"
#include "tests/support/packets.h"
#include "tests/support/relay_fixture.h"
#include "tests/support/sockets.h"
#include "tests/support/udp_family.h"
#include "tests/support/wait.h"
#include "udp/flow_table.h"
#include "udp/udp_forward.h"

using namespace kpxtest;

namespace {

class FamilyForwarding : public FamilyFixture,
                         public ::testing::WithParamInterface<const UdpFamily*> {
 protected:
  const UdpFamily& family() const override { return *GetParam(); }
};

class FamilyAnswers : public FamilyAnswersFixture,
                      public ::testing::WithParamInterface<const UdpFamily*> {
 protected:
  const UdpFamily& family() const override { return *GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Families, FamilyForwarding, ::testing::ValuesIn(UDP_FAMILIES),
                         FamilyName());
INSTANTIATE_TEST_SUITE_P(Families, FamilyAnswers, ::testing::ValuesIn(UDP_FAMILIES), FamilyName());

TEST_P(FamilyForwarding, DnsRedirection) {
  Peer dnsService(LOOPBACK_ADDRESS, 0);
  const std::unique_ptr<Peer> tunnelDns = family().peerOn(Host::kTunnelDns, DNS_PORT);
  const std::unique_ptr<Peer> tunnelOtherPort = family().peerOn(Host::kTunnelDns, 5353);
  const std::unique_ptr<Peer> otherDns = family().peerOn(Host::kPeer, DNS_PORT);
  const Peer* peers[] = {&dnsService, tunnelDns.get(), tunnelOtherPort.get(), otherDns.get()};
  const uint16_t servicePort = dnsService.port();
  struct Case {
    const char* name;
    bool enabled;
    Host dst;
    uint16_t dstPort;  // 0: the service's port
    int reached;       // in peers
    Host answerSrc;
    uint16_t answerSrcPort;
    bool ipv4Only;  // an IPv6 application cannot name the IPv4 service
  };
  const Case cases[] = {
      {"on: tunnel DNS", true, Host::kTunnelDns, DNS_PORT, 0, Host::kTunnelDns, DNS_PORT, false},
      {"off: tunnel DNS", false, Host::kTunnelDns, DNS_PORT, 1, Host::kTunnelDns, DNS_PORT, false},
      {"on: tunnel DNS address, other port", true, Host::kTunnelDns, 5353, 2, Host::kTunnelDns,
       5353, false},
      {"on: port 53 of another address", true, Host::kPeer, DNS_PORT, 3, Host::kPeer, DNS_PORT,
       false},
      {"on: the service itself answers as tunnel DNS", true, Host::kLoopback, 0, 0,
       Host::kTunnelDns, DNS_PORT, true},
  };
  uint16_t srcPort = 41000;
  for (const Case& c : cases) {
    if (c.ipv4Only && family().version != 4) continue;
    SCOPED_TRACE(c.name);
    relayRun().dns.enabled = c.enabled;
    relayRun().dns.port = servicePort;
    size_t before[4];
    for (int i = 0; i < 4; ++i) before[i] = peers[i]->received();
    const Bytes query = payloadOf(33, uint8_t(srcPort));
    const uint16_t dstPort = c.dstPort != 0 ? c.dstPort : servicePort;
    forward(c.dst, dstPort, query, ++srcPort);
    ASSERT_TRUE(peers[c.reached]->waitForReceived(before[c.reached] + 1));
    ASSERT_NE(newestFlow(), nullptr);
    // The flow keeps what the application wrote.
    EXPECT_EQ(family().flowDestination(*newestFlow()), family().text(c.dst));
    EXPECT_EQ(newestFlow()->dstPort, dstPort);
    EXPECT_EQ(serve(newestFlow()), 1);
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(peers[i]->received() - before[i], i == c.reached ? 1u : 0u) << i;
    expectAnswer(written(), family().text(c.answerSrc), c.answerSrcPort, srcPort, query);
  }
  // The service saw every redirected query from the loopback address, over IPv4.
  ASSERT_FALSE(dnsService.senders().empty());
  for (const sockaddr_in& sender : dnsService.senders())
    EXPECT_EQ(ntohl(sender.sin_addr.s_addr), LOOPBACK_ADDRESS);
  EXPECT_EQ(Counters().total(), 0u);
}

// The checksums are the TUN loop's to check (link/udp_link.h): a datagram that the link
// brings with a wrong one, or none, is carried as it is, and nothing is counted.
TEST_P(FamilyForwarding, TheRelaySumsNoChecksum) {
  const size_t udpChecksum = family().headers - 2;
  const struct {
    const char* name;
    size_t at;      // the byte spoilt
    bool cleared;   // the two bytes at `at` cleared, else one bit flipped
    bool ipv4Only;  // an IPv6 header has no checksum
  } cases[] = {{"a wrong UDP checksum", udpChecksum, false, false},
               {"no UDP checksum", udpChecksum, true, false},
               {"a wrong IP header checksum", 10, false, true}};
  const std::unique_ptr<Peer> peer = family().peerOn(Host::kPeer, 0);
  size_t received = 0;
  for (const auto& c : cases) {
    if (c.ipv4Only && family().version != 4) continue;
    SCOPED_TRACE(c.name);
    Bytes p = family().datagram(FAMILY_APP_PORT, Host::kPeer, peer->port(), payloadOf(12));
    if (c.cleared)
      put16(p, c.at, 0);
    else
      p[c.at] ^= 0x01;
    Counters{};
    forward(p);
    ASSERT_TRUE(peer->waitForReceived(++received));
    EXPECT_EQ(Counters().mismatches({}), "");
    EXPECT_EQ(flowCount(), 1);
  }
}

TEST_P(FamilyAnswers, AnAnswerFromAnyOtherSenderIsDroppedAndTheFlowKept) {
  struct Case {
    const char* name;
    Host host;
    bool samePort;
    size_t length;
  };
  // An empty datagram from the peer is an empty answer; from anyone else it is dropped.
  const Case cases[] = {{"peer address, other port", Host::kPeer, false, 20},
                        {"other address, peer port", Host::kOtherPeer, true, 20},
                        {"loopback, peer port", Host::kLoopback, true, 20},
                        {"peer address, other port, empty", Host::kPeer, false, 0}};
  const uint16_t peerPort = localPort(peer);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int forger = family().socketOn(c.host, c.samePort ? peerPort : 0);
    ASSERT_GE(forger, 0);
    kpxlog_capture_begin();
    Counters{};
    flow->lastActivity -= 5000;
    const int64_t activity = flow->lastActivity;
    answerFrom(forger, payloadOf(c.length), family().flowAddressFrom(flowAddress, c.host));
    EXPECT_EQ(serve(flow), 1);
    const std::string host = family().text(c.host);
    const std::string sender =
        (family().version == 6 ? "[" + host + "]" : host) + ":" + std::to_string(localPort(forger));
    EXPECT_EQ(relayLog.lines(),
              std::vector<std::string>{"REMOTE UDP recv(" + std::to_string(flow->socketFd) +
                                       ") dropped: sender " + sender + " is not the flow's peer"});
    EXPECT_EQ(Counters().mismatches({{ErrorStorage::ERR_UDP_FOREIGN_ANSWER, 0, 1}}), "");
    EXPECT_TRUE(tun.empty());
    EXPECT_EQ(newestFlow(), flow);
    EXPECT_EQ(flow->lastActivity, activity);
    close(forger);
  }
  // The peer itself still gets through.
  answerFrom(peer, payloadOf(44, 3));
  EXPECT_EQ(serve(flow), 1);
  expectAnswer(written(), family().text(Host::kPeer), localPort(peer), FAMILY_APP_PORT,
               payloadOf(44, 3));
}

TEST_P(FamilyForwarding, ARedirectedDnsFlowAcceptsTheServiceOnly) {
  Peer dnsService(LOOPBACK_ADDRESS, 0);
  relayRun().dns.enabled = true;
  relayRun().dns.port = dnsService.port();
  forward(Host::kTunnelDns, DNS_PORT, payloadOf(30), FAMILY_APP_PORT + 1);
  ASSERT_TRUE(dnsService.waitForReceived(1));
  UDPCacheEntry* dnsFlow = newestFlow();
  ASSERT_EQ(serve(dnsFlow), 1);  // the service's answer
  expectAnswer(written(), family().text(Host::kTunnelDns), DNS_PORT, FAMILY_APP_PORT + 1,
               payloadOf(30));

  // Neither the tunnel's DNS address itself nor another loopback port is whom it sends to.
  const sockaddr_in service = dnsService.senders().back();  // the flow's socket, over IPv4
  sockaddr_storage seen{};
  std::memcpy(&seen, &service, sizeof service);
  const int forgerDns = family().socketOn(Host::kTunnelDns, DNS_PORT);
  const int forgerLoopback = udpSocket(LOOPBACK_ADDRESS, 0);
  ASSERT_GE(forgerDns, 0);
  ASSERT_GE(forgerLoopback, 0);
  Counters{};
  const Bytes forged = payloadOf(30, 9);
  const sockaddr_storage to = family().flowAddressFrom(seen, Host::kTunnelDns);
  ASSERT_EQ(sendto(forgerDns, forged.data(), forged.size(), 0,
                   reinterpret_cast<const sockaddr*>(&to), family().addressLength),
            ssize_t(forged.size()));
  EXPECT_EQ(serve(dnsFlow), 1);
  ASSERT_EQ(sendto(forgerLoopback, "x", 1, 0, reinterpret_cast<const sockaddr*>(&service),
                   sizeof service),
            1);
  EXPECT_EQ(serve(dnsFlow), 1);
  EXPECT_EQ(Counters().mismatches({{ErrorStorage::ERR_UDP_FOREIGN_ANSWER, 0, 2}}), "");
  EXPECT_TRUE(tun.empty());
  close(forgerDns);
  close(forgerLoopback);
}

// Every answer up to the most that one packet of the run's answer slot holds reaches the
// TUN device whole, in one packet, however large: the kernel delivers a packet written into
// a TUN device whole above the device's MTU too. Over IPv4 that is all that a UDP socket
// receives (65,507 bytes); a longer one, which an IPv6 socket still receives, is counted and
// dropped.
TEST_P(FamilyAnswers, EveryAnswerThatFitsTheSlotIsDeliveredWholeAndNoLongerOne) {
  const size_t largest = family().largestAnswer;
  std::vector<size_t> lengths;
  for (size_t length :
       {size_t{1}, size_t{1232}, size_t{1233}, size_t{1452}, size_t{1500}, size_t{1971},
        size_t{1972}, size_t{1973}, size_t{2000}, size_t{8972}, size_t{9000}, size_t{32768},
        size_t{65000}, size_t{65487}, size_t{65506}, size_t{65507}})
    if (length <= largest) lengths.push_back(length);
  if (lengths.back() != largest) lengths.push_back(largest);
  for (size_t length : lengths) {
    SCOPED_TRACE(length);
    kpxlog_capture_begin();
    Counters{};
    answerFrom(peer, payloadOf(length, 5));
    EXPECT_EQ(serve(flow), 1);
    expectAnswer(written(), family().text(Host::kPeer), localPort(peer), FAMILY_APP_PORT,
                 payloadOf(length, 5));
    EXPECT_TRUE(relayLog.lines().empty());
    EXPECT_EQ(Counters().total(), 0u);
    EXPECT_EQ(newestFlow(), flow);
  }
  for (size_t length : {largest + 1, family().largestSent}) {
    if (length <= largest || length > family().largestSent) continue;
    SCOPED_TRACE(length);
    kpxlog_capture_begin();
    Counters{};
    answerFrom(peer, payloadOf(length));
    EXPECT_EQ(serve(flow), 1);
    EXPECT_EQ(Counters().mismatches({{ErrorStorage::ERR_UDP_ANSWER_TRUNCATED, 0, 1}}), "");
    EXPECT_EQ(relayLog.lines(),
              std::vector<std::string>{"REMOTE UDP recv(" + std::to_string(flow->socketFd) +
                                       ") dropped: answer of " + std::to_string(length) +
                                       " bytes exceeds " + std::to_string(largest)});
    EXPECT_TRUE(tun.empty());
    EXPECT_EQ(newestFlow(), flow);
  }
  // The largest answer's packet fills one slot exactly, and its lengths say so.
  answerFrom(peer, payloadOf(largest));
  ASSERT_EQ(serve(flow), 1);
  const FamilyAnswer answer = written();
  EXPECT_EQ(answer.size, PACKET_BUFFER_SIZE);
  EXPECT_EQ(answer.ipLength, PACKET_BUFFER_SIZE);
  EXPECT_EQ(answer.udpLength, PACKET_BUFFER_SIZE - family().headers + 8);
}

}  // namespace
