// The fixture of the relay's forwarding tests, of either family: each test has a relay run
// of its own (tests/support/relay_run.h) with a fresh host, DNS redirection off, its poll set
// open and the counters pulled empty; a log capture and a socket pair as the TUN device while
// it runs. The run, its flows and its poll set are gone after it.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "log/log_capture.h"
#include "tests/support/counters.h"
#include "tests/support/java_host.h"
#include "tests/support/loops.h"
#include "tests/support/packets.h"
#include "tests/support/relay_run.h"
#include "tests/support/sockets.h"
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

// Answers to one flow of the family that Forwarding, a RelayFixture, forwards: a plain socket
// as the flow's peer, so the test decides who answers. Before each test the peer's socket is
// opened (openPeer), one datagram of the application to its port (sendToPeer) makes the flow,
// and flowAddress keeps where the flow's socket sent from.
template <class Forwarding, class SocketAddress>
class AnswersFixture : public Forwarding {
 protected:
  virtual int openPeer() = 0;
  virtual void sendToPeer(uint16_t port) = 0;

  void SetUp() override {
    Forwarding::SetUp();
    peer = openPeer();
    ASSERT_GE(peer, 0);
    sendToPeer(localPort(peer));
    Bytes query;
    ASSERT_TRUE(receive(peer, query, kWaitMs, &flowAddress));
    flow = newestFlow();
    ASSERT_NE(flow, nullptr);
  }
  void TearDown() override {
    close(peer);
    Forwarding::TearDown();
  }
  void answerFrom(int fd, const Bytes& answer, const SocketAddress& to) {
    ASSERT_EQ(sendto(fd, answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                     sizeof to),
              ssize_t(answer.size()));
  }
  void answerFrom(int fd, const Bytes& answer) { answerFrom(fd, answer, flowAddress); }

  int peer = -1;
  SocketAddress flowAddress{};
  UDPCacheEntry* flow = nullptr;
};

}  // namespace kpxtest
