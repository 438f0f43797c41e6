// The fixture of the relay's forwarding tests, of either family: each test has a relay run
// of its own (tests/support/relay_run.h) with a fresh host, DNS redirection off, its poll set
// open and the counters pulled empty; a log capture and a socket pair as the TUN device while
// it runs. The run, its flows and its poll set are gone after it. FamilyFixture and
// FamilyAnswersFixture add the datagrams and answers of one family.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "log/log_capture.h"
#include "tests/support/counters.h"
#include "tests/support/java_host.h"
#include "tests/support/loops.h"
#include "tests/support/packets.h"
#include "tests/support/relay_run.h"
#include "tests/support/sockets.h"
#include "tests/support/udp_family.h"
#include "tests/support/wait.h"
#include "udp/flow_table.h"
#include "udp/udp_forward.h"
#include "udp/udp_poll.h"

namespace kpxtest {

class RelayFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    relay.run.env = freshHost().env();
    ASSERT_TRUE(openRelayPoll(-1));
    Counters{};
  }

  // Hands one packet of the link to the relay, as the relay loop does.
  void forward(Bytes packet) { handleOutgoingUDP(packet.data(), unsigned(packet.size())); }
  // Waits for the flow's socket to become readable and hands the datagram to the relay,
  // which writes its answer into tunFd.
  int serve(UDPCacheEntry* flow, int tunFd) {
    pollfd p{flow->socketFd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, kWaitMs), 1) << "no answer arrived";
    return handleIncomingUDP(flow, tunFd);
  }
  int serve(UDPCacheEntry* flow) { return serve(flow, tun.tunFd()); }

  TestRelayRun relay;
  kpxlog::Capture capture;
  Tun tun;
};

// A RelayFixture for the datagrams of one family (tests/support/udp_family.h), from the
// application's address and FAMILY_APP_PORT unless said otherwise.
constexpr uint16_t FAMILY_APP_PORT = 40001;

class FamilyFixture : public RelayFixture {
 protected:
  using RelayFixture::forward;
  virtual const UdpFamily& family() const = 0;
  void forward(Host to, uint16_t dstPort, const Bytes& payload,
               uint16_t srcPort = FAMILY_APP_PORT) {
    forward(family().datagram(srcPort, to, dstPort, payload));
  }
  // The one packet that the relay wrote into the TUN device.
  FamilyAnswer written() {
    Bytes packet;
    EXPECT_TRUE(tun.read(packet));
    return family().decode(packet);
  }
  // An answer of the flow must carry it reversed, from source:sourcePort, with data.
  void expectAnswer(const FamilyAnswer& answer, const std::string& source, uint16_t sourcePort,
                    uint16_t appPort, const Bytes& data) {
    EXPECT_EQ(answer.size, family().headers + data.size());
    EXPECT_EQ(answer.ipLength, answer.size);
    EXPECT_EQ(answer.udpLength, 8 + data.size());
    EXPECT_EQ(answer.src, source);
    EXPECT_EQ(answer.srcPort, sourcePort);
    EXPECT_EQ(answer.dst, family().appText);
    EXPECT_EQ(answer.dstPort, appPort);
    EXPECT_TRUE(answer.checksumsOk);
    EXPECT_EQ(answer.payload, data);
  }
};

// Answers to one flow of the family: a plain socket on the peer's address as the flow's
// peer, so the test decides who answers. Before each test one datagram of the application to
// its port makes the flow, and flowAddress keeps where the flow's socket sent from.
class FamilyAnswersFixture : public FamilyFixture {
 protected:
  void SetUp() override {
    FamilyFixture::SetUp();
    peer = family().socketOn(Host::kPeer, 0);
    ASSERT_GE(peer, 0);
    forward(Host::kPeer, localPort(peer), payloadOf(8));
    Bytes query;
    ASSERT_TRUE(family().receiveFrom(peer, query, &flowAddress));
    flow = newestFlow();
    ASSERT_NE(flow, nullptr);
  }
  void TearDown() override {
    close(peer);
    FamilyFixture::TearDown();
  }
  void answerFrom(int fd, const Bytes& answer, const sockaddr_storage& to) {
    ASSERT_EQ(sendto(fd, answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                     family().addressLength),
              ssize_t(answer.size()));
  }
  void answerFrom(int fd, const Bytes& answer) { answerFrom(fd, answer, flowAddress); }

  int peer = -1;
  sockaddr_storage flowAddress{};
  UDPCacheEntry* flow = nullptr;
};

}  // namespace kpxtest
