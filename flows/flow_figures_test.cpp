/*
 * Drives the flow figures through direct calls and through the rewriting of IPv4 and IPv6 TCP
 * packets, then reads the pulled bytes back by offset and compares them with counts worked out by
 * hand. The figures, the ring of ended flows, the connection tables and the error counters outlive
 * a test, so the fixture empties them before and after each one. A pull hands over an ended flow
 * once but shows a live one again each time, so a test must keep what it pulled. The last test
 * sets an owner thread against a pulling one and accounts for the flows by their serials.
 */
#include "flows/flow_figures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "common/net_constants.h"
#include "errors/error_storage.h"
#include "packet/packet.h"
#include "packet/packet6.h"
#include "tests/support/counters.h"
#include "tests/support/packets.h"
#include "tests/support/packets6.h"
#include "tun/tcp_cache6.h"
#include "tun/tcp_connections.h"
#include "tun/tcp_connections6.h"
#include "tun/tcp_redirect.h"

namespace {

using kpxtest::Bytes;
using kpxtest::ip;

// A record read back by offsets, apart from the library's encoder.
struct Pulled {
  uint8_t protocol, version, end;
  uint16_t appPort, dstPort, proxyPort;
  // Always 16 bytes; an IPv4 address fills the first four and the rest are zero.
  Bytes app, dst;
  uint64_t packetsFromApp, bytesFromApp, packetsToApp, bytesToApp;
  int64_t startMs, lastMs;
  // Stays the same from a flow's live records to its ended one, so it can match them across pulls.
  uint32_t serial;
};

uint64_t get64(const uint8_t* p) {
  return (uint64_t{kpxtest::get32(p)} << 32) | kpxtest::get32(p + 4);
}

// Takes the ended flows out of the library, so a second call does not return them. The count
// starts at zero and the EXPECT does not stop the function.
std::vector<Pulled> pull() {
  size_t count = 0;
  unsigned char* bytes = pullFlowFigures(&count);
  EXPECT_NE(bytes, nullptr);
  std::vector<Pulled> out;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* r = bytes + i * FLOW_RECORD_SIZE;
    // Byte 3 and bytes 94 and 95 carry no field; the encoder leaves them at the zero of its first
    // memset.
    EXPECT_EQ(r[3], 0);
    EXPECT_EQ(kpxtest::get16(r + 94), 0);
    out.push_back({r[0], r[1], r[2], kpxtest::get16(r + 4), kpxtest::get16(r + 6),
                   kpxtest::get16(r + 92), Bytes(r + 8, r + 24), Bytes(r + 24, r + 40),
                   get64(r + 40), get64(r + 48), get64(r + 56), get64(r + 64),
                   static_cast<int64_t>(get64(r + 72)), static_cast<int64_t>(get64(r + 80)),
                   kpxtest::get32(r + 88)});
  }
  // The caller owns the buffer and releases it with free, as the native pullRecords does.
  std::free(bytes);
  return out;
}

Bytes v4(uint32_t a) {
  Bytes b(16, 0);
  kpxtest::put32(b.data(), a);
  return b;
}

FlowIdentity udpIdentity(uint16_t appPort) {
  FlowIdentity id;
  id.protocol = 17;
  id.appPort = appPort;
  id.dstPort = 53;
  setFlowAddresses4(&id, ip(10, 0, 0, 2), ip(192, 0, 2, 1));
  return id;
}

class FlowFiguresTest : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }

  // The order matters: the tables and the relay's area are emptied first, then the pull removes
  // the records still waiting, and the counters are drained last because the pull itself can count
  // dropped records.
  static void clear() {
    setFlowFiguresEnabled(true);
    resetTcpConnections();
    resetTcp6Connections();
    resetTcpCache6();
    forgetFlowFigures(FigureArea::kRelay);
    pull();
    kpxtest::Counters drain;
  }
};

