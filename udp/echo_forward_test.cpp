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
#include "tests/support/udp_family.h"
#include "tests/support/wait.h"
#include "udp/flow_table.h"
#include "udp/udp_config.h"
#include "udp/udp_forward.h"
#include "udp/udp_poll.h"

using namespace kpxtest;

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t APP = ip(10, 0, 0, 2);
constexpr uint16_t APP_ID = 0x4B50;
constexpr size_t DATA = 56;  // what ping sends by default

// An echo reply of either family as the TUN device got it, decoded by hand.
struct Reply {
  std::string src, dst;
  uint8_t protocol = 0, type = 0xFF, code = 0xFF;  // protocol: IPv6's next header
  uint16_t id = 0, sequence = 0;
  bool checksumsOk = false;  // the IPv4 header's and the message's, or the ICMPv6 one
  Bytes data;
};

Reply decodeReply(const Bytes& p) {
  Reply r;
  if (p.size() < 28 || get16(p, 2) != p.size()) return r;
  r.src = text4(get32(p, 12));
  r.dst = text4(get32(p, 16));
  r.protocol = p[9];
  r.type = p[20];
  r.code = p[21];
  r.id = get16(p, 24);
  r.sequence = get16(p, 26);
  r.checksumsOk = ipChecksumOk(p) && internetChecksum(p.data() + 20, p.size() - 20) == 0;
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

 public:
  // The echo flow of the application's identifier to dst.
  static UDPCacheEntry* echoFlow(uint16_t id, uint32_t dst = PEER_ADDRESS) {
    for (UDPCacheEntry* f = newestFlow(); f != nullptr; f = f->nextEntry)
      if (f->protocol == 1 && f->srcIP == APP && f->dstIP == dst && f->srcPort == id) return f;
    return nullptr;
  }

 protected:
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
  EXPECT_EQ(flowCount(), 2);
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

// An echo flow ends by the short idle timeout, 10 s, as a DNS flow does: its socket closed,
// its next request makes a new flow with a new socket.
TEST_F(EchoForwarding, AnIdleEchoFlowIsCollectedLikeAUdpFlow) {
  ping(APP_ID, 1);
  UDPCacheEntry* flow = echoFlow(APP_ID);
  ASSERT_NE(flow, nullptr);
  ASSERT_EQ(serve(flow, 1).size(), 1u);
  const int fd = flow->socketFd;
  const int64_t now = udpNowMs();
  const int64_t idle = currentRelayLimits().shortIdleTimeoutMs;
  EXPECT_EQ(idle, 10000);
  EXPECT_EQ(flowIdleTimeoutMs(*flow), idle) << "the short timeout, as a DNS flow's";
  flow->lastActivity = now - idle;
  collectGarbage(now);
  ASSERT_EQ(echoFlow(APP_ID), flow) << "idle for exactly the timeout: kept";
  flow->lastActivity = now - idle - 1;
  collectGarbage(now);
  EXPECT_EQ(echoFlow(APP_ID), nullptr);
  EXPECT_EQ(flowCount(), 0);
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
  ASSERT_TRUE(openFlowTable({2, 10000, 10000}));
  Peer peer(PEER_ADDRESS, 0);
  Bytes datagram = udpPacket(APP, 40000, PEER_ADDRESS, peer.port(), payloadOf(8));
  handleOutgoingUDP(datagram.data(), static_cast<unsigned int>(datagram.size()));
  ASSERT_TRUE(peer.waitForReceived(1));
  ping(1, 1);
  ping(2, 1);  // evicts the UDP flow
  EXPECT_EQ(flowCount(), 2);
  for (UDPCacheEntry* f = newestFlow(); f != nullptr; f = f->nextEntry) EXPECT_EQ(f->protocol, 1);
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
  EXPECT_EQ(flowCount(), 0);
  EXPECT_EQ(relayLog.count("ICMP echo: no socket for the flow: Permission denied"), 1u);
  EXPECT_EQ(Counters().mismatches({{ErrorStorage::ERR_ICMP_SOCKET, EACCES, 1}}), "");
  ASSERT_TRUE(allowPingSockets());
  // The host refuses to protect the socket: nothing is sent on it.
  setProtectAnswer([](int) { return false; });
  ping(APP_ID, 1);
  EXPECT_EQ(flowCount(), 0);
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
  EXPECT_EQ(flowCount(), 0);
  EXPECT_EQ(Counters().mismatches({{ErrorStorage::ERR_INVALID_PACKET, 0, 3}}), "");
  EXPECT_EQ(openDescriptors().size(), fds);
}

// ICMPv6 echo flows: the same flow table, sockets of the other family.
Reply decodeReply6(const Bytes& p) {
  Reply r;
  if (p.size() < 48 || get16(p, 4) != p.size() - 40 || (p[0] >> 4) != 6) return r;
  Ipv6Address src, dst;
  std::memcpy(src.bytes, &p[8], 16);
  std::memcpy(dst.bytes, &p[24], 16);
  r.src = text6(src);
  r.dst = text6(dst);
  r.protocol = p[6];
  r.type = p[40];
  r.code = p[41];
  r.id = get16(p, 44);
  r.sequence = get16(p, 46);
  r.checksumsOk = fold(transportSum6(p, p.size() - 40)) == 0xFFFF;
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

 public:
  static UDPCacheEntry* echoFlow6(uint16_t id, const Ipv6Address& dst = PEER_ADDRESS6) {
    for (UDPCacheEntry* f = newestFlow(); f != nullptr; f = f->nextEntry) {
      const FlowAddresses6* a = flowAddresses6(*f);
      if (f->protocol == 58 && a != nullptr && a->src == APP_ADDRESS6 && a->dst == dst &&
          f->srcPort == id && f->dstPort == 0)
        return f;
    }
    return nullptr;
  }

 protected:
  std::vector<Reply> serve6(UDPCacheEntry* flow, size_t count) {
    return serveDecoded(flow, count, decodeReply6);
  }
};

// An IPv4 and an IPv6 ping of one identifier, and two identifiers over IPv6: flows of their
// own, each answered apart.
TEST_F(Echo6Forwarding, EachFamilyAndIdentifierIsAFlowOfItsOwn) {
  ping(APP_ID, 1);
  ping6(APP_ID, 1);
  ping6(APP_ID + 1, 1);
  EXPECT_EQ(flowCount(), 3);
  UDPCacheEntry* v4 = echoFlow(APP_ID);
  UDPCacheEntry* first = echoFlow6(APP_ID);
  UDPCacheEntry* second = echoFlow6(APP_ID + 1);
  ASSERT_NE(v4, nullptr);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(v4->ipVersion, 4);
  ASSERT_EQ(serve(v4, 1).size(), 1u);
  const std::vector<Reply> ofFirst = serve6(first, 1);
  const std::vector<Reply> ofSecond = serve6(second, 1);
  ASSERT_EQ(ofFirst.size(), 1u);
  ASSERT_EQ(ofSecond.size(), 1u);
  EXPECT_EQ(ofFirst[0].id, APP_ID);
  EXPECT_EQ(ofSecond[0].id, APP_ID + 1);
  EXPECT_EQ(Counters().mismatches({}), "");
}

TEST_F(Echo6Forwarding, ARequestThatIsNoEchoRequestIsCounted) {
  Bytes reply = icmp6Echo(APP_ADDRESS6, PEER_ADDRESS6, APP_ID, 1, DATA);
  reply[40] = 129;
  Bytes broken = icmp6Echo(APP_ADDRESS6, PEER_ADDRESS6, APP_ID, 1, DATA);
  broken.back() ^= 1;
  for (Bytes* p : {&reply, &broken}) handleOutgoingEcho(p->data(), unsigned(p->size()));
  EXPECT_EQ(flowCount(), 0);
  EXPECT_EQ(Counters().mismatches({{ErrorStorage::ERR_INVALID_PACKET, 6, 2}}), "");
}

// The echo forwarding as the tests see it in either family, so that one test body checks
// both (the hosts' addresses of tests/support/udp_family.h).
struct EchoFamily {
  const char* name;
  int version;
  std::string (*text)(Host host);
  Bytes (*request)(Host dst, uint16_t id, uint16_t sequence, size_t data);
  UDPCacheEntry* (*flowOf)(uint16_t id, Host dst);
  // Another host's reply from `from` with the socket identifier id; false when not sent.
  bool (*sendForeignReply)(Host from, uint16_t id);
  Reply (*decode)(const Bytes& packet);
};

// The family's operations on a host, from the host's address in it.
Bytes request4(Host dst, uint16_t id, uint16_t sequence, size_t data) {
  return icmpEcho(APP, hostAddress(dst), id, sequence, data);
}
Bytes request6(Host dst, uint16_t id, uint16_t sequence, size_t data) {
  return icmp6Echo(APP_ADDRESS6, hostAddress6(dst), id, sequence, data);
}
UDPCacheEntry* flow4(uint16_t id, Host dst) {
  return EchoForwarding::echoFlow(id, hostAddress(dst));
}
UDPCacheEntry* flow6(uint16_t id, Host dst) {
  return Echo6Forwarding::echoFlow6(id, hostAddress6(dst));
}
bool foreign4(Host from, uint16_t id) {
  return sendForeignReply(hostAddress(from), id);
}
bool foreign6(Host from, uint16_t id) {
  return sendForeignReply6(hostAddress6(from), id);
}

const EchoFamily ECHO_IPV4{"IPv4", 4, hostText, request4, flow4, foreign4, decodeReply};
const EchoFamily ECHO_IPV6{"IPv6", 6, hostText6, request6, flow6, foreign6, decodeReply6};
const EchoFamily* const ECHO_FAMILIES[] = {&ECHO_IPV4, &ECHO_IPV6};

class EchoFamilies : public EchoForwarding,
                     public ::testing::WithParamInterface<const EchoFamily*> {
 protected:
  const EchoFamily& family() const { return *GetParam(); }
  bool v6() const { return family().version == 6; }
  // Of the flow and of the reply's packet.
  uint8_t protocol() const { return v6() ? 58 : 1; }
  // The IP header in front of the reply's message.
  size_t headers() const { return v6() ? 40 : 20; }
  std::string appText() const { return v6() ? text6(APP_ADDRESS6) : text4(APP); }
  void ping(uint16_t id, uint16_t sequence, Host dst = Host::kPeer, size_t data = DATA) {
    Bytes request = family().request(dst, id, sequence, data);
    handleOutgoingEcho(request.data(), static_cast<unsigned int>(request.size()));
  }
  std::vector<Reply> serve(UDPCacheEntry* flow, size_t count) {
    return serveDecoded(flow, count, family().decode);
  }
};

INSTANTIATE_TEST_SUITE_P(Families, EchoFamilies, ::testing::ValuesIn(ECHO_FAMILIES), FamilyName());

// A raw ICMP socket of the family that sees every echo request in the namespace, and the TTL
// or hop limit each one arrived with; -1 on failure.
int rawEchoWatcher(int version) {
  if (version == 4) return socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK, IPPROTO_ICMP);
  const int fd = socket(AF_INET6, SOCK_RAW | SOCK_NONBLOCK, IPPROTO_ICMPV6);
  const int on = 1;
  if (fd >= 0 && setsockopt(fd, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &on, sizeof on) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The TTL or hop limit of the next echo request of this sequence number that the watcher
// sees within kWaitMs; -1 when none came.
int requestTtl(int watcher, int version, uint16_t sequence) {
  const auto end = Clock::now() + std::chrono::milliseconds(kWaitMs);
  while (Clock::now() < end) {
    pollfd p{watcher, POLLIN, 0};
    if (poll(&p, 1, 100) != 1) continue;
    unsigned char packet[2048];
    int hops = -1;
    const long n = receiveWithHops(watcher, packet, sizeof packet, &hops);
    // IPv4: the IP header, then the message; IPv6: the message alone.
    const size_t at = version == 4 && n >= 20 ? size_t(packet[0] & 0x0F) * 4 : 0;
    if (n < 0 || size_t(n) < at + 8) continue;
    const unsigned char* icmp = packet + at;
    if (icmp[0] != (version == 4 ? 8 : 128) || get16(icmp + 6) != sequence) continue;
    if (version == 4) return packet[8];
    if (hops != -1) return hops;
  }
  return -1;
}

// Each echo request leaves with the TTL or hop limit that the application gave it, as a
// traceroute's probes must, one flow's requests changing it from one to the next; over IPv4
// its DF bit sets the socket's path-MTU mode as for UDP.
TEST_P(EchoFamilies, EachRequestLeavesWithTheApplicationsTtl) {
  const int watcher = rawEchoWatcher(family().version);
  ASSERT_GE(watcher, 0) << strerror(errno);
  const struct {
    uint8_t ttl;
    bool df;
  } cases[] = {{1, true}, {64, false}, {255, false}, {255, true}, {2, false}};
  uint16_t sequence = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.ttl));
    Bytes request = family().request(Host::kPeer, APP_ID, ++sequence, DATA);
    request[v6() ? 7 : 8] = c.ttl;
    if (!v6()) {  // DF, and the IPv4 header's checksum anew
      request[6] = c.df ? 0x40 : 0;
      put16(request, 10, 0);
      put16(request, 10, internetChecksum(request.data(), 20));
    }
    handleOutgoingEcho(request.data(), static_cast<unsigned int>(request.size()));
    EXPECT_EQ(requestTtl(watcher, family().version, sequence), c.ttl);
    const UDPCacheEntry* flow = family().flowOf(APP_ID, Host::kPeer);
    ASSERT_NE(flow, nullptr);
    if (v6()) continue;
    int mode = -1;
    socklen_t length = sizeof mode;
    ASSERT_EQ(getsockopt(flow->socketFd, IPPROTO_IP, IP_MTU_DISCOVER, &mode, &length), 0);
    EXPECT_EQ(mode, c.df ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT);
  }
  EXPECT_EQ(flowCount(), 1);
  EXPECT_EQ(Counters().mismatches({}), "");
  close(watcher);
}

