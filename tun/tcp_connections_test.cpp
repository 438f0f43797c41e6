// The table of redirected TCP connections on its own, with the clock in the test's hand:
// which proxy-side port each connection gets, what the redirect table publishes for it, and
// when a port may be given again.
#include "tun/tcp_connections.h"

#include <gtest/gtest.h>
#include <jni.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "errors/error_storage.h"
#include "log/log.h"
#include "log/log_capture.h"
#include "tests/support/crafted_tuples.h"
#include "tun/tcp_cache.h"
#include "tun/tcp_tuple_hash.h"

extern "C" jlong JNICALL Java_com_kestrin_kpx_NativeTcpSocketCache_getCacheEntry(JNIEnv*, jobject,
                                                                                 jint);
extern "C" jint JNICALL Java_com_kestrin_kpx_NativeTcpSocketCache_getOriginalPort(JNIEnv*, jobject,
                                                                                  jint);

namespace {

constexpr uint32_t kApp = 0xAC15275B;  // 172.21.39.91
constexpr uint32_t kServer = 0xC6336407;
constexpr uint32_t T0 = 1000000;  // the test's clock starts here

constexpr uint8_t SYN = TCP_FLAG_SYN;
constexpr uint8_t SYN_ACK = TCP_FLAG_SYN | TCP_FLAG_ACK;
constexpr uint8_t ACK = TCP_FLAG_ACK;
constexpr uint8_t FIN_ACK = TCP_FLAG_FIN | TCP_FLAG_ACK;
constexpr uint8_t RST = TCP_FLAG_RST;

TcpFourTuple tuple(uint16_t appPort, uint32_t dstIP, uint16_t dstPort) {
  return {kApp, dstIP, appPort, dstPort};
}

jlong packed(uint32_t ip, uint16_t port) {
  return static_cast<jlong>((static_cast<uint64_t>(ip) << 32) | port);
}

bool inRemapRanges(uint16_t port) {
  return port >= TCP_REMAP_HIGH_FIRST ||
         (port >= TCP_REMAP_LOW_FIRST && port <= TCP_REMAP_LOW_LAST);
}

unsigned int pullCount(ErrorStorage::ErrorType type) {
  std::vector<unsigned int> cells(ErrorStorage::getNumOfCounters());
  ErrorStorage::getAndResetCounters(cells.data());
  unsigned int sum = 0;
  for (int d = 0; d < 256; ++d) sum += cells[type * 256 + d];
  return sum;
}

class TcpConnectionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetTcpConnections();
    pullCount(ErrorStorage::ERR_TCP_NO_PROXY_PORT);
  }

 public:
  // A whole handshake: the app's SYN, the proxy's SYN-ACK, the app's ACK.
  uint16_t connect(const TcpFourTuple& t, uint32_t now) {
    const uint16_t port = trackAppSegment(t, SYN, now);
    if (port == 0) return 0;
    trackProxySegment(port, SYN_ACK, now);
    EXPECT_EQ(trackAppSegment(t, ACK, now), port);
    return port;
  }

  // Both FINs and the last ACK.
  void closeOrderly(const TcpFourTuple& t, uint16_t port, uint32_t now) {
    EXPECT_EQ(trackAppSegment(t, FIN_ACK, now), port);
    trackProxySegment(port, FIN_ACK, now);
    EXPECT_EQ(trackAppSegment(t, ACK, now), port);
  }
};

