#include "udp/udp_forward.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstdlib>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/net_constants.h"
#include "log/log_capture.h"
#include "tests/support/counters.h"
#include "tests/support/descriptors.h"
#include "tests/support/heap.h"
#include "tests/support/java_host.h"
#include "tests/support/log_lines.h"
#include "tests/support/loops.h"
#include "tests/support/packets.h"
#include "tests/support/relay_fixture.h"
#include "tests/support/sockets.h"
#include "tests/support/wait.h"
#include "udp/flow_table.h"
#include "udp/udp_poll.h"

using namespace kpxtest;

namespace {

constexpr uint32_t APP = ip(10, 0, 0, 2);
constexpr uint16_t APP_PORT = 40001;

class Forwarding : public RelayFixture {
 protected:
  using RelayFixture::forward;
  void forward(uint32_t dst, uint16_t dstPort, const Bytes& payload, uint16_t srcPort = APP_PORT) {
    forward(udpPacket(APP, srcPort, dst, dstPort, payload));
  }
  void markFds() { fdsBefore = openDescriptors(); }
  // The descriptors opened since markFds, flow sockets included.
  size_t newFds() const { return openDescriptors().size() - fdsBefore.size(); }

  std::vector<int> fdsBefore;
};

TEST_F(Forwarding, DatagramGoesOutAndItsAnswerComesBackReversed) {
  Peer peer(PEER_ADDRESS, 0);
  const Bytes query = payloadOf(300);
  forward(PEER_ADDRESS, peer.port(), query);
  ASSERT_TRUE(peer.waitForReceived(1));
  ASSERT_NE(newestFlow(), nullptr);
  newestFlow()->lastActivity -= 5000;

  EXPECT_EQ(serve(newestFlow()), 1);
  Bytes written;
  ASSERT_TRUE(tun.read(written));
  TunPacket answer = decode(written);
  EXPECT_EQ(answer.size, 28u + query.size());
  EXPECT_EQ(answer.totalLength, answer.size);
  EXPECT_EQ(answer.udpLength, 8u + query.size());
  EXPECT_EQ(answer.protocol, 17);
  EXPECT_EQ(answer.src, PEER_ADDRESS);
  EXPECT_EQ(answer.srcPort, peer.port());
  EXPECT_EQ(answer.dst, APP);
  EXPECT_EQ(answer.dstPort, APP_PORT);
  EXPECT_TRUE(answer.ipChecksumOk);
  EXPECT_TRUE(answer.udpChecksumOk);
  EXPECT_EQ(answer.payload, query);
  EXPECT_GE(newestFlow()->lastActivity, udpNowMs() - 1000);
  EXPECT_TRUE(relayLog.lines().empty());
}

TEST_F(Forwarding, ANewFlowIsProtectedBeforeAnythingIsSentOnlyOnce) {
  Peer peer(PEER_ADDRESS, 0);
  bool unusedWhenProtected = false;
  setProtectAnswer([&](int fd) {
    int type = 0;
    socklen_t length = sizeof type;
    getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length);
    unusedWhenProtected = type == SOCK_DGRAM && localPort(fd) == 0 && peer.received() == 0;
    return true;
  });
  forward(PEER_ADDRESS, peer.port(), payloadOf(10));
  forward(PEER_ADDRESS, peer.port(), payloadOf(20));
  ASSERT_TRUE(peer.waitForReceived(2));
  EXPECT_TRUE(unusedWhenProtected);
  EXPECT_EQ(protectCalls, 1);
  EXPECT_EQ(flowCount(), 1);
}

TEST_F(Forwarding, OnlyTheBytesThatTheTotalLengthCoversAreSent) {
  Peer peer(PEER_ADDRESS, 0);
  Bytes packet = udpPacket(APP, APP_PORT, PEER_ADDRESS, peer.port(), payloadOf(40));
  packet.resize(packet.size() + 25, 0xEE);
  forward(packet);
  ASSERT_TRUE(peer.waitForReceived(1));
  Bytes got;
  ASSERT_TRUE(tun.empty());
  EXPECT_EQ(serve(newestFlow()), 1);
  ASSERT_TRUE(tun.read(got));
  EXPECT_EQ(decode(got).payload, payloadOf(40));
}

