// The TCP side of the TUN loop's per-packet step, packet by packet: which segments are
// rewritten and which are refused, and how connections that share a source port are kept
// apart. The TUN device is a SOCK_SEQPACKET socket pair (one packet per read and write);
// the step runs on the test's thread, so every outcome is there when the call returns.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <jni.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/net_constants.h"
#include "errors/error_storage.h"
#include "log/log.h"
#include "log/log_capture.h"
#include "log/rate_limit.h"
#include "tests/support/counters.h"
#include "tests/support/log_lines.h"
#include "tests/support/packets.h"
#include "tun/tcp_cache.h"
#include "tun/tcp_connections.h"
#include "tun/tun_packet.h"

namespace {

using namespace kpxtest;

constexpr const char* TUN = "[NDK] TunPacketHandler";
constexpr const char* PACKET = "[NDK] Packet";
constexpr const char* CACHE = "[NDK] TcpSocketCache";

constexpr uint8_t SYN = 0x02;
constexpr uint8_t ACK = 0x10;
constexpr uint8_t PSH_ACK = 0x18;

constexpr Endpoint kProxy{TUN_LOCAL_ADDRESS, TCP_PROXY_PORT};

class TcpStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Counters();
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, tun), 0);
  }
  void TearDown() override {
    for (int fd : tun) close(fd);
  }

  // Runs the per-packet step over a copy of the packet; what it wrote into the TUN device,
  // or nothing.
  Bytes step(const Bytes& packet) {
    Bytes buffer(packet);
    buffer.resize(PACKET_BUFFER_SIZE);
    handleTunPacket(tun[0], buffer.data(), static_cast<int>(packet.size()));
    Bytes out(PACKET_BUFFER_SIZE + 1);
    const ssize_t n = recv(tun[1], out.data(), out.size(), MSG_DONTWAIT);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }

  // The application's segment from app to server, as the proxy gets it; checks the
  // rewrite and answers the proxy-side source port.
  uint16_t toProxy(Endpoint app, Endpoint server, uint8_t flags = SYN, size_t payload = 0) {
    const Bytes in = tcpPacket(app, server, flags, payload);
    const Bytes out = step(in);
    EXPECT_EQ(out.size(), in.size());
    if (out.size() != in.size()) return 0;
    EXPECT_TRUE(ipChecksumOk(out));
    EXPECT_TRUE(transportChecksumOk(out));
    EXPECT_EQ(get32(out, 12), REDIRECT_ADDRESS);
    EXPECT_EQ(get32(out, 16), TUN_LOCAL_ADDRESS);
    EXPECT_EQ(get16(out, 22), TCP_PROXY_PORT);
    return get16(out, 20);
  }

  // The proxy's segment to proxyPort, as the application gets it.
  Bytes fromProxy(uint16_t proxyPort, uint8_t flags = ACK, size_t payload = 0) {
    return step(tcpPacket(kProxy, {REDIRECT_ADDRESS, proxyPort}, flags, payload));
  }

  int tun[2] = {-1, -1};  // the step's end, the test's end
};

// ---- what is refused ------------------------------------------------------------------

// An IPv6 packet whose first 20 bytes also pass as an IPv4 header with a right checksum:
// the version nibble alone tells it apart.
Bytes ipv6LookingLikeIpv4(Endpoint app, Endpoint server) {
  Bytes p = tcpPacket(app, server);
  p[0] = 0x65;
  fixIpHeaderChecksum(p);
  return p;
}