// Nearly all bytes differ from their neighbours, so a swapped field, a wrong offset or a reversed
// byte order changes the result.
TEST_F(FlowFiguresTest, EncodesEveryFieldAtItsOffset) {
  FlowRecord r;
  r.id.protocol = 58;
  r.id.ipVersion = 6;
  r.id.appPort = 0xA1B2;
  r.id.dstPort = 0xC3D4;
  r.id.proxyPort = 0xE5F6;
  for (int i = 0; i < 16; ++i) {
    r.id.app[i] = static_cast<uint8_t>(0x10 + i);
    r.id.dst[i] = static_cast<uint8_t>(0x30 + i);
  }
  r.end = FlowEnd::kEvicted;
  r.serial = 0x01020304;
  r.packetsFromApp = 0x0102030405060708;
  r.bytesFromApp = 0x1112131415161718;
  r.packetsToApp = 0x2122232425262728;
  r.bytesToApp = 0x3132333435363738;
  r.startMs = 0x4142434445464748;
  // A negative time checks the cast to unsigned: -2 must come out as seven 0xFF bytes and then
  // 0xFE.
  r.lastMs = -2;
  unsigned char out[FLOW_RECORD_SIZE + 1];
  // A guard byte just behind the record, which the encoder must leave alone.
  out[FLOW_RECORD_SIZE] = 0xEE;
  encodeFlowRecord(r, out);
  Bytes expected = {58, 6, 4, 0, 0xA1, 0xB2, 0xC3, 0xD4};
  for (int i = 0; i < 16; ++i) expected.push_back(static_cast<uint8_t>(0x10 + i));
  for (int i = 0; i < 16; ++i) expected.push_back(static_cast<uint8_t>(0x30 + i));
  // The four counters and the start time in turn, each told by its high digit: 0x10 gives 11 12 up
  // to 18, the bytes sent by the app.
  for (uint8_t hi : {0x00, 0x10, 0x20, 0x30, 0x40})
    for (int i = 1; i <= 8; ++i) expected.push_back(static_cast<uint8_t>(hi + i));
  for (int i = 0; i < 7; ++i) expected.push_back(0xFF);
  expected.push_back(0xFE);
  for (uint8_t b : {0x01, 0x02, 0x03, 0x04, 0xE5, 0xF6, 0x00, 0x00}) expected.push_back(b);
  ASSERT_EQ(expected.size(), FLOW_RECORD_SIZE);
  EXPECT_EQ(Bytes(out, out + FLOW_RECORD_SIZE), expected);
  EXPECT_EQ(out[FLOW_RECORD_SIZE], 0xEE) << "nothing written past the record";
}

// A known exchange through the redirect: every segment counted in its connection's figures
// with its whole length, the closing one included, and the connection ended once.
class TcpFiguresTest : public FlowFiguresTest {
 protected:
  static constexpr uint32_t kApp = ip(10, 1, 2, 3);
  static constexpr uint32_t kServer = ip(198, 51, 100, 7);

  // Takes the packet by value because the rewrite changes it in place. The rewritten bytes are
  // thrown away; these tests look only at the figures.
  static bool rewrite(Bytes p) {
    Packet view(p.data(), static_cast<unsigned>(p.size()));
    EXPECT_TRUE(view.validate());
    return rewriteTcp(view);
  }
  static bool fromApp(uint8_t flags, size_t payload, uint16_t port = 40001) {
    return rewrite(kpxtest::tcpPacket({kApp, port}, {kServer, 443}, flags, payload));
  }
  // The proxy's answer is addressed to the connection's proxy port, which equals the app's port
  // only while the connection has not been remapped.
  static bool fromProxy(uint8_t flags, size_t payload, uint16_t port = 40001) {
    return rewrite(kpxtest::tcpPacket({TUN_LOCAL_ADDRESS, TCP_PROXY_PORT}, {REDIRECT_ADDRESS, port},
                                      flags, payload));
  }
};

TEST_F(TcpFiguresTest, AKnownExchangeMatchesItsSegmentsAndEndsOnceByItsFins) {
  const int64_t before = tcpClockNow().ms;
  ASSERT_TRUE(fromApp(0x02, 0));       // SYN, 40 bytes
  ASSERT_TRUE(fromProxy(0x12, 0));     // SYN-ACK
  ASSERT_TRUE(fromApp(0x10, 0));       // ACK
  ASSERT_TRUE(fromApp(0x18, 300));     // 340
  ASSERT_TRUE(fromProxy(0x18, 1200));  // 1240
  ASSERT_TRUE(fromProxy(0x10, 0));
  std::vector<Pulled> live = pull();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].end, 0);
  EXPECT_EQ(live[0].protocol, 6);
  EXPECT_EQ(live[0].version, 4);
  EXPECT_EQ(live[0].app, v4(kApp));
  EXPECT_EQ(live[0].dst, v4(kServer));
  EXPECT_EQ(live[0].appPort, 40001);
  EXPECT_EQ(live[0].dstPort, 443);
  EXPECT_EQ(live[0].proxyPort, 40001);
  // From the app 40 + 40 + 340 = 420 bytes in three segments; from the proxy 40 + 1240 + 40 = 1320
  // in three.
  EXPECT_EQ(live[0].packetsFromApp, 3u);
  EXPECT_EQ(live[0].bytesFromApp, 420u);
  EXPECT_EQ(live[0].packetsToApp, 3u);
  EXPECT_EQ(live[0].bytesToApp, 1320u);
  EXPECT_GE(live[0].startMs, before);
  EXPECT_LE(live[0].startMs, live[0].lastMs);
  EXPECT_LE(live[0].lastMs, tcpClockNow().ms);

  ASSERT_TRUE(fromApp(0x11, 0));    // FIN
  ASSERT_TRUE(fromProxy(0x11, 0));  // FIN: closed, counted
  // Still rewritten, but in no record: the ended flow has four packets from the app, the three
  // before and the FIN, so 420 + 40 = 460 bytes.
  ASSERT_TRUE(fromApp(0x10, 0));    // the last ACK, after the close
  std::vector<Pulled> ended = pull();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].end, static_cast<uint8_t>(FlowEnd::kFin));
  EXPECT_EQ(ended[0].serial, live[0].serial);
  EXPECT_EQ(ended[0].packetsFromApp, 4u);
  EXPECT_EQ(ended[0].bytesFromApp, 460u);
  EXPECT_EQ(ended[0].packetsToApp, 4u);
  EXPECT_EQ(ended[0].bytesToApp, 1360u);
  EXPECT_TRUE(pull().empty()) << "an ended flow comes once";
}