// The datagram is what its UDP length says, as a receiving host takes it: an empty one goes
// out empty and keeps its flow; padding behind the UDP length is not sent; a UDP length
// beyond the IP payload or below 8 is refused before any flow is made.
TEST_F(Forwarding, TheUdpLengthDecidesWhatIsSent) {
  struct Case {
    const char* name;
    size_t payload;     // UDP data bytes in the packet as built
    int udpLength;      // the UDP length field written; -1: as built
    size_t summed;      // bytes of the datagram under its checksum; 0: the whole IP payload
    bool zeroChecksum;  // the checksum field 0: none sent
    int sent;           // bytes that reach the peer; -1: refused
  };
  const Case cases[] = {
      {"empty datagram", 0, -1, 0, false, 0},
      {"empty datagram, no checksum", 0, -1, 0, true, 0},
      {"no checksum", 12, -1, 0, true, 12},
      {"UDP length 14 in an IP payload of 28", 20, 14, 14, false, 6},
      {"UDP length 54 in an IP payload of 14", 6, 54, 0, true, -1},
      {"UDP length 7", 6, 7, 0, true, -1},
  };
  Peer peer(PEER_ADDRESS, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    releaseFlowTable();
    protectCalls = 0;
    const size_t received = peer.received();
    Bytes packet = udpPacket(APP, APP_PORT, PEER_ADDRESS, peer.port(), payloadOf(c.payload));
    if (c.udpLength >= 0) {
      packet[24] = uint8_t(c.udpLength >> 8);
      packet[25] = uint8_t(c.udpLength);
    }
    packet[26] = packet[27] = 0;
    if (!c.zeroChecksum) {
      const size_t length = c.summed ? c.summed : packet.size() - 20;
      uint8_t pseudo[12] = {packet[12], packet[13], packet[14],           packet[15],
                            packet[16], packet[17], packet[18],           packet[19],
                            0,          17,         uint8_t(length >> 8), uint8_t(length)};
      uint32_t sum = 0;
      for (size_t i = 0; i < 12; i += 2) sum += (pseudo[i] << 8) | pseudo[i + 1];
      const uint16_t check = internetChecksum(packet.data() + 20, length, sum);
      packet[26] = uint8_t(check >> 8);
      packet[27] = uint8_t(check);
    }
    Counters{};
    forward(packet);
    Counters counted;
    if (c.sent < 0) {
      EXPECT_EQ(counted.row(ErrorStorage::ERR_INVALID_PACKET), 1u);
      EXPECT_EQ(newestFlow(), nullptr);
      EXPECT_EQ(protectCalls, 0);
      continue;
    }
    ASSERT_TRUE(peer.waitForReceived(received + 1));
    EXPECT_EQ(counted.row(ErrorStorage::ERR_INVALID_PACKET), 0u);
    EXPECT_EQ(flowCount(), 1);
    ASSERT_NE(newestFlow(), nullptr);
    // What arrived, read back through the flow's answer: the peer echoes it.
    EXPECT_EQ(serve(newestFlow()), 1);
    Bytes written;
    ASSERT_TRUE(tun.read(written));
    TunPacket answer = decode(written);
    const Bytes sentData = payloadOf(c.payload);
    EXPECT_EQ(answer.payload, Bytes(sentData.begin(), sentData.begin() + c.sent));
    EXPECT_EQ(answer.udpLength, 8u + c.sent);
    EXPECT_TRUE(answer.udpChecksumOk);
    EXPECT_EQ(flowCount(), 1) << "the flow lives on";
  }
}