// Two connections from one source port to two destinations reach the proxy from two ports;
// the first keeps its own, so the common case looks as it always has. Each is published
// with its destination and its original port, and each keeps its port for good.
TEST_F(TcpConnectionsTest, ConnectionsSharingASourcePortGetAPortEach) {
  const TcpFourTuple web = tuple(40000, kServer, 80);
  const TcpFourTuple alt = tuple(40000, kServer, 8080);
  const TcpFourTuple other = tuple(40000, kServer + 1, 80);
  const uint16_t p1 = connect(web, T0);
  const uint16_t p2 = connect(alt, T0);
  const uint16_t p3 = connect(other, T0);
  EXPECT_EQ(p1, 40000);
  EXPECT_TRUE(inRemapRanges(p2)) << p2;
  EXPECT_TRUE(inRemapRanges(p3)) << p3;
  EXPECT_EQ(std::set<uint16_t>({p1, p2, p3}).size(), 3u);
  EXPECT_EQ(tcpRemappedConnections(), 2u);
  const struct {
    uint16_t port;
    TcpFourTuple t;
  } expected[] = {{p1, web}, {p2, alt}, {p3, other}};
  for (const auto& e : expected) {
    EXPECT_EQ(Java_com_kestrin_kpx_NativeTcpSocketCache_getCacheEntry(nullptr, nullptr, e.port),
              packed(e.t.dstIP, e.t.dstPort));
    EXPECT_EQ(Java_com_kestrin_kpx_NativeTcpSocketCache_getOriginalPort(nullptr, nullptr, e.port),
              40000);
    for (uint8_t flags : {ACK, static_cast<uint8_t>(ACK | 0x08)})
      EXPECT_EQ(trackAppSegment(e.t, flags, T0 + 5), e.port);
    const TcpConnectionInfo info = tcpConnectionInfo(e.port);
    EXPECT_EQ(info.state, TcpConnectionState::kOpen);
    EXPECT_EQ(info.tuple.dstPort, e.t.dstPort);
  }
  // The same four-tuple from another address of the device is a connection of its own.
  TcpFourTuple elsewhere = web;
  elsewhere.appIP = 0x0A000002;
  EXPECT_NE(trackAppSegment(elsewhere, SYN, T0), p1);
  EXPECT_EQ(pullCount(ErrorStorage::ERR_TCP_NO_PROXY_PORT), 0u);
}

// Every way a connection ends, and how long its port stays with it afterwards. The port is
// asked for by a connection from the same source port to another destination: before the
// time it is given another port, from then on the port itself.
TEST_F(TcpConnectionsTest, APortIsGivenAgainOnlyWhenItsConnectionHasEndedForLongEnough) {
  const struct {
    const char* name;
    void (*end)(TcpConnectionsTest&, const TcpFourTuple&, uint16_t);
    uint32_t heldFor;  // seconds after T0 during which the port is not given again
  } cases[] = {
      {"reset by the app",
       [](TcpConnectionsTest&, const TcpFourTuple& t, uint16_t) { trackAppSegment(t, RST, T0); },
       TCP_PORT_QUARANTINE_S},
      {"reset by the proxy",
       [](TcpConnectionsTest&, const TcpFourTuple&, uint16_t p) { trackProxySegment(p, RST, T0); },
       TCP_PORT_QUARANTINE_S},
      {"both FINs",
       [](TcpConnectionsTest& f, const TcpFourTuple& t, uint16_t p) { f.closeOrderly(t, p, T0); },
       TCP_PORT_QUARANTINE_S},
      {"both FINs, the proxy first",
       [](TcpConnectionsTest&, const TcpFourTuple& t, uint16_t p) {
         trackProxySegment(p, FIN_ACK, T0);
         trackAppSegment(t, FIN_ACK, T0);
       },
       TCP_PORT_QUARANTINE_S},
      {"idle", [](TcpConnectionsTest&, const TcpFourTuple&, uint16_t) {}, TCP_IDLE_TIMEOUT_S},
      {"one FIN only, then idle",
       [](TcpConnectionsTest&, const TcpFourTuple& t, uint16_t) {
         trackAppSegment(t, FIN_ACK, T0);
       },
       TCP_IDLE_TIMEOUT_S},
  };
  uint16_t appPort = 42000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetTcpConnections();
    const TcpFourTuple first = tuple(appPort, kServer, 443);
    ASSERT_EQ(connect(first, T0), appPort);
    c.end(*this, first, appPort);
    // Asked one second before the end of the hold, then at its end.
    const uint16_t early = trackAppSegment(tuple(appPort, kServer, 1001), SYN, T0 + c.heldFor - 1);
    EXPECT_NE(early, appPort);
    EXPECT_TRUE(inRemapRanges(early)) << early;
    EXPECT_EQ(trackAppSegment(tuple(appPort, kServer, 1002), SYN, T0 + c.heldFor), appPort);
    EXPECT_EQ(Java_com_kestrin_kpx_NativeTcpSocketCache_getCacheEntry(nullptr, nullptr, appPort),
              packed(kServer, 1002));
    ++appPort;
  }
  // A SYN that the proxy never answers holds its port for the SYN timeout.
  resetTcpConnections();
  ASSERT_EQ(trackAppSegment(tuple(appPort, kServer, 443), SYN, T0), appPort);
  EXPECT_NE(trackAppSegment(tuple(appPort, kServer, 1001), SYN, T0 + TCP_SYN_TIMEOUT_S - 1),
            appPort);
  EXPECT_EQ(trackAppSegment(tuple(appPort, kServer, 1002), SYN, T0 + TCP_SYN_TIMEOUT_S), appPort);
}

