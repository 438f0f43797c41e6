// The figures of both loops running, as the host runs them, pulled from another thread all
// the while (under TSan, the pull's reads of the loops' areas): a TCP connection and a UDP
// exchange through the TUN loop and the relay, matched packet for packet and byte for byte,
// and the UDP flow ended once at the relay's stop. Runs in a private network namespace.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "common/net_constants.h"
#include "flows/flow_figures.h"
#include "log/log_capture.h"
#include "tests/support/counters.h"
#include "tests/support/figures.h"
#include "tests/support/java_host.h"
#include "tests/support/loops.h"
#include "tests/support/packets.h"
#include "tests/support/sockets.h"
#include "tests/support/wait.h"

namespace {

using namespace kpxtest;

constexpr uint32_t APP = TUN_LOCAL_ADDRESS;
constexpr uint16_t TCP_PORT = 41001;
constexpr uint16_t UDP_PORT = 41002;
constexpr int kDatagrams = 50;
constexpr size_t kPayload = 100;
constexpr uint64_t kUdpPacket = 20 + 8 + kPayload;

using Flow = PulledFlow;

std::vector<Flow> pull() {
  return pullFlows();
}

class LoopsFigures : public ::testing::Test {
 protected:
  void SetUp() override {
    freshHost();
    pull();
    Counters{};
  }

  kpxlog::Capture capture;
  Tun tun;
};

TEST_F(LoopsFigures, PulledWhileBothLoopsRunTheFiguresMatchTheExchange) {
  Peer peer(PEER_ADDRESS, 0);
  std::atomic<bool> done{false};
  std::atomic<int> pulls{0};
  std::atomic<bool> consistent{true};
  // Pulls as fast as it can until the exchange is over (bounded by it): every live UDP
  // record of the exchange holds whole datagrams, answers never ahead of their datagrams.
  std::thread puller([&] {
    while (!done.load()) {
      for (const Flow& f : pull()) {
        if (f.protocol != 17 || f.appPort != UDP_PORT) continue;
        if (f.bytesFromApp != f.packetsFromApp * kUdpPacket ||
            f.bytesToApp != f.packetsToApp * kUdpPacket || f.packetsToApp > f.packetsFromApp)
          consistent = false;
      }
      ++pulls;
    }
  });
  uint64_t tcpFromApp = 0, tcpToApp = 0;
  {
    Relay relay(tun.tunFd());
    TunLoopThread tunLoop(tun);
    const Bytes syn = tcpPacket({APP, TCP_PORT}, {PEER_ADDRESS, 443}, 0x02);
    const Bytes data = tcpPacket({APP, TCP_PORT}, {PEER_ADDRESS, 443}, 0x18, 700);
    const Bytes answer =
        tcpPacket({TUN_LOCAL_ADDRESS, TCP_PROXY_PORT}, {REDIRECT_ADDRESS, TCP_PORT}, 0x12, 300);
    for (const Bytes* p : {&syn, &data, &answer}) {
      ASSERT_TRUE(tun.write(*p));
      ASSERT_TRUE(tun.readUntil([&](const Bytes& got) { return got.size() == p->size(); }));
      (p == &answer ? tcpToApp : tcpFromApp) += p->size();
    }
    for (int i = 0; i < kDatagrams; ++i) {
      const Bytes payload = payloadOf(kPayload, static_cast<uint8_t>(i));
      ASSERT_TRUE(tun.write(udpPacket(APP, UDP_PORT, PEER_ADDRESS, peer.port(), payload)));
      ASSERT_TRUE(tun.readUntil([&](const Bytes& p) {
        const TunPacket t = decode(p);
        return t.protocol == 17 && t.dstPort == UDP_PORT && t.payload == payload;
      }));
    }
    // The relay counts an answer once the TUN device has taken it, so the last answer's count
    // may come a moment after the test has read it.
    std::vector<Flow> live;
    EXPECT_TRUE(waitUntil([&] {
      live = pull();
      for (const Flow& f : live)
        if (f.protocol == 17 && f.appPort == UDP_PORT) return f.packetsToApp >= kDatagrams;
      return false;
    }));
    bool sawTcp = false, sawUdp = false;
    for (const Flow& f : live) {
      if (f.protocol == 6 && f.appPort == TCP_PORT) {
        sawTcp = true;
        EXPECT_EQ(f.end, 0);
        EXPECT_EQ(f.packetsFromApp, 2u);
        EXPECT_EQ(f.bytesFromApp, tcpFromApp);
        EXPECT_EQ(f.packetsToApp, 1u);
        EXPECT_EQ(f.bytesToApp, tcpToApp);
      }
      if (f.protocol == 17 && f.appPort == UDP_PORT) {
        sawUdp = true;
        EXPECT_EQ(f.end, 0);
        EXPECT_EQ(f.packetsFromApp, uint64_t{kDatagrams});
        EXPECT_EQ(f.bytesFromApp, kDatagrams * kUdpPacket);
        EXPECT_EQ(f.packetsToApp, uint64_t{kDatagrams});
        EXPECT_EQ(f.bytesToApp, kDatagrams * kUdpPacket);
      }
    }
    EXPECT_TRUE(sawTcp);
    EXPECT_TRUE(sawUdp);
    done = true;
    puller.join();
    relay.stop();
    tunLoop.stop();
  }
  EXPECT_TRUE(consistent.load());
  EXPECT_GT(pulls.load(), 0);
  // The relay's stop ended the UDP flow: once, with its figures; the TCP connection, the
  // TUN loop's table's, outlives the run.
  int endedUdp = 0;
  for (int i = 0; i < 2; ++i) {
    for (const Flow& f : pull()) {
      if (f.protocol == 17 && f.appPort == UDP_PORT) {
        ++endedUdp;
        EXPECT_EQ(f.end, static_cast<uint8_t>(FlowEnd::kRunStopped));
        EXPECT_EQ(f.bytesToApp, kDatagrams * kUdpPacket);
      }
      if (f.protocol == 6 && f.appPort == TCP_PORT) {
        EXPECT_EQ(f.end, 0);
      }
    }
  }
  EXPECT_EQ(endedUdp, 1) << "an ended flow comes once";
  Counters counters;
  EXPECT_EQ(counters.at(ErrorStorage::ERR_FLOW_FIGURES_DROPPED, 0), 0u);
}

}  // namespace
