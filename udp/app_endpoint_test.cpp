// The sockets that the UDP flows of one application address and port share, checked alike over
// IPv4 and IPv6 (tests/support/udp_family.h): every peer sees the application from one source
// port, only the peers it has sent to are heard, the socket lives while any of its flows does,
// and an app port of each family, or a redirected query, has a socket of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/net_constants.h"
#include "tests/support/counters.h"
#include "tests/support/packets.h"
#include "tests/support/relay_fixture.h"
#include "tests/support/sockets.h"
#include "tests/support/udp_family.h"
#include "tests/support/wait.h"
#include "udp/app_endpoint.h"
#include "udp/flow_table.h"
#include "udp/relay_run.h"
#include "udp/udp_forward.h"

using namespace kpxtest;

namespace {

uint16_t portOf(const sockaddr_storage& address) {
  sockaddr_in seen;  // the port lies where it lies in either family's address
  std::memcpy(&seen, &address, sizeof seen);
  return ntohs(seen.sin_port);
}

bool isOpen(int fd) {
  return fcntl(fd, F_GETFD) != -1;
}

class SharedSockets : public FamilyFixture, public ::testing::WithParamInterface<const UdpFamily*> {
 protected:
  const UdpFamily& family() const override { return *GetParam(); }

  // A server on host; closed with the fixture.
  int server(Host host) {
    const int fd = family().socketOn(host, 0);
    EXPECT_GE(fd, 0);
    servers.push_back(fd);
    return fd;
  }
  void TearDown() override {
    for (int fd : servers) close(fd);
    FamilyFixture::TearDown();
  }
  // The application at FAMILY_APP_PORT sends to the server on host; the address the server
  // saw it send from.
  sockaddr_storage sendTo(int to, Host host) {
    forward(host, localPort(to), payloadOf(8, uint8_t(to)));
    Bytes got;
    sockaddr_storage from{};
    EXPECT_TRUE(family().receiveFrom(to, got, &from));
    return from;
  }
  void answer(int from, Host host, const sockaddr_storage& flowAddress, const Bytes& data) {
    const sockaddr_storage to = family().flowAddressFrom(flowAddress, host);
    ASSERT_EQ(sendto(from, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                     family().addressLength),
              ssize_t(data.size()));
  }
  // Hands what comes to the flow's socket to the relay until count answers are in the TUN
  // device; they come in the order in which the socket took them.
  std::vector<FamilyAnswer> answers(UDPCacheEntry* flow, size_t count) {
    std::vector<FamilyAnswer> out;
    EXPECT_TRUE(waitUntil([&] {
      pollfd p{flow->socketFd, POLLIN, 0};
      if (poll(&p, 1, 0) == 1) {
        EXPECT_EQ(drainIncomingUDP(flow, tun.tunFd()), 1);
      }
      Bytes packet;
      while (out.size() < count && tun.read(packet, 0)) out.push_back(family().decode(packet));
      return out.size() == count;
    }));
    out.resize(count);
    return out;
  }