// A push channel quiet for hours keeps its port against a clashing connection, and its
// next segments still reach the proxy from it.
TEST_F(TcpConnectionsTest, AQuietConnectionKeepsItsPort) {
  const TcpFourTuple push = tuple(43000, kServer, 5228);
  ASSERT_EQ(connect(push, T0), 43000);
  for (uint32_t quiet : {30u * 60, 3u * 3600, TCP_IDLE_TIMEOUT_S - 1}) {
    const uint32_t now = T0 + quiet;
    EXPECT_NE(trackAppSegment(tuple(43000, kServer, 443 + quiet % 100), SYN, now), 43000);
    EXPECT_EQ(trackAppSegment(push, ACK, now), 43000) << quiet;
    trackProxySegment(43000, ACK, now);
  }
  EXPECT_EQ(tcpConnectionInfo(43000).state, TcpConnectionState::kOpen);
}

// After both FINs the connection still carries its last segments, on the same port, in
// both directions; a new SYN on its four-tuple is a new connection, on another port, and
// the old port stays in quarantine.
TEST_F(TcpConnectionsTest, AClosedConnectionCarriesItsLastSegmentsAndANewSynStartsAnother) {
  const TcpFourTuple t = tuple(44000, kServer, 443);
  ASSERT_EQ(connect(t, T0), 44000);
  closeOrderly(t, 44000, T0);
  EXPECT_EQ(tcpConnectionInfo(44000).state, TcpConnectionState::kClosed);
  trackProxySegment(44000, FIN_ACK, T0 + 1);  // sent again: the last ACK was lost
  EXPECT_EQ(trackAppSegment(t, ACK, T0 + 1), 44000);
  EXPECT_EQ(Java_com_kestrin_kpx_NativeTcpSocketCache_getOriginalPort(nullptr, nullptr, 44000),
            44000);

  const uint16_t again = trackAppSegment(t, SYN, T0 + 30);
  EXPECT_NE(again, 44000);
  EXPECT_TRUE(inRemapRanges(again)) << again;
  EXPECT_EQ(tcpConnectionInfo(44000).state, TcpConnectionState::kRetired);
  EXPECT_EQ(tcpConnectionInfo(again).state, TcpConnectionState::kSynSent);
  EXPECT_EQ(trackAppSegment(t, ACK, T0 + 31), again);
  EXPECT_EQ(Java_com_kestrin_kpx_NativeTcpSocketCache_getOriginalPort(nullptr, nullptr, again),
            44000);
  // The retired port is not given to anyone before its quarantine ends.
  EXPECT_NE(trackAppSegment(tuple(44000, kServer, 8443), SYN, T0 + TCP_PORT_QUARANTINE_S - 1),
            44000);
}

// Remapped connections that come and go for hours of simulated time: their ports come back
// to use, the hash of remapped connections does not grow past what is live or in
// quarantine, and no connection is ever refused a port.
TEST_F(TcpConnectionsTest, RemappedPortsComeBackToUseUnderChurn) {
  // 200 app ports, each with one long-lived connection and a stream of short ones to other
  // destinations beside it: every short one is remapped.
  constexpr int kPorts = 200;
  constexpr int kRounds = 400;
  for (int i = 0; i < kPorts; ++i)
    ASSERT_EQ(connect(tuple(static_cast<uint16_t>(45000 + i), kServer, 443), T0), 45000 + i);
  uint32_t now = T0;
  uint32_t mostRemapped = 0;
  std::set<uint16_t> used;
  for (int round = 0; round < kRounds; ++round) {
    now += 3;  // 400 rounds of 200 connections over 20 minutes
    for (int i = 0; i < kPorts; ++i) {
      const TcpFourTuple t = tuple(static_cast<uint16_t>(45000 + i), kServer + 1 + round % 50,
                                   static_cast<uint16_t>(1000 + round));
      const uint16_t port = connect(t, now);
      ASSERT_NE(port, 0) << "round " << round;
      ASSERT_NE(port, 45000 + i);
      used.insert(port);
      if (i % 2 == 0)
        closeOrderly(t, port, now);
      else
        trackAppSegment(t, RST, now);
    }
    mostRemapped = std::max(mostRemapped, tcpRemappedConnections());
  }
  // In quarantine at any time: the connections of the last 120 s, 40 rounds of 200.
  const uint32_t quarantined = (TCP_PORT_QUARANTINE_S / 3 + 1) * kPorts;
  EXPECT_LE(mostRemapped, 2 * quarantined) << "ended ones are swept";
  EXPECT_GT(used.size(), static_cast<size_t>(quarantined));
  EXPECT_LT(used.size(), static_cast<size_t>(kRounds * kPorts)) << "ports come back to use";
  EXPECT_EQ(pullCount(ErrorStorage::ERR_TCP_NO_PROXY_PORT), 0u);
  // Once everything has ended, every remapped slot goes back within a bounded number of
  // new connections.
  now += TCP_PORT_QUARANTINE_S;
  for (int i = 0; i < 8000 && tcpRemappedConnections() > 0; ++i)
    trackAppSegment(tuple(static_cast<uint16_t>(50000 + i % 8000), kServer, 443), SYN, now);
  EXPECT_EQ(tcpRemappedConnections(), 0u);
}