TEST_F(Forwarding, RefusedProtectionSendsNothingAndTheNextDatagramTriesAgain) {
  Peer peer(PEER_ADDRESS, 0);
  markFds();
  setProtectAnswer([](int) { return false; });
  forward(PEER_ADDRESS, peer.port(), payloadOf(12));
  EXPECT_TRUE(relayLog.waitForPrefix(
      "UDP-CTRL handleOutgoingUDP - failed to protect a socket for Internet transmission: ", 0));
  EXPECT_EQ(Counters().row(ErrorStorage::ERR_UDP_PROTECT), 1u);
  EXPECT_EQ(newestFlow(), nullptr);
  EXPECT_EQ(newFds(), 0u);
  usleep(20000);
  EXPECT_EQ(peer.received(), 0u);

  setProtectAnswer(nullptr);
  forward(PEER_ADDRESS, peer.port(), payloadOf(12));
  EXPECT_TRUE(peer.waitForReceived(1));
  EXPECT_EQ(protectCalls, 2);
  EXPECT_EQ(flowCount(), 1);
}

// What the relay refuses itself, whatever the TUN loop hands it: a datagram whose checksum
// fails, and anything but UDP, such as a sound TCP segment, whose header read as UDP would
// give a length out of its sequence number. Neither makes a flow or sends anything, alone
// or in a batch.
// The relay keeps the cheap checks of what the link brings: the protocol and the lengths
// that it reads the data by. Anything else makes no flow and sends nothing.
TEST_F(Forwarding, RejectedPacketMakesNoFlow) {
  Peer peer(PEER_ADDRESS, 0);
  TcpSpec segment;
  segment.src = {APP, APP_PORT};
  segment.dst = {PEER_ADDRESS, peer.port()};
  segment.seq = 0x00F80000;  // bytes 4 and 5 of the header: 248, read as a UDP length
  const Bytes sound = udpPacket(APP, APP_PORT, PEER_ADDRESS, peer.port(), payloadOf(12));
  const auto spoilt = [&](void (*spoil)(Bytes&)) {
    Bytes p = sound;
    spoil(p);
    return p;
  };
  const struct {
    const char* name;
    Bytes packet;
  } cases[] = {
      {"a TCP segment", tcpPacket(segment)},
      {"a header length below 20", spoilt([](Bytes& p) { p[0] = 0x44; })},
      {"a total length beyond the bytes", spoilt([](Bytes& p) { put16(p, 2, get16(p, 2) + 1); })},
      {"a total length without the UDP header", spoilt([](Bytes& p) { put16(p, 2, 27); })},
      {"fewer bytes than the header", Bytes(sound.begin(), sound.begin() + 19)},
  };
  for (const auto& c : cases) {
    for (const bool batched : {false, true}) {
      Bytes packet = c.packet;
      errno = 0;
      if (batched) {
        unsigned char* packets[] = {packet.data()};
        const unsigned int lengths[] = {unsigned(packet.size())};
        handleOutgoingBatch(packets, lengths, 1);
      } else {
        forward(packet);
      }
      EXPECT_EQ(Counters().mismatches({{ErrorStorage::ERR_INVALID_PACKET, 0, 1}}), "")
          << c.name << (batched ? ", batched" : "");
      EXPECT_EQ(newestFlow(), nullptr) << c.name;
    }
  }
  EXPECT_EQ(protectCalls, 0);
  // A datagram behind them still goes: nothing of theirs reached the peer before it.
  forward(PEER_ADDRESS, peer.port(), payloadOf(12));
  ASSERT_TRUE(peer.waitForReceived(1));
  EXPECT_EQ(peer.received(), 1u);
}

TEST_F(Forwarding, SendFailureClosesAndDeletesTheFlow) {
  // Port 0 is refused by the kernel before anything leaves.
  markFds();
  forward(PEER_ADDRESS, 0, payloadOf(12));
  EXPECT_EQ(relayLog.count(std::string("UDP-CTRL handleOutgoingUDP failed to send a UDP to the "
                                       "Internet: ") +
                           strerror(EINVAL)),
            1u);
  EXPECT_EQ(Counters().at(ErrorStorage::ERR_UDP_SENDTO, EINVAL), 1u);
  EXPECT_EQ(newestFlow(), nullptr);
  EXPECT_EQ(newFds(), 0u);
}