// Each request of the flow comes back as one packet from the destination to the
// application, with its identifier and sequence number and the data it sent, its checksums
// right, whatever identifier the kernel gave the socket.
TEST_P(EchoFamilies, RepliesComeBackWithTheApplicationsIdentifierAndSequence) {
  struct Case {
    const char* name;
    Host dst;
    uint16_t id;
    size_t data;
  };
  const Case cases[] = {
      {"ping's default", Host::kPeer, APP_ID, DATA},
      {"no data", Host::kPeer, 1, 0},
      {"no data, to the other peer", Host::kOtherPeer, 2, 0},
      {"identifier 0", Host::kOtherPeer, 0, 17},
      {"identifier 0xFFFF, 1400 bytes", Host::kPeer, 0xFFFF, 1400},
      // 65,535 bytes over IPv4; over IPv6 what a packet buffer holds behind its header.
      {"the longest reply a packet buffer holds", Host::kPeer, 77, 65535 - headers() - 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (uint16_t sequence : {1, 2, 3}) ping(c.id, sequence, c.dst, c.data);
    UDPCacheEntry* flow = family().flowOf(c.id, c.dst);
    ASSERT_NE(flow, nullptr);
    EXPECT_EQ(flow->ipVersion, family().version);
    ASSERT_GE(flow->socketFd, 0);
    const std::vector<Reply> replies = serve(flow, 3);
    ASSERT_EQ(replies.size(), 3u);
    for (uint16_t sequence : {1, 2, 3}) {
      const Reply& r = replies[sequence - 1];
      EXPECT_EQ(r.protocol, protocol());
      EXPECT_EQ(r.src, family().text(c.dst));
      EXPECT_EQ(r.dst, appText());
      EXPECT_EQ(r.type, v6() ? 129 : 0);
      EXPECT_EQ(r.code, 0);
      EXPECT_EQ(r.id, c.id);
      EXPECT_EQ(r.sequence, sequence);
      EXPECT_TRUE(r.checksumsOk);
      EXPECT_EQ(r.data, requestData(sequence, c.data));
    }
    EXPECT_EQ(protectCalls.exchange(0), 1) << "the flow's socket, once";
  }
  EXPECT_EQ(flowCount(), 6);
  EXPECT_EQ(Counters().mismatches({}), "");
}

// A reply from any other address than the flow's destination, with the socket's own
// identifier, is dropped and counted; the flow goes on and its next reply arrives.
TEST_P(EchoFamilies, AReplyFromAnotherAddressIsDroppedAndTheFlowKept) {
  ping(APP_ID, 1);
  UDPCacheEntry* flow = family().flowOf(APP_ID, Host::kPeer);
  ASSERT_NE(flow, nullptr);
  ASSERT_EQ(serve(flow, 1).size(), 1u);
  expectForeignReplyDropped(flow,
                            family().sendForeignReply(Host::kOtherPeer, localPort(flow->socketFd)),
                            family().text(Host::kOtherPeer));
  ping(APP_ID, 2);
  const std::vector<Reply> replies = serve(flow, 1);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].sequence, 2);
  EXPECT_EQ(family().flowOf(APP_ID, Host::kPeer), flow);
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
    EXPECT_EQ(r.src, text4(PEER_ADDRESS));
    EXPECT_EQ(r.dst, text4(TUN_LOCAL_ADDRESS));
    EXPECT_EQ(r.type, 0);
    EXPECT_TRUE(r.checksumsOk);
    if (r.id == APP_ID && r.sequence == sequence && r.data == requestData(sequence)) ++answered;
    ASSERT_TRUE(tun.write(icmp6Echo(APP_ADDRESS6, PEER_ADDRESS6, APP_ID, sequence, DATA)));
    ASSERT_TRUE(tun.read(packet)) << "no IPv6 reply to " << sequence;
    const Reply r6 = decodeReply6(packet);
    EXPECT_EQ(r6.src, text6(PEER_ADDRESS6));
    EXPECT_EQ(r6.dst, text6(APP_ADDRESS6));
    EXPECT_EQ(r6.type, 129);
    EXPECT_TRUE(r6.checksumsOk);
    if (r6.id == APP_ID && r6.sequence == sequence && r6.data == requestData(sequence)) ++answered;
  }
  relay.stop();
  loop.stop();
  EXPECT_EQ(answered, 2 * COUNT);
  EXPECT_EQ(Counters().mismatches({}), "");
}

}  // namespace