// When the remapped connections reach the hash's capacity, live ones all, a further one is
// refused: logged, counted, nothing stored; the app's own free ports still work.
TEST_F(TcpConnectionsTest, ANewConnectionWithoutAFreePortIsRefusedAndCounted) {
  uint32_t made = 0;
  for (uint32_t i = 0; made < TCP_REMAPPED_MAX; ++i) {
    const TcpFourTuple t = tuple(static_cast<uint16_t>(33000 + i % 20000), kServer + i / 20000, 80);
    ASSERT_NE(trackAppSegment(t, SYN, T0), 0);
    made = tcpRemappedConnections();
  }
  const TcpFourTuple refused = tuple(33000, kServer + 99, 80);
  kpxlog::Capture capture;
  EXPECT_EQ(trackAppSegment(refused, SYN, T0 + 1), 0);
  EXPECT_EQ(pullCount(ErrorStorage::ERR_TCP_NO_PROXY_PORT), 1u);
  const std::vector<kpxlog::Line> lines = capture.lines("[NDK] TunPacketHandler");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text,
            "No proxy-side port free for the connection from port 33000 to 198.51.100.106:80");
  EXPECT_EQ(tcpRemappedConnections(), TCP_REMAPPED_MAX);
  // An app port that nobody holds is still its connection's own.
  EXPECT_EQ(trackAppSegment(tuple(60500, kServer, 80), SYN, T0 + 1), 60500);
}

// The work of one call of the table: the slots, bitmap words and rows that it looked at.
template <class F>
uint64_t workOf(F&& call) {
  const uint64_t before = tcpConnectionsWork();
  call();
  return tcpConnectionsWork() - before;
}

// A new connection of another app costs a few slots of the hash, whatever it holds.
constexpr uint64_t kSynWork = 200;

// An app holds one source port and sends SYNs from it to destinations picked so that a
// fixed-constant hash would put them all in one cluster, as many as the hash may hold. The
// hash is keyed with the process's secret, so they spread: another app's SYN still looks at
// a few slots, and once they have all ended, no single SYN pays for more than the table's
// bound on the work of one segment.
TEST_F(TcpConnectionsTest, FourTuplesCraftedAgainstAFixedHashDoNotStallTheTable) {
  ASSERT_EQ(connect(tuple(40000, kServer, 443), T0), 40000);
  const std::vector<TcpFourTuple> crafted = kpxtest::craftedTuples(kApp, 40000, TCP_REMAPPED_MAX);
  uint64_t worstFill = 0;
  for (const TcpFourTuple& t : crafted) {
    uint16_t port = 0;
    worstFill = std::max(worstFill, workOf([&] { port = trackAppSegment(t, SYN, T0); }));
    ASSERT_NE(port, 0);
  }
  EXPECT_LE(worstFill, TCP_MOST_WORK_PER_SEGMENT);
  EXPECT_EQ(tcpRemappedConnections(), TCP_REMAPPED_MAX);
  EXPECT_EQ(pullCount(ErrorStorage::ERR_TCP_NO_PROXY_PORT), 0u);

  uint64_t worstVictim = 0;
  for (uint16_t p = 33000; p < 34000; ++p)
    worstVictim = std::max(worstVictim, workOf([&] {
                             EXPECT_EQ(trackAppSegment(tuple(p, kServer + 7, 80), SYN, T0 + 1), p);
                           }));
  EXPECT_LE(worstVictim, kSynWork);

  // All of them have ended: each SYN that needs a remapped port takes some back.
  const uint32_t later = T0 + TCP_SYN_TIMEOUT_S + 1;
  uint64_t worstAfter = 0;
  for (int i = 0; i < 200; ++i) {
    uint16_t port = 0;
    worstAfter = std::max(worstAfter, workOf([&] {
                            port = trackAppSegment(tuple(40000, kServer + 8, 1000 + i), SYN, later);
                          }));
    EXPECT_TRUE(inRemapRanges(port)) << port;
  }
  EXPECT_LE(worstAfter, TCP_MOST_WORK_PER_SEGMENT);
  EXPECT_LT(tcpRemappedConnections(), TCP_REMAPPED_MAX);
}

