// The relay's echo flows in the test's own network namespace, whose kernel answers every
// echo request to its addresses: requests go out through unprivileged ICMP sockets, replies
// come back into a socket pair standing in for the TUN device. Then both loops at once, as
// a ping through the tunnel runs.
#include "udp/echo_forward.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "common/net_constants.h"
#include "icmp/icmp_echo.h"
#include "log/log_capture.h"
#include "tests/support/counters.h"
#include "tests/support/descriptors.h"
#include "tests/support/java_host.h"
#include "tests/support/log_lines.h"
#include "tests/support/loops.h"
#include "tests/support/netns.h"
#include "tests/support/packets.h"
#include "tests/support/packets6.h"
#include "tests/support/relay_fixture.h"
#include "tests/support/sockets.h"
#include "tests/support/sockets6.h"
#include "tests/support/wait.h"
#include "udp/udp_cache.h"
#include "udp/udp_config.h"
#include "udp/udp_forward.h"
#include "udp/udp_poll.h"

using namespace kpxtest;

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t APP = ip(10, 0, 0, 2);
constexpr uint16_t APP_ID = 0x4B50;
constexpr size_t DATA = 56;  // what ping sends by default

// An echo reply as the TUN device got it, decoded by hand.
struct Reply {
  uint32_t src = 0, dst = 0;
  uint8_t protocol = 0, type = 0xFF, code = 0xFF;
  uint16_t id = 0, sequence = 0;
  bool ipChecksumOk = false, icmpChecksumOk = false;
  Bytes data;
};

Reply decodeReply(const Bytes& p) {
  Reply r;
  if (p.size() < 28 || get16(p, 2) != p.size()) return r;
  r.src = get32(p, 12);
  r.dst = get32(p, 16);
  r.protocol = p[9];
  r.ipChecksumOk = ipChecksumOk(p);
  r.type = p[20];
  r.code = p[21];
  r.id = get16(p, 24);
  r.sequence = get16(p, 26);
  r.icmpChecksumOk = internetChecksum(p.data() + 20, p.size() - 20) == 0;
  r.data.assign(p.begin() + 28, p.end());
  return r;
}

// The echo data that icmpEcho puts into the request of this sequence number.
Bytes requestData(uint16_t sequence, size_t length = DATA) {
  return payloadOf(length, static_cast<uint8_t>(sequence));
}

bool isOpen(int fd) {
  return fcntl(fd, F_GETFD) != -1;
}

// Whether a raw socket of the family and protocol, bound to source in another process (another
// socket owner), sent the message to `to`.
template <class SocketAddress>
bool sendRawFromAnotherProcess(int family, int protocol, const SocketAddress& source,
                               const SocketAddress& to, const Bytes& message) {
  const pid_t child = fork();
  if (child == 0) {
    const int fd = socket(family, SOCK_RAW, protocol);
    const bool sent =
        fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) == 0 &&
        sendto(fd, message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof to) == static_cast<ssize_t>(message.size());
    _exit(sent ? 0 : 1);
  }
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// Another host's echo reply, carrying the socket identifier id, sent from the address from
// to TUN_LOCAL_ADDRESS through a raw socket of another process. False when it was not sent.
bool sendForeignReply(uint32_t from, uint16_t id) {
  Bytes message = echoMessage(ICMP_ECHO_REPLY, id, 1, 16);
  put16(message, 2, internetChecksum(message.data(), message.size()));
  return sendRawFromAnotherProcess(AF_INET, IPPROTO_ICMP, endpoint(from, 0),
                                   endpoint(TUN_LOCAL_ADDRESS, 0), message);
}

class EchoForwarding : public RelayFixture {
 protected:
  void SetUp() override {
    RelayFixture::SetUp();
    ASSERT_TRUE(allowPingSockets()) << "net.ipv4.ping_group_range cannot be set";
  }
  void TearDown() override {
    RelayFixture::TearDown();
    allowPingSockets();
  }

