// The fixture of the relay's forwarding tests, of either family: before each test a fresh
// host, DNS redirection off, the relay's poll set open and the counters pulled empty; a log
// capture and a socket pair as the TUN device while it runs; the flow table and the poll set
// released after it.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>

#include "log/log_capture.h"
#include "tests/support/counters.h"
#include "tests/support/java_host.h"
#include "tests/support/loops.h"
#include "tests/support/packets.h"
#include "tests/support/wait.h"
#include "udp/udp_cache.h"
#include "udp/udp_forward.h"
#include "udp/udp_poll.h"

namespace kpxtest {

class RelayFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    g_udpEnv = freshHost().env();
    g_dnsRedirectEnabled = false;
    g_dnsRedirectPort = 0;
    ASSERT_TRUE(openRelayPoll(-1));
    Counters{};
  }
  void TearDown() override {
    releaseFlowTable();
    closeRelayPoll();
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

  kpxlog::Capture capture;
  Tun tun;
};

}  // namespace kpxtest