// Even an app that knew the secret could fill no more than one window of the hash: look-ups
// and inserts stop after TCP_HASH_PROBES slots, so connections whose homes lie in the first
// 8 slots fill no more than the first TCP_HASH_PROBES + 8, the others are refused (counted),
// and every call stays within the bound. Under another key, these homes lie elsewhere.
TEST_F(TcpConnectionsTest, TheHashLooksAtABoundedWindowEvenWithAKnownSecret) {
  const TcpHashKey key{0x0706050403020100ull, 0x0F0E0D0C0B0A0908ull};
  setTcpConnectionsHashKey(key);
  ASSERT_EQ(connect(tuple(40000, kServer, 443), T0), 40000);
  std::vector<TcpFourTuple> window;
  for (uint32_t dst = 0x0B000000; window.size() < 2 * TCP_HASH_PROBES; ++dst) {
    const TcpFourTuple t = tuple(40000, dst, 443);
    if (tcpHashHome(t) < 8) window.push_back(t);
  }
  uint64_t worst = 0;
  std::vector<uint16_t> ports;
  for (const TcpFourTuple& t : window) {
    uint16_t port = 0;
    worst = std::max(worst, workOf([&] { port = trackAppSegment(t, SYN, T0); }));
    ports.push_back(port);
  }
  const size_t placed = static_cast<size_t>(
      std::count_if(ports.begin(), ports.end(), [](uint16_t p) { return p != 0; }));
  EXPECT_GE(placed, TCP_HASH_PROBES);
  EXPECT_LE(placed, TCP_HASH_PROBES + 8);
  EXPECT_EQ(pullCount(ErrorStorage::ERR_TCP_NO_PROXY_PORT), window.size() - placed);
  for (size_t i = 0; i < window.size(); ++i) {
    if (ports[i] == 0) continue;
    worst =
        std::max(worst, workOf([&] { EXPECT_EQ(trackAppSegment(window[i], ACK, T0), ports[i]); }));
    worst = std::max(worst, workOf([&] { trackAppSegment(window[i], RST, T0); }));
  }
  EXPECT_LE(worst, TCP_MOST_WORK_PER_SEGMENT);

  // Another key puts these tuples elsewhere.
  setTcpConnectionsHashKey(TcpHashKey{key.k0 ^ 1, key.k1});
  const size_t stillInWindow = static_cast<size_t>(std::count_if(
      window.begin(), window.end(), [](const TcpFourTuple& t) { return tcpHashHome(t) < 8; }));
  EXPECT_LT(stillInWindow, 4u);
  resetTcpConnectionsHashKey();
}

// The hash is SipHash: the reference vector (key 00..0f, message 00..0e), and the variant
// with one round per word that the table uses differs from it.
TEST(TcpTupleHash, IsSipHash) {
  const TcpHashKey key{0x0706050403020100ull, 0x0F0E0D0C0B0A0908ull};
  unsigned char message[15];
  for (unsigned i = 0; i < sizeof message; ++i) message[i] = static_cast<unsigned char>(i);
  EXPECT_EQ(sipHash24(key, message, sizeof message), 0xA129CA6149BE45E5ull);
  EXPECT_NE(sipHash13(key, message, sizeof message), sipHash24(key, message, sizeof message));
  EXPECT_EQ(sipHash24(key, nullptr, 0), 0x726FDB47DD0E0E31ull);
}