  void ping(uint16_t id, uint16_t sequence, uint32_t dst = PEER_ADDRESS, size_t data = DATA) {
    Bytes request = icmpEcho(APP, dst, id, sequence, data);
    handleOutgoingEcho(request.data(), static_cast<unsigned int>(request.size()));
  }
  static UDPCacheEntry* echoFlow(uint16_t id, uint32_t dst = PEER_ADDRESS) {
    for (UDPCacheEntry* f = g_udpFlows; f != nullptr; f = f->nextEntry)
      if (f->protocol == 1 && f->srcIP == APP && f->dstIP == dst && f->srcPort == id) return f;
    return nullptr;
  }
  // Serves the flow's ready socket until count packets came out of the TUN device, each one
  // decoded, or kWaitMs have passed.
  template <class Decoded>
  std::vector<Decoded> serveDecoded(UDPCacheEntry* flow, size_t count,
                                    Decoded (*decode)(const Bytes&)) {
    std::vector<Decoded> replies;
    const auto end = Clock::now() + std::chrono::milliseconds(kWaitMs);
    while (replies.size() < count && Clock::now() < end) {
      pollfd p{flow->socketFd, POLLIN, 0};
      if (poll(&p, 1, 100) == 1) {
        EXPECT_EQ(drainIncomingEcho(flow, tun.tunFd()), 1);
      }
      Bytes packet;
      while (tun.read(packet, 0)) replies.push_back(decode(packet));
    }
    return replies;
  }
  std::vector<Reply> serve(UDPCacheEntry* flow, size_t count) {
    return serveDecoded(flow, count, decodeReply);
  }
  // Another host's reply, sent to the flow's socket (sent: whether it went out), is dropped
  // there: nothing written, one line naming its sender, one count.
  void expectForeignReplyDropped(UDPCacheEntry* flow, bool sent, const std::string& sender) {
    Counters{};
    ASSERT_TRUE(sent) << "another host's reply was not sent";
    pollfd p{flow->socketFd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, kWaitMs), 1) << "the socket took the foreign reply";
    EXPECT_EQ(drainIncomingEcho(flow, tun.tunFd()), 1);
    EXPECT_TRUE(tun.empty());
    EXPECT_EQ(relayLog.count("ICMP echo reply (" + std::to_string(flow->socketFd) +
                             ") dropped: sender " + sender + " is not the flow's destination"),
              1u);
    EXPECT_EQ(Counters().mismatches({{ErrorStorage::ERR_ICMP_FOREIGN_REPLY, 0, 1}}), "");
  }
  // Whether the flow's socket holds nothing now and gets nothing within a round trip: an
  // echo of another flow to the same destination, sent after, has come back meanwhile.
  bool nothingMoreFor(UDPCacheEntry* flow, uint16_t otherId) {
    ping(otherId, 1);
    UDPCacheEntry* other = echoFlow(otherId);
    if (other == nullptr || serve(other, 1).size() != 1) return false;
    pollfd p{flow->socketFd, POLLIN, 0};
    return poll(&p, 1, 0) == 0;
  }
};

// Each request of the flow comes back as one packet from the destination to the
// application, with its identifier and sequence number and the data it sent, both checksums
// right, whatever identifier the kernel gave the socket.
TEST_F(EchoForwarding, RepliesComeBackWithTheApplicationsIdentifierAndSequence) {
  struct Case {
    const char* name;
    uint32_t dst;
    uint16_t id;
    size_t data;
  };
  const Case cases[] = {
      {"ping's default", PEER_ADDRESS, APP_ID, DATA},
      {"no data", PEER_ADDRESS, 1, 0},
      {"identifier 0", OTHER_PEER_ADDRESS, 0, 17},
      {"identifier 0xFFFF, 1400 bytes", PEER_ADDRESS, 0xFFFF, 1400},
      {"a packet of 65,535 bytes", PEER_ADDRESS, 77, 65535 - 28},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (uint16_t sequence : {1, 2, 3}) ping(c.id, sequence, c.dst, c.data);
    UDPCacheEntry* flow = echoFlow(c.id, c.dst);
    ASSERT_NE(flow, nullptr);
    ASSERT_GE(flow->socketFd, 0);
    const std::vector<Reply> replies = serve(flow, 3);
    ASSERT_EQ(replies.size(), 3u);
    for (uint16_t sequence : {1, 2, 3}) {
      const Reply& r = replies[sequence - 1];
      EXPECT_EQ(r.protocol, 1);
      EXPECT_EQ(r.src, c.dst);
      EXPECT_EQ(r.dst, APP);
      EXPECT_EQ(r.type, 0);
      EXPECT_EQ(r.code, 0);
      EXPECT_EQ(r.id, c.id);
      EXPECT_EQ(r.sequence, sequence);
      EXPECT_TRUE(r.ipChecksumOk);
      EXPECT_TRUE(r.icmpChecksumOk);
      EXPECT_EQ(r.data, requestData(sequence, c.data));
    }
    EXPECT_EQ(protectCalls.exchange(0), 1) << "the flow's socket, once";
  }
  EXPECT_EQ(g_udpFlowCount, 5);
  EXPECT_EQ(Counters().mismatches({}), "");
}