// The TCP checksum of a rewritten segment is updated from the one the segment carried. It
// must be the very bytes that a full pass over the rewritten segment gives, at every length
// up to the largest packet, in both directions, also when the segment came with its zero
// checksum written as 0xFFFF (which verifies as well).
TEST_F(TcpStepTest, ARewrittenChecksumIsTheFullPassAtEveryLength) {
  std::mt19937 rng(1624);
  const size_t payloads[] = {0, 1, 2, 3, 1460, 1461, 8960, 16384, 65495};
  uint16_t port = 41000;
  for (size_t payload : payloads) {
    for (bool negativeZero : {false, true}) {
      if (negativeZero && payload < 2) continue;
      SCOPED_TRACE(std::to_string(payload) + (negativeZero ? " bytes, checksum 0xFFFF" : " bytes"));
      Bytes in = tcpPacket({TUN_LOCAL_ADDRESS, port}, {ip(198, 51, 100, 7), 443}, SYN, payload);
      for (size_t i = 40; i < in.size(); ++i) in[i] = static_cast<uint8_t>(rng());
      put16(in, 36, 0);
      const uint16_t sum = static_cast<uint16_t>(~fold(transportSum(in)));
      if (negativeZero) {
        // Adding the checksum into a word of the data makes the correct checksum 0.
        uint32_t w = get16(in, 40) + uint32_t{sum};
        put16(in, 40, static_cast<uint16_t>((w & 0xFFFF) + (w >> 16)));
        ASSERT_EQ(fold(transportSum(in)), 0xFFFF);
        put16(in, 36, 0xFFFF);
      } else {
        put16(in, 36, sum);
      }
      ASSERT_TRUE(transportChecksumOk(in));
      Bytes toProxy = step(in);
      ASSERT_EQ(toProxy.size(), in.size());
      Bytes full = toProxy;
      put16(full, 36, 0);
      put16(full, 36, static_cast<uint16_t>(~fold(transportSum(full))));
      EXPECT_EQ(get16(toProxy, 36), get16(full, 36));
      EXPECT_TRUE(ipChecksumOk(toProxy));

      // The proxy's answer with the same data, back to the application.
      Bytes answer = tcpPacket(kProxy, {REDIRECT_ADDRESS, get16(toProxy, 20)}, ACK, payload);
      std::copy(in.begin() + 40, in.end(), answer.begin() + 40);
      put16(answer, 36, 0);
      put16(answer, 36, static_cast<uint16_t>(~fold(transportSum(answer))));
      Bytes toApp = step(answer);
      ASSERT_EQ(toApp.size(), answer.size());
      full = toApp;
      put16(full, 36, 0);
      put16(full, 36, static_cast<uint16_t>(~fold(transportSum(full))));
      EXPECT_EQ(get16(toApp, 36), get16(full, 36));
      ++port;
    }
  }
  EXPECT_EQ(Counters().mismatches({}), "");
}

TEST_F(TcpStepTest, PacketsOfAnotherVersionAreRefusedAndTouchNoEntry) {
  const Endpoint app{TUN_LOCAL_ADDRESS, 40700};
  const Endpoint server{0xC6336407, 443};
  const Endpoint other{0xC6336408, 8443};
  ASSERT_EQ(toProxy(app, server), app.port);
  for (unsigned int version : {0u, 5u, 7u, 15u}) {
    Bytes p = ipv6LookingLikeIpv4(app, other);
    p[0] = static_cast<uint8_t>(version << 4 | 5);
    fixIpHeaderChecksum(p);
    ASSERT_TRUE(ipChecksumOk(p) && transportChecksumOk(p));
    kpxlog::Capture capture;
    EXPECT_TRUE(step(p).empty()) << version;
    EXPECT_EQ(capture.lines(PACKET),
              (std::vector<kpxlog::Line>{
                  {ANDROID_LOG_ERROR, PACKET,
                   "Not an IPv4 packet: version " + std::to_string(version) + "!"}}));
  }
  // Version 6 is taken as IPv6, whose header these bytes do not make: refused as malformed,
  // and counted apart from the IPv4 packets.
  Bytes v6 = ipv6LookingLikeIpv4(app, other);
  {
    kpxlog::Capture capture;
    EXPECT_TRUE(step(v6).empty());
    EXPECT_EQ(capture.lines(PACKET).size(), 1u);
  }
  EXPECT_EQ(Counters().mismatches({{ErrorStorage::ERR_INVALID_PACKET, 0, 4},
                                   {ErrorStorage::ERR_INVALID_PACKET, 6, 1}}),
            "");
  const TcpCacheEntry entry = loadCacheEntry(app.port);
  EXPECT_EQ(entry.dstIP, server.ip) << "the live connection's entry is untouched";
  EXPECT_EQ(entry.dstPort, server.port);
}