// A reset from a four-tuple that the table does not know has no connection to end: no row,
// no port, nothing sent on; the port stays free for the app's next connection.
TEST_F(TcpConnectionsTest, AResetOfNoKnownConnectionOpensNoRow) {
  for (uint8_t flags : {RST, static_cast<uint8_t>(RST | ACK)}) {
    SCOPED_TRACE(static_cast<int>(flags));
    resetTcpConnections();
    EXPECT_EQ(trackAppSegment(tuple(41000, kServer, 443), flags, T0), 0);
    EXPECT_EQ(tcpConnectionInfo(41000).state, TcpConnectionState::kFree);
    EXPECT_EQ(trackAppSegment(tuple(41000, kServer, 8443), SYN, T0 + 1), 41000);
    // Beside a live connection on its port: no remapped one either.
    EXPECT_EQ(trackAppSegment(tuple(41000, kServer + 1, 443), flags, T0 + 2), 0);
    EXPECT_EQ(tcpRemappedConnections(), 0u);
    EXPECT_EQ(pullCount(ErrorStorage::ERR_TCP_NO_PROXY_PORT), 0u);
  }
}

// A connection that the table first sees by another segment than a SYN (it existed before
// the tunnel, or its row was taken back) waits for the proxy's answer as a SYN would: its
// port is given again after TCP_SYN_TIMEOUT_S unless the proxy answers; once it has, it is
// open and lives TCP_IDLE_TIMEOUT_S.
TEST_F(TcpConnectionsTest, AConnectionFirstSeenWithoutASynKeepsTheSynLifetimeUntilTheProxyAnswers) {
  for (uint8_t flags : {ACK, static_cast<uint8_t>(ACK | 0x08), FIN_ACK}) {
    SCOPED_TRACE(static_cast<int>(flags));
    resetTcpConnections();
    EXPECT_EQ(trackAppSegment(tuple(41000, kServer, 443), flags, T0), 41000);
    EXPECT_EQ(tcpConnectionInfo(41000).state, TcpConnectionState::kSynSent);
    EXPECT_EQ(trackAppSegment(tuple(41000, kServer, 1001), SYN, T0 + TCP_SYN_TIMEOUT_S), 41000);

    EXPECT_EQ(trackAppSegment(tuple(41001, kServer, 443), flags, T0), 41001);
    trackProxySegment(41001, ACK, T0 + 1);
    EXPECT_EQ(tcpConnectionInfo(41001).state, TcpConnectionState::kOpen);
    EXPECT_NE(trackAppSegment(tuple(41001, kServer, 1001), SYN, T0 + TCP_SYN_TIMEOUT_S + 1), 41001);
  }
}

// A new connection that needs a remapped port gets one while any is free, however many
// ports in a row are held, and is refused only when none is.
TEST_F(TcpConnectionsTest, ARemappedConnectionIsRefusedOnlyWhenNoPortIsFree) {
  const struct {
    const char* name;
    uint16_t freeLeft;  // the one remap port left free, 0 for none
  } cases[] = {{"the first 300 held", 61300}, {"all held but one", 20000}, {"all held", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetTcpConnections();
    const uint32_t held = c.freeLeft == 61300 ? 300 : 65536;
    uint32_t n = 0;
    for (uint32_t p = TCP_REMAP_HIGH_FIRST; p < 65536 + TCP_REMAP_LOW_LAST + 1 && n < held; ++p) {
      const uint16_t port = static_cast<uint16_t>(p < 65536 ? p : p - 65536);
      if (!inRemapRanges(port) || port == c.freeLeft) continue;
      ASSERT_EQ(connect(tuple(port, kServer, 443), T0), port);
      ++n;
    }
    ASSERT_EQ(connect(tuple(40000, kServer, 443), T0), 40000);
    uint16_t port = 1;
    const uint64_t work =
        workOf([&] { port = trackAppSegment(tuple(40000, kServer, 80), SYN, T0); });
    EXPECT_LE(work, TCP_MOST_WORK_PER_SEGMENT);
    if (c.freeLeft == 61300) {
      EXPECT_TRUE(inRemapRanges(port) && port >= 61300) << port;
    } else {
      EXPECT_EQ(port, c.freeLeft);
    }
    EXPECT_EQ(pullCount(ErrorStorage::ERR_TCP_NO_PROXY_PORT), c.freeLeft == 0 ? 1u : 0u);
  }
}

}  // namespace