// Two identifiers to one destination, as two pings at once: two flows, two sockets, and
// each gets its own replies only.
TEST_F(EchoForwarding, TwoIdentifiersToOneDestinationAreTwoFlows) {
  ping(100, 1);
  ping(200, 1);
  ping(100, 2);
  UDPCacheEntry* first = echoFlow(100);
  UDPCacheEntry* second = echoFlow(200);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_NE(first->socketFd, second->socketFd);
  EXPECT_EQ(g_udpFlowCount, 2);
  const std::vector<Reply> ofFirst = serve(first, 2);
  ASSERT_EQ(ofFirst.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(ofFirst[i].id, 100);
    EXPECT_EQ(ofFirst[i].sequence, i + 1);
  }
  const std::vector<Reply> ofSecond = serve(second, 1);
  ASSERT_EQ(ofSecond.size(), 1u);
  EXPECT_EQ(ofSecond[0].id, 200);
  EXPECT_EQ(ofSecond[0].sequence, 1);
  EXPECT_TRUE(nothingMoreFor(first, 300));
  EXPECT_TRUE(nothingMoreFor(second, 301));
  EXPECT_EQ(Counters().mismatches({}), "");
}

// A reply from any other address than the flow's destination, with the socket's own
// identifier, is dropped and counted; the flow goes on and its next reply arrives.
TEST_F(EchoForwarding, AReplyFromAnotherAddressIsDroppedAndTheFlowKept) {
  ping(APP_ID, 1);
  UDPCacheEntry* flow = echoFlow(APP_ID);
  ASSERT_NE(flow, nullptr);
  ASSERT_EQ(serve(flow, 1).size(), 1u);
  expectForeignReplyDropped(flow, sendForeignReply(OTHER_PEER_ADDRESS, localPort(flow->socketFd)),
                            "203.0.113.37");
  ping(APP_ID, 2);
  const std::vector<Reply> replies = serve(flow, 1);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].sequence, 2);
  EXPECT_EQ(echoFlow(APP_ID), flow);
}

// An echo flow ends by the idle timeout as a UDP flow does: its socket closed, its next
// request makes a new flow with a new socket.
TEST_F(EchoForwarding, AnIdleEchoFlowIsCollectedLikeAUdpFlow) {
  ping(APP_ID, 1);
  UDPCacheEntry* flow = echoFlow(APP_ID);
  ASSERT_NE(flow, nullptr);
  ASSERT_EQ(serve(flow, 1).size(), 1u);
  const int fd = flow->socketFd;
  const int64_t now = udpNowMs();
  const int64_t idle = currentRelayLimits().idleTimeoutMs;
  flow->lastActivity = now - idle;
  collectGarbage(now);
  ASSERT_EQ(echoFlow(APP_ID), flow) << "idle for exactly the timeout: kept";
  flow->lastActivity = now - idle - 1;
  collectGarbage(now);
  EXPECT_EQ(echoFlow(APP_ID), nullptr);
  EXPECT_EQ(g_udpFlowCount, 0);
  EXPECT_FALSE(isOpen(fd));
  ping(APP_ID, 2);
  flow = echoFlow(APP_ID);
  ASSERT_NE(flow, nullptr);
  const std::vector<Reply> replies = serve(flow, 1);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].id, APP_ID);
  EXPECT_EQ(replies[0].sequence, 2);
  EXPECT_EQ(Counters().mismatches({}), "");
}