// How each connection ends, and that a remapped one is told by its own port and the proxy's.
TEST_F(TcpFiguresTest, EachEndIsNamed) {
  ASSERT_TRUE(fromApp(0x02, 0, 40010));
  ASSERT_TRUE(fromApp(0x04, 0, 40010));  // the app resets
  ASSERT_TRUE(fromApp(0x02, 0, 40011));
  ASSERT_TRUE(fromProxy(0x14, 0, 40011));  // the proxy resets
  // Two connections from one port: the second is remapped.
  ASSERT_TRUE(fromApp(0x02, 0, 40012));
  ASSERT_TRUE(rewrite(kpxtest::tcpPacket({kApp, 40012}, {ip(198, 51, 100, 8), 80}, 0x02, 0)));
  std::vector<Pulled> got = pull();
  // Ended flows come before live ones, so the two resets are at 0 and 1 and the two open
  // connections behind them.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].appPort, 40010);
  EXPECT_EQ(got[0].end, static_cast<uint8_t>(FlowEnd::kReset));
  EXPECT_EQ(got[0].packetsFromApp, 2u);
  EXPECT_EQ(got[1].appPort, 40011);
  EXPECT_EQ(got[1].end, static_cast<uint8_t>(FlowEnd::kReset));
  EXPECT_EQ(got[1].packetsToApp, 1u);
  for (int i = 2; i < 4; ++i) {
    EXPECT_EQ(got[i].end, 0);
    EXPECT_EQ(got[i].appPort, 40012);
  }
  // The order of the two live records is not assumed; the one that kept 40012 as its proxy port is
  // the first connection.
  const bool firstKept = got[2].proxyPort == 40012;
  const Pulled& remapped = firstKept ? got[3] : got[2];
  EXPECT_NE(remapped.proxyPort, 40012);
  EXPECT_EQ(remapped.dst, v4(ip(198, 51, 100, 8)));
  EXPECT_EQ(remapped.dstPort, 80);
}

TEST_F(TcpFiguresTest, AConnectionWhosePortIsTakenBackAfterItsTimeoutEndsIdle) {
  const TcpFourTuple first{kApp, kServer, 40020, 443};
  // Tracking takes seconds and counting takes milliseconds, hence the factor of 1000: 5000 here is
  // 5000000 in the record.
  const uint32_t t0 = 5000;
  ASSERT_EQ(trackAppSegment(first, 0x02, t0), 40020);
  countAppSegment(40020, first, 40, int64_t{t0} * 1000);
  // Unanswered for longer than its timeout: a new connection from its port takes the row.
  const TcpFourTuple next{kApp, ip(198, 51, 100, 9), 40020, 443};
  const uint32_t t1 = t0 + TCP_SYN_TIMEOUT_S + 1;
  ASSERT_EQ(trackAppSegment(next, 0x02, t1), 40020);
  countAppSegment(40020, next, 60, int64_t{t1} * 1000);
  std::vector<Pulled> got = pull();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].end, static_cast<uint8_t>(FlowEnd::kIdle));
  EXPECT_EQ(got[0].dst, v4(kServer));
  // The time of the last packet counted, not the later moment when the row was taken over.
  EXPECT_EQ(got[0].lastMs, int64_t{t0} * 1000);
  EXPECT_EQ(got[1].end, 0);
  // The new flow counts from zero: 60 bytes, not 40 + 60.
  EXPECT_EQ(got[1].bytesFromApp, 60u);
}