// Between two networks a destination has no route for a while: the datagram is lost and
// counted, but the flow keeps its socket, so that once the route is back its peer sees the
// same source port as before.
TEST_F(Forwarding, AFlowWhosePathIsGoneKeepsItsSocketAndItsPort) {
  constexpr uint32_t AWAY = ip(198, 18, 0, 7);  // no route in the test's namespace, at first
  forward(AWAY, 7000, payloadOf(12));
  EXPECT_EQ(Counters().at(ErrorStorage::ERR_UDP_SENDTO, ENETUNREACH), 1u);
  UDPCacheEntry* flow = newestFlow();
  ASSERT_NE(flow, nullptr);
  const int fd = flow->socketFd;
  ASSERT_NE(fd, -1);

  ASSERT_EQ(std::system("ip addr add 198.18.0.7/32 dev lo"), 0);
  {
    Peer peer(AWAY, 7000);
    forward(AWAY, 7000, payloadOf(12));
    ASSERT_TRUE(peer.waitForReceived(1));
    EXPECT_EQ(newestFlow(), flow);
    EXPECT_EQ(flow->socketFd, fd);
    ASSERT_EQ(peer.senders().size(), 1u);
    EXPECT_EQ(ntohs(peer.senders()[0].sin_port), localPort(fd));
  }
  EXPECT_EQ(std::system("ip addr del 198.18.0.7/32 dev lo"), 0);
  EXPECT_EQ(Counters().total(), 0u);
}

TEST_F(Forwarding, SocketCreationFailureDeletesTheNewFlow) {
  Bytes packet = udpPacket(APP, APP_PORT, PEER_ADDRESS, 7000, payloadOf(12));
  {
    NoFreeDescriptor none;
    ASSERT_TRUE(none.ok());
    handleOutgoingUDP(packet.data(), unsigned(packet.size()));
  }
  EXPECT_EQ(relayLog.count(std::string("UDP-CTRL handleOutgoingUDP - failed to create a socket for "
                                       "Internet transmission: ") +
                           strerror(EMFILE)),
            1u);
  EXPECT_EQ(Counters().at(ErrorStorage::ERR_UDP_SOCKET, EMFILE), 1u);
  EXPECT_EQ(newestFlow(), nullptr);
  EXPECT_EQ(protectCalls, 0);
}

// A plain socket as the flow's peer, so the test decides who answers.
// Answers to one IPv4 flow (tests/support/relay_fixture.h).
class Answers : public FamilyAnswersFixture {
 protected:
  const UdpFamily& family() const override { return UDP_IPV4; }
};

TEST_F(Answers, AnEmptyAnswerReachesTheAppAsAnEmptyDatagram) {
  answerFrom(peer, {});
  EXPECT_EQ(serve(flow), 1);
  Bytes written;
  ASSERT_TRUE(tun.read(written));
  TunPacket answer = decode(written);
  EXPECT_EQ(answer.size, 28u);
  EXPECT_EQ(answer.totalLength, 28u);
  EXPECT_EQ(answer.udpLength, 8u);
  EXPECT_EQ(answer.src, PEER_ADDRESS);
  EXPECT_EQ(answer.dstPort, APP_PORT);
  EXPECT_TRUE(answer.ipChecksumOk);
  EXPECT_TRUE(answer.udpChecksumOk);
  EXPECT_TRUE(answer.payload.empty());
  EXPECT_EQ(Counters().row(ErrorStorage::ERR_UDP_REMOTE_RECV), 0u);
  EXPECT_TRUE(relayLog.lines().empty());
}