// Echo and UDP flows share the cap: the least recently active flow, of either kind, makes
// room for a new one.
TEST_F(EchoForwarding, EchoAndUdpFlowsShareTheCap) {
  ASSERT_TRUE(openFlowTable({2, 10000}));
  Peer peer(PEER_ADDRESS, 0);
  Bytes datagram = udpPacket(APP, 40000, PEER_ADDRESS, peer.port(), payloadOf(8));
  handleOutgoingUDP(datagram.data(), static_cast<unsigned int>(datagram.size()));
  ASSERT_TRUE(peer.waitForReceived(1));
  ping(1, 1);
  ping(2, 1);  // evicts the UDP flow
  EXPECT_EQ(g_udpFlowCount, 2);
  for (UDPCacheEntry* f = g_udpFlows; f != nullptr; f = f->nextEntry) EXPECT_EQ(f->protocol, 1);
  ping(1, 2);  // the most recently active now
  ping(3, 1);  // evicts identifier 2
  EXPECT_NE(echoFlow(1), nullptr);
  EXPECT_EQ(echoFlow(2), nullptr);
  ASSERT_NE(echoFlow(3), nullptr);
  EXPECT_EQ(serve(echoFlow(3), 1).size(), 1u);
  EXPECT_EQ(Counters().mismatches({{ErrorStorage::ERR_UDP_FLOW_EVICTED, 0, 2}}), "");
}

// What keeps a request from going out: each is counted, and no flow or descriptor stays.
TEST_F(EchoForwarding, ARequestThatCannotGoLeavesNoFlow) {
  const size_t fds = openDescriptors().size();
  // Outside net.ipv4.ping_group_range no unprivileged ICMP socket opens.
  ASSERT_TRUE(allowPingSockets(false));
  ping(APP_ID, 1);
  EXPECT_EQ(g_udpFlowCount, 0);
  EXPECT_EQ(relayLog.count("ICMP echo: no socket for the flow: Permission denied"), 1u);
  EXPECT_EQ(Counters().mismatches({{ErrorStorage::ERR_ICMP_SOCKET, EACCES, 1}}), "");
  ASSERT_TRUE(allowPingSockets());
  // The host refuses to protect the socket: nothing is sent on it.
  setProtectAnswer([](int) { return false; });
  ping(APP_ID, 1);
  EXPECT_EQ(g_udpFlowCount, 0);
  EXPECT_EQ(protectCalls.load(), 1);
  Counters refused;
  EXPECT_EQ(refused.row(ErrorStorage::ERR_UDP_PROTECT), 1u);
  EXPECT_EQ(refused.total(), 1u);
  setProtectAnswer(nullptr);
  // Not an echo request: an echo reply, a broken checksum, a truncated message.
  Bytes reply = icmpEcho(APP, PEER_ADDRESS, APP_ID, 1, DATA);
  reply[20] = 0;
  put16(reply, 22, 0);
  put16(reply, 22, internetChecksum(reply.data() + 20, reply.size() - 20));
  Bytes broken = icmpEcho(APP, PEER_ADDRESS, APP_ID, 1, DATA);
  broken.back() ^= 1;
  Bytes truncated = icmpEcho(APP, PEER_ADDRESS, APP_ID, 1, DATA);
  for (Bytes* p : {&reply, &broken, &truncated}) {
    const unsigned int length = static_cast<unsigned int>(p->size() - (p == &truncated ? 1 : 0));
    handleOutgoingEcho(p->data(), length);
  }
  EXPECT_EQ(g_udpFlowCount, 0);
  EXPECT_EQ(Counters().mismatches({{ErrorStorage::ERR_INVALID_PACKET, 0, 3}}), "");
  EXPECT_EQ(openDescriptors().size(), fds);
}

// ICMPv6 echo flows: the same flow table, sockets of the other family.
struct Reply6 {
  Ipv6Address src{}, dst{};
  uint8_t nextHeader = 0, type = 0, code = 0xFF;
  uint16_t id = 0, sequence = 0;
  bool checksumOk = false;
  Bytes data;
};

Reply6 decodeReply6(const Bytes& p) {
  Reply6 r;
  if (p.size() < 48 || get16(p, 4) != p.size() - 40 || (p[0] >> 4) != 6) return r;
  std::memcpy(r.src.bytes, &p[8], 16);
  std::memcpy(r.dst.bytes, &p[24], 16);
  r.nextHeader = p[6];
  r.type = p[40];
  r.code = p[41];
  r.id = get16(p, 44);
  r.sequence = get16(p, 46);
  r.checksumOk = fold(transportSum6(p, p.size() - 40)) == 0xFFFF;
  r.data.assign(p.begin() + 48, p.end());
  return r;
}