  std::vector<int> servers;
};

INSTANTIATE_TEST_SUITE_P(Families, SharedSockets, ::testing::ValuesIn(UDP_FAMILIES), FamilyName());

// Two servers see the application from one source port; their answers come back each with its
// sender as source, and a datagram from anybody else to that port (another port of a server's
// own address included) reaches nobody and is counted.
TEST_P(SharedSockets, EveryPeerSeesOneSourcePortAndOnlyPeersAreHeard) {
  const int first = server(Host::kPeer);
  const int second = server(Host::kOtherPeer);
  const int stranger = server(Host::kPeer);
  const sockaddr_storage seenByFirst = sendTo(first, Host::kPeer);
  UDPCacheEntry* firstFlow = newestFlow();
  const sockaddr_storage seenBySecond = sendTo(second, Host::kOtherPeer);
  UDPCacheEntry* secondFlow = newestFlow();
  ASSERT_NE(firstFlow, secondFlow);
  EXPECT_EQ(portOf(seenByFirst), portOf(seenBySecond));
  EXPECT_EQ(firstFlow->socketFd, secondFlow->socketFd);
  EXPECT_EQ(firstFlow->endpoint, secondFlow->endpoint);
  EXPECT_EQ(endpointCount(), 1);
  EXPECT_EQ(flowCount(), 2);

  // The stranger's datagram comes first: it has been dropped once the others are in.
  answer(stranger, Host::kPeer, seenByFirst, payloadOf(12));
  answer(first, Host::kPeer, seenByFirst, payloadOf(11));
  answer(second, Host::kOtherPeer, seenByFirst, payloadOf(13));
  const std::vector<FamilyAnswer> got = answers(secondFlow, 2);
  expectAnswer(got[0], family().text(Host::kPeer), localPort(first), FAMILY_APP_PORT,
               payloadOf(11));
  expectAnswer(got[1], family().text(Host::kOtherPeer), localPort(second), FAMILY_APP_PORT,
               payloadOf(13));
  Bytes more;
  EXPECT_FALSE(tun.read(more, 0)) << "the stranger's datagram reached the application";
  EXPECT_EQ(Counters().mismatches({{ErrorStorage::ERR_UDP_FOREIGN_ANSWER, 0, 1}}), "");
}

// The socket is the endpoint's while any of its flows lives: a flow that ends (expired, or
// evicted for a new one) leaves it to the others, whose answers go on; the last one closes it.
TEST_P(SharedSockets, TheSocketLivesWhileAnyOfItsFlowsLives) {
  const int first = server(Host::kPeer);
  const int second = server(Host::kOtherPeer);
  const int third = server(Host::kLoopback);
  const sockaddr_storage seen = sendTo(first, Host::kPeer);
  UDPCacheEntry* firstFlow = newestFlow();
  sendTo(second, Host::kOtherPeer);
  sendTo(third, Host::kLoopback);
  UDPCacheEntry* thirdFlow = newestFlow();
  const int fd = thirdFlow->socketFd;

  firstFlow->lastActivity -= flowIdleTimeoutMs(*firstFlow) + 1;
  collectGarbage();
  EXPECT_EQ(flowCount(), 2);
  EXPECT_TRUE(isOpen(fd));
  // The ended flow's peer is a stranger now; the others are heard.
  answer(first, Host::kPeer, seen, payloadOf(21));
  answer(third, Host::kLoopback, seen, payloadOf(22));
  expectAnswer(answers(thirdFlow, 1)[0], family().text(Host::kLoopback), localPort(third),
               FAMILY_APP_PORT, payloadOf(22));
  EXPECT_EQ(Counters().mismatches({{ErrorStorage::ERR_UDP_FOREIGN_ANSWER, 0, 1}}), "");

  ASSERT_TRUE(evictOldestFlow(nullptr, 0));  // the second flow, the least recently active
  EXPECT_EQ(newestFlow(), thirdFlow);
  EXPECT_EQ(flowCount(), 1);
  EXPECT_TRUE(isOpen(fd));
  EXPECT_EQ(endpointCount(), 1);

  closeFlowSocket(thirdFlow);
  deleteCacheEntry(thirdFlow);
  EXPECT_FALSE(isOpen(fd)) << "the last flow's end closes the socket";
  EXPECT_EQ(endpointCount(), 0);
  EXPECT_EQ(Counters().row(ErrorStorage::ERR_UDP_SOCKET), 0u);
}

// A datagram that comes to a shared socket is handed to its sender's flow whichever flow's
// readiness the relay serves, and a send of each flow goes to its own peer.
TEST_P(SharedSockets, TheFlowsOfOneSocketTakeTurnsInBothDirections) {
  const int first = server(Host::kPeer);
  const int second = server(Host::kOtherPeer);
  const sockaddr_storage seen = sendTo(first, Host::kPeer);
  UDPCacheEntry* firstFlow = newestFlow();
  sendTo(second, Host::kOtherPeer);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const sockaddr_storage again = sendTo(first, Host::kPeer);
    EXPECT_EQ(portOf(again), portOf(seen));
    sendTo(second, Host::kOtherPeer);
    answer(second, Host::kOtherPeer, seen, payloadOf(30, uint8_t(round)));
    expectAnswer(answers(firstFlow, 1)[0], family().text(Host::kOtherPeer), localPort(second),
                 FAMILY_APP_PORT, payloadOf(30, uint8_t(round)));
  }
  EXPECT_EQ(flowCount(), 2);
  EXPECT_EQ(Counters().total(), 0u);
}

// A query redirected to the host's DNS service keeps a socket of its own beside the endpoint's:
// its answers come from the service, which no other flow may hear.
TEST_P(SharedSockets, ARedirectedQueryHasASocketOfItsOwn) {
  Peer dnsService(LOOPBACK_ADDRESS, 0);
  relayRun().dns = {true, dnsService.port()};
  const int peer = server(Host::kPeer);
  sendTo(peer, Host::kPeer);
  UDPCacheEntry* peerFlow = newestFlow();
  forward(Host::kTunnelDns, DNS_PORT, payloadOf(9));
  ASSERT_TRUE(dnsService.waitForReceived(1));
  UDPCacheEntry* query = newestFlow();
  EXPECT_EQ(query->endpoint, nullptr);
  EXPECT_NE(query->socketFd, peerFlow->socketFd);
  EXPECT_EQ(endpointCount(), 1);
  EXPECT_EQ(std::set<int>({query->socketFd, peerFlow->socketFd}).size(), 2u);
}

// An application port of IPv4 and the same port of IPv6 are two endpoints, each with its
// socket of its family; the end of one leaves the other's alone.
class BothFamilies : public RelayFixture {};

TEST_F(BothFamilies, AnAppPortOfEachFamilyHasItsOwnSocket) {
  int servers[2];
  UDPCacheEntry* flows[2];
  for (int i = 0; i < 2; ++i) {
    const UdpFamily& family = *UDP_FAMILIES[i];
    servers[i] = family.socketOn(Host::kPeer, 0);
    ASSERT_GE(servers[i], 0);
    forward(family.datagram(FAMILY_APP_PORT, Host::kPeer, localPort(servers[i]), payloadOf(5)));
    Bytes got;
    sockaddr_storage from{};
    ASSERT_TRUE(family.receiveFrom(servers[i], got, &from));
    flows[i] = newestFlow();
  }
  EXPECT_EQ(endpointCount(), 2);
  EXPECT_NE(flows[0]->socketFd, flows[1]->socketFd);
  const int v6Socket = flows[1]->socketFd;
  closeFlowSocket(flows[0]);
  deleteCacheEntry(flows[0]);
  EXPECT_EQ(endpointCount(), 1);
  EXPECT_TRUE(isOpen(v6Socket));
  for (int fd : servers) close(fd);
}

}  // namespace