// Readiness that turns out empty is no failure of the flow: counted, the flow kept.
TEST_F(Answers, AnEmptyReadAfterReadinessIsCountedAndKeepsTheFlow) {
  errno = 0;
  EXPECT_EQ(handleIncomingUDP(flow, tun.tunFd()), 1);
  EXPECT_EQ(relayLog.count("REMOTE UDP recv(" + std::to_string(flow->socketFd) +
                           ") failed: " + strerror(EAGAIN)),
            1u);
  EXPECT_EQ(Counters().at(ErrorStorage::ERR_UDP_REMOTE_RECV, EAGAIN), 1u);
  EXPECT_TRUE(tun.empty());
  answerFrom(peer, payloadOf(10));
  EXPECT_EQ(serve(flow), 1);
  Bytes written;
  EXPECT_TRUE(tun.read(written));
}

// A socket that really fails (here the descriptor is no socket at all) ends the flow whose
// own it is; one that the flow shares with its app endpoint's other flows ends none of them.
TEST_F(Answers, AReceiveThatFailsForRealFailsAFlowsOwnSocketAlone) {
  AppEndpoint* endpoint = flow->endpoint;
  ASSERT_NE(endpoint, nullptr);
  const int socketFd = endpoint->socketFd;
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  endpoint->socketFd = pipeFds[0];
  EXPECT_EQ(handleIncomingUDP(flow, tun.tunFd()), 1);
  EXPECT_EQ(Counters().at(ErrorStorage::ERR_UDP_REMOTE_RECV, ENOTSOCK), 1u);
  endpoint->socketFd = socketFd;
  flow->endpoint = nullptr;
  flow->socketFd = pipeFds[0];
  EXPECT_EQ(handleIncomingUDP(flow, tun.tunFd()), 0);
  EXPECT_EQ(Counters().at(ErrorStorage::ERR_UDP_REMOTE_RECV, ENOTSOCK), 1u);
  flow->endpoint = endpoint;
  flow->socketFd = socketFd;
  close(pipeFds[0]);
  close(pipeFds[1]);
}

TEST_F(Answers, AFailedWriteIntoTheTunLosesTheAnswerButKeepsTheFlow) {
  flow->lastActivity -= 5000;
  answerFrom(peer, payloadOf(10));
  EXPECT_EQ(serve(flow, -1), 1);
  EXPECT_EQ(relayLog.count("REMOTE UDP write to TUN (from " + std::to_string(flow->socketFd) +
                           ") failed: err=" + strerror(EBADF)),
            1u);
  EXPECT_EQ(Counters().at(ErrorStorage::ERR_UDP_TUN_WRITE, EBADF), 1u);
  EXPECT_GE(flow->lastActivity, udpNowMs() - 1000);
  // The next answer gets through on the same flow.
  answerFrom(peer, payloadOf(11));
  EXPECT_EQ(serve(flow), 1);
  Bytes written;
  ASSERT_TRUE(tun.read(written));
  EXPECT_EQ(decode(written).payload, payloadOf(11));
}

// The sockets of two flows (two app endpoints) are ready; one flow is deleted before the relay
// serves them: only the other's endpoint is handed out, never the freed record.
TEST_F(Answers, AFlowDeletedAfterTheWaitIsNotServed) {
  forward(Host::kPeer, localPort(peer), payloadOf(8), APP_PORT + 7);
  UDPCacheEntry* second = newestFlow();
  sockaddr_in secondAddress{};
  Bytes query;
  ASSERT_TRUE(receive(peer, query, kWaitMs, &secondAddress));
  answerFrom(peer, payloadOf(10));
  sendto(peer, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&secondAddress),
         sizeof secondAddress);
  // Both answers are in before the wait.
  pollfd both[2] = {{flow->socketFd, POLLIN, 0}, {second->socketFd, POLLIN, 0}};
  ASSERT_TRUE(waitUntil([&] { return poll(both, 2, 0) == 2; }));
  ASSERT_EQ(waitForReadySockets(1000), 2);
  closeFlowSocket(flow);
  deleteCacheEntry(flow);
  ReadySocket ready{};
  ASSERT_TRUE(nextReadySocket(ready));
  EXPECT_EQ(ready.endpoint, second->endpoint);
  EXPECT_FALSE(nextReadySocket(ready));
}

}  // namespace