// Another host's ICMPv6 echo reply with the socket identifier id, sent from the address from
// to ::1 through a raw socket of another process, which computes the checksum of its
// messages. False when it was not sent.
bool sendForeignReply6(const Ipv6Address& from, uint16_t id) {
  sockaddr_in6 to = endpoint6(from, 0);
  to.sin6_addr = in6addr_loopback;
  return sendRawFromAnotherProcess(AF_INET6, IPPROTO_ICMPV6, endpoint6(from, 0), to,
                                   echoMessage(ICMPV6_ECHO_REPLY, id, 1, 16));
}

class Echo6Forwarding : public EchoForwarding {
 protected:
  void ping6(uint16_t id, uint16_t sequence, const Ipv6Address& dst = PEER_ADDRESS6,
             size_t data = DATA) {
    Bytes request = icmp6Echo(APP_ADDRESS6, dst, id, sequence, data);
    handleOutgoingEcho(request.data(), static_cast<unsigned int>(request.size()));
  }
  static UDPCacheEntry* echoFlow6(uint16_t id, const Ipv6Address& dst = PEER_ADDRESS6) {
    for (UDPCacheEntry* f = g_udpFlows; f != nullptr; f = f->nextEntry) {
      const FlowAddresses6* a = flowAddresses6(*f);
      if (f->protocol == 58 && a != nullptr && a->src == APP_ADDRESS6 && a->dst == dst &&
          f->srcPort == id && f->dstPort == 0)
        return f;
    }
    return nullptr;
  }
  std::vector<Reply6> serve6(UDPCacheEntry* flow, size_t count) {
    return serveDecoded(flow, count, decodeReply6);
  }
};

TEST_F(Echo6Forwarding, RepliesComeBackWithTheApplicationsIdentifierAndSequence) {
  struct Case {
    const char* name;
    Ipv6Address dst;
    uint16_t id;
    size_t data;
  };
  const Case cases[] = {
      {"ping's default", PEER_ADDRESS6, APP_ID, DATA},
      {"no data", OTHER_PEER_ADDRESS6, 1, 0},
      {"identifier 0xFFFF, 1400 bytes", PEER_ADDRESS6, 0xFFFF, 1400},
      {"the longest reply a packet buffer holds", PEER_ADDRESS6, 77, 65535 - 48},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (uint16_t sequence : {1, 2, 3}) ping6(c.id, sequence, c.dst, c.data);
    UDPCacheEntry* flow = echoFlow6(c.id, c.dst);
    ASSERT_NE(flow, nullptr);
    EXPECT_EQ(flow->ipVersion, 6);
    ASSERT_GE(flow->socketFd, 0);
    const std::vector<Reply6> replies = serve6(flow, 3);
    ASSERT_EQ(replies.size(), 3u);
    for (uint16_t sequence : {1, 2, 3}) {
      const Reply6& r = replies[sequence - 1];
      EXPECT_EQ(r.nextHeader, 58);
      EXPECT_EQ(r.src, c.dst);
      EXPECT_EQ(r.dst, APP_ADDRESS6);
      EXPECT_EQ(r.type, 129);
      EXPECT_EQ(r.code, 0);
      EXPECT_EQ(r.id, c.id);
      EXPECT_EQ(r.sequence, sequence);
      EXPECT_TRUE(r.checksumOk);
      EXPECT_EQ(r.data, requestData(sequence, c.data));
    }
    EXPECT_EQ(protectCalls.exchange(0), 1) << "the flow's socket, once";
  }
  EXPECT_EQ(g_udpFlowCount, 4);
  EXPECT_EQ(Counters().mismatches({}), "");
}