// Any app can send segments to the redirect address; only the proxy's are answers. The
// rest never reach the connection they name, whatever port they come from.
TEST_F(TcpStepTest, SegmentsToTheRedirectAddressFromAnyoneButTheProxyAreDropped) {
  const Endpoint app{TUN_LOCAL_ADDRESS, 40710};
  const Endpoint server{0xC6336407, 443};
  const uint16_t port = toProxy(app, server);
  ASSERT_EQ(port, app.port);
  const Endpoint forgers[] = {
      {TUN_LOCAL_ADDRESS, 40711},          // another app's socket
      {TUN_LOCAL_ADDRESS, 1338},           // the relay's port
      {TUN_LOCAL_ADDRESS, 0},              // no port
      {0xC6336407, 443},                   // the server's own address and port
      {REDIRECT_ADDRESS, TCP_PROXY_PORT},  // the proxy's port on the redirect address
      {0x7F000001, TCP_PROXY_PORT},        // the proxy's port on loopback
  };
  for (const Endpoint& forger : forgers) {
    kpxlog::Capture capture;
    EXPECT_TRUE(step(tcpPacket(forger, {REDIRECT_ADDRESS, port}, PSH_ACK, 20)).empty());
    const std::vector<kpxlog::Line> lines = capture.lines(TUN);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].prio, ANDROID_LOG_ERROR);
    EXPECT_NE(lines[0].text.find("not the proxy"), std::string::npos) << lines[0].text;
  }
  EXPECT_EQ(Counters().mismatches({{ErrorStorage::ERR_TCP_FOREIGN_ANSWER, 0, 6}}), "");
  // The proxy's own answer still comes back from the server.
  const Bytes answer = fromProxy(port, PSH_ACK, 20);
  ASSERT_EQ(answer.size(), 60u);
  EXPECT_EQ(get32(answer, 12), server.ip);
  EXPECT_EQ(get16(answer, 20), server.port);
  EXPECT_EQ(get32(answer, 16), TUN_LOCAL_ADDRESS);
  EXPECT_EQ(get16(answer, 22), app.port);
  EXPECT_EQ(Counters().mismatches({}), "");
}

// Every answer of the proxy goes to the address that the application's connection came
// from: the device may hold more addresses than the interface's own, and a connection from
// any of them completes. Two connections from one port of two addresses to one server are
// two connections, each answered at its own address.
TEST_F(TcpStepTest, AnswersGoToTheAddressTheApplicationUsed) {
  const Endpoint server{0xC6336407, 443};
  const uint32_t addresses[] = {TUN_LOCAL_ADDRESS, ip(10, 0, 0, 2), ip(172, 21, 39, 92),
                                ip(192, 168, 1, 20)};
  for (uint16_t sharedPort : {uint16_t{0}, uint16_t{41150}}) {
    uint16_t port = 41100;
    for (uint32_t address : addresses) {
      const Endpoint app{address, sharedPort != 0 ? sharedPort : port++};
      SCOPED_TRACE(std::to_string(address) + ":" + std::to_string(app.port));
      const uint16_t proxyPort = toProxy(app, server);
      ASSERT_NE(proxyPort, 0);
      TcpSpec answer{kProxy, {REDIRECT_ADDRESS, proxyPort}, SYN | ACK, 7, 8, 12, {}, {}};
      TcpSpec seen = answer;
      seen.src = server;
      seen.dst = app;
      EXPECT_EQ(step(tcpPacket(answer)), tcpPacket(seen));
    }
  }
  // An entry that other native code stored names no application address: its answers go to
  // the interface's.
  setCacheEntry(41190, server.ip, server.port);
  const Bytes answer = fromProxy(41190);
  ASSERT_EQ(answer.size(), 40u);
  EXPECT_EQ(get32(answer, 16), TUN_LOCAL_ADDRESS);
  EXPECT_EQ(get16(answer, 22), 41190);
  EXPECT_EQ(Counters().mismatches({}), "");
}

// Answers of the proxy to ports without an entry, as many as a flood brings: each is dropped
// and counted, and the lines they cause (the table's, the loop's) are the rate limiter's.
TEST_F(TcpStepTest, AFloodOfAnswersToUnknownPortsIsCountedExactlyAndLoggedWithinTheLimit) {
  LogRateLimiter::resetAll();
  kpxlog::Capture capture;
  const RateLimitedLines limit;
  constexpr unsigned int kAnswers = 2000;
  for (unsigned int i = 0; i < kAnswers; ++i)
    ASSERT_TRUE(fromProxy(static_cast<uint16_t>(20000 + i)).empty()) << i;
  EXPECT_EQ(Counters().mismatches({{ErrorStorage::ERR_TCP_UNKNOWN_FLOW, 0, kAnswers}}), "");
  const std::vector<kpxlog::Line> table = capture.lines(CACHE);
  ASSERT_FALSE(table.empty());
  EXPECT_EQ(table[0].text,
            "UNKNOWN TcpCacheEntry queried in getCacheEntry for localPortKey=20000!!!");
  EXPECT_LE(table.size(), limit.most());
  const std::vector<kpxlog::Line> loop = capture.lines(TUN);
  ASSERT_FALSE(loop.empty());
  EXPECT_EQ(loop[0].text, "    UNDETERMINED PACKET CASE in handleTCP!!!");
  EXPECT_LE(loop.size(), limit.most());
}

