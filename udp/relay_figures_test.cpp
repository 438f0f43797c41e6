/*
 * Drives datagrams through the relay to local peers and compares the pulled flow figures with what
 * was sent and answered. The fixture empties the figures before and after each test, so a pull
 * shows only that test's flows. A live flow comes with every pull and an ended one just once,
 * which is why the tests pull at chosen moments and expect exact sizes.
 */
#include "udp/relay_figures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "tests/support/counters.h"
#include "tests/support/figures.h"
#include "tests/support/packets.h"
#include "tests/support/packets6.h"
#include "tests/support/relay_fixture.h"
#include "tests/support/sockets.h"
#include "tests/support/sockets6.h"
#include "udp/flow_table.h"
#include "udp/udp_config.h"

using namespace kpxtest;

namespace {

constexpr uint32_t APP = ip(10, 0, 0, 2);

using Pulled = PulledFlow;

std::vector<Pulled> pull() {
  return pullFlows();
}

// The form in which the figures hold an IPv4 address: its four bytes first, then twelve zeros.
Bytes v4(uint32_t a) {
  Bytes b(16, 0);
  put32(b.data(), a);
  return b;
}

class RelayFigures : public RelayFixture {
 protected:
  void SetUp() override {
    RelayFixture::SetUp();
    // Discards what earlier tests left, since the tests count the flows they pull.
    pull();
  }
  void TearDown() override {
    configureRelay(0, 0);
    releaseFlowTable();
    pull();
  }
  // count datagrams of size bytes from srcPort to the peer, each answered and served.
  void exchange(Peer& peer, uint16_t srcPort, int count, size_t size) {
    // The wait is for the peer's total, i + 1, so the peer must be new: one that had already
    // received datagrams would satisfy it too early. A failed ASSERT leaves only this helper, not
    // the calling test.
    for (int i = 0; i < count; ++i) {
      forward(udpPacket(APP, srcPort, PEER_ADDRESS, peer.port(), payloadOf(size)));
      ASSERT_TRUE(peer.waitForReceived(static_cast<size_t>(i + 1)));
      ASSERT_NE(newestFlow(), nullptr);
      ASSERT_EQ(serve(newestFlow()), 1);
      Bytes answer;
      ASSERT_TRUE(tun.read(answer));
    }
  }
};

// A known exchange: each datagram and each answer counted with its whole IP packet, and the
// flow's end named once.
TEST_F(RelayFigures, AKnownExchangeMatchesItsDatagramsAndEndsIdleOnce) {
  Peer peer(PEER_ADDRESS, 0);
  const int64_t before = udpNowMs();
  exchange(peer, 40001, 5, 100);
  std::vector<Pulled> live = pull();
  ASSERT_EQ(live.size(), 1u);
  const Pulled& f = live[0];
  EXPECT_EQ(f.protocol, 17);
  EXPECT_EQ(f.version, 4);
  EXPECT_EQ(f.end, 0);
  EXPECT_EQ(f.app, v4(APP));
  EXPECT_EQ(f.appPort, 40001);
  EXPECT_EQ(f.dst, v4(PEER_ADDRESS));
  EXPECT_EQ(f.dstPort, peer.port());
  EXPECT_EQ(f.packetsFromApp, 5u);
  // 20 bytes of IPv4 header, 8 of UDP header and 100 of payload make 128.
  EXPECT_EQ(f.bytesFromApp, 5u * 128);
  EXPECT_EQ(f.packetsToApp, 5u);
  EXPECT_EQ(f.bytesToApp, 5u * 128);
  EXPECT_GE(f.startMs, before);
  EXPECT_LE(f.startMs, f.lastMs);
  EXPECT_LE(f.lastMs, udpNowMs());

  // A clock set 200 seconds ahead makes the flow idle without waiting.
  collectGarbage(udpNowMs() + 200000);
  std::vector<Pulled> ended = pull();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].end, static_cast<uint8_t>(FlowEnd::kIdle));
  // The same serial shows that this is the flow pulled live before, not a new one.
  EXPECT_EQ(ended[0].serial, f.serial);
  EXPECT_EQ(ended[0].bytesToApp, 5u * 128);
  EXPECT_TRUE(pull().empty()) << "an ended flow comes once";
}

// Two flows of one app endpoint share its socket: each has figures of its own.
TEST_F(RelayFigures, FlowsOfOneEndpointCountApart) {
  Peer first(PEER_ADDRESS, 0);
  Peer second(PEER_ADDRESS, 0);
  exchange(first, 40002, 2, 50);
  exchange(second, 40002, 3, 20);
  std::vector<Pulled> got = pull();
  ASSERT_EQ(got.size(), 2u);
  for (const Pulled& f : got) {
    EXPECT_EQ(f.appPort, 40002);
    // The destination port tells the flows apart, so their order in the pull does not matter.
    const bool isFirst = f.dstPort == first.port();
    EXPECT_EQ(f.packetsFromApp, isFirst ? 2u : 3u);
    EXPECT_EQ(f.bytesFromApp, isFirst ? 2u * 78 : 3u * 48);
    EXPECT_EQ(f.packetsToApp, f.packetsFromApp);
  }
}

TEST_F(RelayFigures, EvictedAndStoppedFlowsSayHowTheyEnded) {
  configureRelay(2, 0);
  releaseFlowTable();
  Peer peer(PEER_ADDRESS, 0);
  for (uint16_t port : {40010, 40011, 40012}) {
    forward(udpPacket(APP, port, PEER_ADDRESS, peer.port(), payloadOf(10)));
  }
  ASSERT_TRUE(peer.waitForReceived(3));
  std::vector<Pulled> got = pull();
  // The table holds two flows, but the evicted one is still reported beside them.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].appPort, 40010);
  EXPECT_EQ(got[0].end, static_cast<uint8_t>(FlowEnd::kEvicted));
  EXPECT_EQ(got[0].packetsFromApp, 1u);
  for (int i = 1; i < 3; ++i) EXPECT_EQ(got[i].end, 0);
  closeSockets();  // what the end of a run does
  got = pull();
  // Only the two survivors: the evicted flow was already handed out by the pull before.
  ASSERT_EQ(got.size(), 2u);
  for (const Pulled& f : got) EXPECT_EQ(f.end, static_cast<uint8_t>(FlowEnd::kRunStopped));
  Counters counters;
  EXPECT_EQ(counters.at(ErrorStorage::ERR_UDP_FLOW_EVICTED, 0), 1u);
}

TEST_F(RelayFigures, Ipv6FlowsHaveTheirAddresses) {
  Peer peer(PEER_ADDRESS6, 0);
  forward(udp6Packet(APP_ADDRESS6, 40020, PEER_ADDRESS6, peer.port(), payloadOf(30)));
  ASSERT_TRUE(peer.waitForReceived(1));
  std::vector<Pulled> got = pull();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].version, 6);
  EXPECT_EQ(got[0].protocol, 17);
  EXPECT_EQ(got[0].app, Bytes(APP_ADDRESS6.bytes, APP_ADDRESS6.bytes + 16));
  EXPECT_EQ(got[0].dst, Bytes(PEER_ADDRESS6.bytes, PEER_ADDRESS6.bytes + 16));
  // The IPv6 header is 40 bytes, so 30 of payload count as 78.
  EXPECT_EQ(got[0].bytesFromApp, 40u + 8 + 30);
}

}  // namespace