// An IPv4 and an IPv6 ping of one identifier, and two identifiers over IPv6: flows of their
// own, each answered apart.
TEST_F(Echo6Forwarding, EachFamilyAndIdentifierIsAFlowOfItsOwn) {
  ping(APP_ID, 1);
  ping6(APP_ID, 1);
  ping6(APP_ID + 1, 1);
  EXPECT_EQ(g_udpFlowCount, 3);
  UDPCacheEntry* v4 = echoFlow(APP_ID);
  UDPCacheEntry* first = echoFlow6(APP_ID);
  UDPCacheEntry* second = echoFlow6(APP_ID + 1);
  ASSERT_NE(v4, nullptr);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(v4->ipVersion, 4);
  ASSERT_EQ(serve(v4, 1).size(), 1u);
  const std::vector<Reply6> ofFirst = serve6(first, 1);
  const std::vector<Reply6> ofSecond = serve6(second, 1);
  ASSERT_EQ(ofFirst.size(), 1u);
  ASSERT_EQ(ofSecond.size(), 1u);
  EXPECT_EQ(ofFirst[0].id, APP_ID);
  EXPECT_EQ(ofSecond[0].id, APP_ID + 1);
  EXPECT_EQ(Counters().mismatches({}), "");
}

TEST_F(Echo6Forwarding, AReplyFromAnotherAddressIsDroppedAndTheFlowKept) {
  ping6(APP_ID, 1);
  UDPCacheEntry* flow = echoFlow6(APP_ID);
  ASSERT_NE(flow, nullptr);
  ASSERT_EQ(serve6(flow, 1).size(), 1u);
  expectForeignReplyDropped(flow, sendForeignReply6(OTHER_PEER_ADDRESS6, localPort(flow->socketFd)),
                            "2001:db8:5::8");
  ping6(APP_ID, 2);
  const std::vector<Reply6> replies = serve6(flow, 1);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].sequence, 2);
}

TEST_F(Echo6Forwarding, ARequestThatIsNoEchoRequestIsCounted) {
  Bytes reply = icmp6Echo(APP_ADDRESS6, PEER_ADDRESS6, APP_ID, 1, DATA);
  reply[40] = 129;
  Bytes broken = icmp6Echo(APP_ADDRESS6, PEER_ADDRESS6, APP_ID, 1, DATA);
  broken.back() ^= 1;
  for (Bytes* p : {&reply, &broken}) handleOutgoingEcho(p->data(), unsigned(p->size()));
  EXPECT_EQ(g_udpFlowCount, 0);
  EXPECT_EQ(Counters().mismatches({{ErrorStorage::ERR_INVALID_PACKET, 6, 2}}), "");
}

// Both loops, as the host runs them: ping's requests, IPv4 and IPv6 in turn, written into the
// TUN device come back out of it as replies, and nothing is counted.
TEST(EchoThroughBothLoops, PingGetsItsRepliesAndNothingIsCounted) {
  ASSERT_TRUE(allowPingSockets());
  kpxlog::Capture capture;
  freshHost();
  Counters{};
  Tun tun;
  TunLoopThread loop(tun);
  Relay relay(tun.tunFd());
  constexpr int COUNT = 5;
  int answered = 0;
  for (uint16_t sequence = 1; sequence <= COUNT; ++sequence) {
    ASSERT_TRUE(tun.write(icmpEcho(TUN_LOCAL_ADDRESS, PEER_ADDRESS, APP_ID, sequence, DATA)));
    Bytes packet;
    ASSERT_TRUE(tun.read(packet)) << "no reply to " << sequence;
    const Reply r = decodeReply(packet);
    EXPECT_EQ(r.src, PEER_ADDRESS);
    EXPECT_EQ(r.dst, TUN_LOCAL_ADDRESS);
    EXPECT_EQ(r.type, 0);
    EXPECT_TRUE(r.ipChecksumOk && r.icmpChecksumOk);
    if (r.id == APP_ID && r.sequence == sequence && r.data == requestData(sequence)) ++answered;
    ASSERT_TRUE(tun.write(icmp6Echo(APP_ADDRESS6, PEER_ADDRESS6, APP_ID, sequence, DATA)));
    ASSERT_TRUE(tun.read(packet)) << "no IPv6 reply to " << sequence;
    const Reply6 r6 = decodeReply6(packet);
    EXPECT_EQ(r6.src, PEER_ADDRESS6);
    EXPECT_EQ(r6.dst, APP_ADDRESS6);
    EXPECT_EQ(r6.type, 129);
    EXPECT_TRUE(r6.checksumOk);
    if (r6.id == APP_ID && r6.sequence == sequence && r6.data == requestData(sequence)) ++answered;
  }
  relay.stop();
  loop.stop();
  EXPECT_EQ(answered, 2 * COUNT);
  EXPECT_EQ(Counters().mismatches({}), "");
}

}  // namespace