TEST_F(TcpFiguresTest, Ipv6ConnectionsHaveTheirAddresses) {
  Ipv6Address app{}, server{};
  app.bytes[0] = 0xFD;
  app.bytes[15] = 2;
  server.bytes[0] = 0x20;
  server.bytes[1] = 0x01;
  server.bytes[15] = 7;
  Bytes syn = kpxtest::tcp6Packet({app, 40030, server, 443, 0x02, 1, 0, 20});
  Packet6 view(syn.data(), static_cast<unsigned>(syn.size()));
  ASSERT_EQ(view.validate(), Packet6Check::kValid);
  ASSERT_TRUE(rewriteTcp6(view));
  std::vector<Pulled> got = pull();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].version, 6);
  EXPECT_EQ(got[0].protocol, 6);
  EXPECT_EQ(got[0].app, Bytes(app.bytes, app.bytes + 16));
  EXPECT_EQ(got[0].dst, Bytes(server.bytes, server.bytes + 16));
  EXPECT_EQ(got[0].packetsFromApp, 1u);
  // The whole packet counts, with its IPv6 header.
  EXPECT_EQ(got[0].bytesFromApp, syn.size());
}

TEST_F(TcpFiguresTest, ConnectionsStartedWhileFiguresAreOffHaveNone) {
  setFlowFiguresEnabled(false);
  ASSERT_TRUE(fromApp(0x02, 0, 40040));
  setFlowFiguresEnabled(true);
  // Whether a connection has figures is settled at its start: this later segment passes with the
  // switch on again, yet opens no record.
  ASSERT_TRUE(fromApp(0x10, 0, 40040));
  ASSERT_TRUE(fromApp(0x02, 0, 40041));
  std::vector<Pulled> got = pull();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].appPort, 40041);
}

TEST_F(FlowFiguresTest, ATcpConnectionWithoutAFreeSlotIsCounted) {
  FlowIdentity id = udpIdentity(1);
  id.protocol = 6;
  for (uint32_t i = 0; i < TCP_FIGURE_SLOTS; ++i)
    ASSERT_GE(startFlowFigures(FigureArea::kTcp4, id, 1), 0);
  EXPECT_EQ(startFlowFigures(FigureArea::kTcp4, id, 1), -1);
  EXPECT_GE(startFlowFigures(FigureArea::kTcp6, id, 1), 0) << "each family has its slots";
  kpxtest::Counters counters;
  // The middle number tells the kinds of loss apart: 1 for a start that found no slot, 0 for ended
  // records that the ring lost.
  EXPECT_EQ(counters.mismatches({{ErrorStorage::ERR_FLOW_FIGURES_DROPPED, 1, 1}}), "");
  endFlowFigures(FigureArea::kTcp4, 17, FlowEnd::kClosed);
  // Slot 17 is the only free one in a full area, so the start must return it.
  EXPECT_EQ(startFlowFigures(FigureArea::kTcp4, id, 1), 17) << "an ended flow's slot is free";
}

// A full ring loses its oldest records, each counted by the pull that finds it gone.
TEST_F(FlowFiguresTest, AFullRingDropsTheOldestAndCountsThem) {
  constexpr uint32_t kExtra = 10;
  std::vector<uint32_t> serials;
  for (uint32_t i = 0; i < ENDED_RING_SIZE + kExtra; ++i) {
    // Only 64 slots are used in rotation, so it is the ring that overflows and not the area. The
    // port carries the flow's number.
    ASSERT_TRUE(
        startFlowFiguresAt(FigureArea::kRelay, i % 64, udpIdentity(static_cast<uint16_t>(i)), i));
    countFromApp(FigureArea::kRelay, i % 64, 100, i + 1);
    endFlowFigures(FigureArea::kRelay, i % 64, FlowEnd::kIdle);
  }
  std::vector<Pulled> got = pull();
  ASSERT_EQ(got.size(), ENDED_RING_SIZE);
  for (uint32_t k = 0; k < ENDED_RING_SIZE; ++k) {
    // The first ten flows are gone, so record 0 is flow 10: port 10, last packet at 11, since flow
    // i counts its packet at i + 1.
    EXPECT_EQ(got[k].appPort, static_cast<uint16_t>(k + kExtra)) << k;
    EXPECT_EQ(got[k].end, static_cast<uint8_t>(FlowEnd::kIdle));
    EXPECT_EQ(got[k].lastMs, int64_t{k + kExtra + 1});
  }
  kpxtest::Counters counters;
  EXPECT_EQ(counters.mismatches({{ErrorStorage::ERR_FLOW_FIGURES_DROPPED, 0, kExtra}}), "");
  EXPECT_TRUE(pull().empty());
}