// ---- connections that share a source port ---------------------------------------------

// Two sockets bound to one local port, connected at once to two ports of one server: each
// connection reaches the proxy from a port of its own, and each answer of the proxy comes
// back to the shared port from the right server port, byte for byte what that server would
// have sent.
TEST_F(TcpStepTest, TwoConnectionsFromOneSourcePortReachTheProxyApartAndGetTheirOwnAnswers) {
  const Endpoint app{TUN_LOCAL_ADDRESS, 40800};
  const Endpoint servers[] = {{0xC6336407, 80}, {0xC6336407, 8080}};
  uint16_t ports[2];
  for (int i = 0; i < 2; ++i) ports[i] = toProxy(app, servers[i], SYN);
  EXPECT_EQ(ports[0], app.port) << "the first keeps its port";
  EXPECT_NE(ports[1], app.port);
  EXPECT_NE(ports[1], 0);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const jlong packed = (static_cast<jlong>(servers[i].ip) << 32) | servers[i].port;
    const TcpCacheEntry entry = loadCacheEntry(ports[i]);
    EXPECT_EQ((static_cast<jlong>(entry.dstIP) << 32) | entry.dstPort, packed);
    EXPECT_EQ(loadOriginalPort(ports[i]), app.port);
  }
  // Both directions, interleaved, with data: every packet exactly as its peer would send it.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(std::to_string(round) + "/" + std::to_string(i));
      const size_t size = 10 + 100 * i + round;
      const uint8_t flags = round == 0 ? static_cast<uint8_t>(SYN | ACK) : PSH_ACK;
      TcpSpec answer{kProxy, {REDIRECT_ADDRESS, ports[i]}, flags, 0x1000u + i, 0x2000u, size, {},
                     {}};
      TcpSpec seen = answer;
      seen.src = servers[i];
      seen.dst = app;
      EXPECT_EQ(step(tcpPacket(answer)), tcpPacket(seen));
      TcpSpec sent{app, servers[i], PSH_ACK, 0x3000u + i, 0x4000u, size + 1, {}, {}};
      TcpSpec atProxy = sent;
      atProxy.src = {REDIRECT_ADDRESS, ports[i]};
      atProxy.dst = kProxy;
      EXPECT_EQ(step(tcpPacket(sent)), tcpPacket(atProxy));
    }
  }
  EXPECT_EQ(Counters().mismatches({}), "");
}

// A connection that closed leaves its port to its last segments (the last ACK), and to
// nobody else until its quarantine ends: the proxy's kernel may still hold the old
// four-tuple in TIME_WAIT, so a new connection from that port is remapped.
TEST_F(TcpStepTest, APortReusedRightAfterACloseIsRemappedToAvoidTheProxysTimeWait) {
  const Endpoint app{TUN_LOCAL_ADDRESS, 40900};
  const Endpoint server{0xC6336407, 443};
  ASSERT_EQ(toProxy(app, server, SYN), app.port);
  ASSERT_FALSE(fromProxy(app.port, SYN | ACK).empty());
  ASSERT_EQ(toProxy(app, server, 0x11), app.port);  // FIN
  ASSERT_FALSE(fromProxy(app.port, 0x11).empty());
  ASSERT_EQ(toProxy(app, server, ACK), app.port) << "the last ACK goes the same way";
  const uint16_t next = toProxy(app, {server.ip, 8443}, SYN);
  EXPECT_NE(next, app.port);
  EXPECT_EQ(loadOriginalPort(next), app.port);
  EXPECT_EQ(Counters().mismatches({}), "");
}

// A reset of a four-tuple that the table does not know (the app's kernel answering a late
// segment, a connection from before the tunnel) reaches nobody and holds no port: the
// app's next connection from that port keeps it.
TEST_F(TcpStepTest, AResetOfNoKnownConnectionIsDroppedAndHoldsNoPort) {
  const Endpoint app{TUN_LOCAL_ADDRESS, 40950};
  const Endpoint server{0xC6336407, 443};
  for (uint8_t rst : {uint8_t{0x04}, uint8_t{0x14}})
    EXPECT_TRUE(step(tcpPacket(app, server, rst)).empty()) << int(rst);
  EXPECT_EQ(toProxy(app, {server.ip, 8443}, SYN), app.port);
  EXPECT_EQ(Counters().mismatches({}), "");
}

}  // namespace