TEST_F(FlowFiguresTest, ASecondEndOfOneFlowIsNothing) {
  ASSERT_TRUE(startFlowFiguresAt(FigureArea::kRelay, 5, udpIdentity(5), 1));
  endFlowFigures(FigureArea::kRelay, 5, FlowEnd::kEvicted);
  endFlowFigures(FigureArea::kRelay, 5, FlowEnd::kClosed);
  // Counting on an ended slot must change nothing, neither the waiting record nor a new one.
  countFromApp(FigureArea::kRelay, 5, 100, 2);
  std::vector<Pulled> got = pull();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].end, static_cast<uint8_t>(FlowEnd::kEvicted));
  EXPECT_EQ(got[0].packetsFromApp, 0u);
}

// Pulls while the owner starts, counts and ends flows as fast as it can: every record is
// of one flow, its counters at most a packet apart, every ended flow comes once, and none
// is lost but those counted. Under TSan, the pull's reads of a running loop's areas.
// Bounded: kFlows flows of kPackets each way.
TEST_F(FlowFiguresTest, PullsWhileTheOwnerRunsSeeConsistentRecords) {
  constexpr uint32_t kFlows = 200000;
  constexpr uint32_t kPackets = 20;
  // Few slots for many flows, so each slot is soon reused while a pull may be reading it.
  constexpr uint32_t kSlots = 128;
  std::atomic<bool> done{false};
  std::thread owner([&] {
    for (uint32_t i = 0; i < kFlows; ++i) {
      const uint32_t slot = i % kSlots;
      // The port tells the sizes of the flow's packets: port bytes each way.
      const uint16_t size = static_cast<uint16_t>(100 + i % 50);
      startFlowFiguresAt(FigureArea::kRelay, slot, udpIdentity(size), i);
      for (uint32_t p = 0; p < kPackets; ++p) {
        countFromApp(FigureArea::kRelay, slot, size, i);
        // Twice the size towards the app, so mixed-up directions show: port 100 must end with 2000
        // bytes from the app and 4000 to it.
        countToApp(FigureArea::kRelay, slot, 2u * size, i);
      }
      endFlowFigures(FigureArea::kRelay, slot, FlowEnd::kIdle);
      if (i % 1000 == 0) std::this_thread::yield();
    }
    done.store(true);
  });
  std::set<uint32_t> ended;
  uint64_t livePulled = 0;
  // A failed ASSERT leaves only this lambda, not the test, so the owner thread is still joined.
  auto check = [&](const std::vector<Pulled>& records) {
    for (const Pulled& r : records) {
      const uint64_t size = r.appPort;
      ASSERT_GE(size, 100u);
      ASSERT_LT(size, 150u);
      ASSERT_EQ(r.dst, v4(ip(192, 0, 2, 1)));
      // An ended record must be complete; only a live one may stop short of kPackets.
      if (r.end != 0) {
        ASSERT_TRUE(ended.insert(r.serial).second) << "ended twice: " << r.serial;
        ASSERT_EQ(r.packetsFromApp, kPackets);
        ASSERT_EQ(r.bytesFromApp, kPackets * size);
        ASSERT_EQ(r.bytesToApp, 2 * kPackets * size);
        continue;
      }
      // One instant between two packets: each answer follows its datagram.
      ++livePulled;
      ASSERT_LE(r.packetsFromApp, kPackets);
      ASSERT_EQ(r.bytesFromApp, r.packetsFromApp * size);
      ASSERT_EQ(r.bytesToApp, 2 * r.packetsToApp * size);
      ASSERT_TRUE(r.packetsToApp == r.packetsFromApp || r.packetsToApp + 1 == r.packetsFromApp)
          << r.packetsFromApp << " " << r.packetsToApp;
    }
  };
  while (!done.load()) check(pull());
  owner.join();
  // Fetches the flows that ended after the loop's last pull; the join before it ensures that no
  // more will come.
  check(pull());
  kpxtest::Counters counters;
  // Read after the last pull, which may itself count losses. Flows pulled and flows dropped must
  // add up to those started.
  EXPECT_EQ(ended.size() + counters.at(ErrorStorage::ERR_FLOW_FIGURES_DROPPED, 0), kFlows);
  // The number of live records depends on thread scheduling, so it is printed and not checked.
  std::printf("%zu ended records, %llu live ones\n", ended.size(),
              static_cast<unsigned long long>(livePulled));
}

}  // namespace
