// The TCP side of the TUN loop's per-packet step, packet by packet, for IPv4 and IPv6 alike
// (the table FAMILIES): which segments are rewritten and which are refused, and how
// connections that share a source port are kept apart. The TUN device is a SOCK_SEQPACKET
// socket pair (one packet per read and write); the step runs on the test's thread, so every
// outcome is there when the call returns. Packets are built here, their sums computed apart
// from the library (tests/support/packets.h, packets6.h).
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
#include "common/net_constants6.h"
#include "errors/error_storage.h"
#include "log/log.h"
#include "log/log_capture.h"
#include "log/rate_limit.h"
#include "packet/packet.h"
#include "packet/packet6.h"
#include "tests/support/counters.h"
#include "tests/support/log_lines.h"
#include "tests/support/packets.h"
#include "tests/support/packets6.h"
#include "tun/tcp_cache.h"
#include "tun/tcp_cache6.h"
#include "tun/tcp_connections.h"
#include "tun/tcp_connections6.h"
#include "tun/tcp_redirect.h"
#include "tun/tun_packet.h"

namespace {

using namespace kpxtest;

constexpr const char* TUN = "[NDK] TunPacketHandler";
constexpr const char* PACKET = "[NDK] Packet";
constexpr const char* CACHE = "[NDK] TcpSocketCache";

constexpr uint8_t FIN = 0x01;
constexpr uint8_t SYN = 0x02;
constexpr uint8_t RST = 0x04;
constexpr uint8_t ACK = 0x10;
constexpr uint8_t PSH_ACK = 0x18;

// An address of either family: 4 or 16 bytes in network order.
using Address = Bytes;

Address v4(uint32_t a) {
  Bytes b(4);
  put32(b, 0, a);
  return b;
}
Address v6(const Ipv6Address& a) {
  return Bytes(a.bytes, a.bytes + 16);
}
Ipv6Address ipv6Of(const Address& a) {
  Ipv6Address out;
  std::memcpy(out.bytes, a.data(), 16);
  return out;
}

struct Ep {
  Address ip;
  uint16_t port;
};

struct Family {
  const char* name;
  unsigned int version;
  int detail;           // of every count
  size_t tcpAt;         // the TCP header
  size_t srcAt, dstAt;  // the addresses
  Address local;        // the interface's, where the proxy listens
  Address redirect;     // where redirected connections come from
  Address loopback;     // the proxy's port there is not the proxy
  Address server, server2;
  std::vector<Address> deviceAddresses;  // the interface's first
  std::string unknownLine;               // the loop's line for an answer to port 20000
  bool tableLogsUnknown;                 // the redirect table's line too
  size_t largestPayload;                 // the largest TCP payload of a packet

  size_t addressSize() const { return local.size(); }
  size_t sumAt() const { return tcpAt + 16; }

  Bytes tcp(const Ep& src, const Ep& dst, uint8_t flags, size_t payload = 0,
            uint32_t seq = 0x5EED0001, uint32_t ack = 0) const {
    if (version == 6)
      return tcp6Packet(
          {ipv6Of(src.ip), src.port, ipv6Of(dst.ip), dst.port, flags, seq, ack, payload});
    return tcpPacket(TcpSpec{{get32(src.ip, 0), src.port},
                             {get32(dst.ip, 0), dst.port},
                             flags,
                             seq,
                             ack,
                             payload,
                             {},
                             {}});
  }

  // The transport checksum that a full pass over the packet gives.
  uint16_t fullPass(const Bytes& p) const {
    Bytes copy = p;
    put16(copy, sumAt(), 0);
    return static_cast<uint16_t>(
        ~fold(version == 6 ? transportSum6(copy, copy.size() - tcpAt) : transportSum(copy)));
  }
  bool sumsOk(const Bytes& p) const {
    if (version == 6) return fold(transportSum6(p, p.size() - tcpAt)) == 0xFFFF;
    return ipChecksumOk(p) && transportChecksumOk(p);
  }

  Address srcOf(const Bytes& p) const {
    return Address(p.begin() + srcAt, p.begin() + srcAt + addressSize());
  }
  Address dstOf(const Bytes& p) const {
    return Address(p.begin() + dstAt, p.begin() + dstAt + addressSize());
  }
  uint16_t srcPortOf(const Bytes& p) const { return get16(p, tcpAt); }
  uint16_t dstPortOf(const Bytes& p) const { return get16(p, tcpAt + 2); }
  // The bytes that a rewrite may change: addresses, ports, checksums.
  bool rewritable(size_t i) const {
    const bool checksums =
        i == sumAt() || i == sumAt() + 1 || (version == 4 && (i == 10 || i == 11));
    return checksums || (i >= srcAt && i < dstAt + addressSize()) || (i >= tcpAt && i < tcpAt + 4);
  }

  // The rewrite alone, on a validated packet.
  bool rewrite(Bytes& p) const {
    if (version == 6) {
      Packet6 view(p.data(), static_cast<unsigned int>(p.size()));
      EXPECT_EQ(view.validate(), Packet6Check::kValid);
      return rewriteTcp6(view);
    }
    Packet view(p.data(), static_cast<unsigned int>(p.size()));
    EXPECT_TRUE(view.validate());
    return rewriteTcp(view);
  }

  // What the redirect table holds under a proxy-side port.
  bool entry(uint16_t proxyPort, Ep* destination, uint16_t* appPort) const {
    if (version == 6) {
      Tcp6CacheEntry e;
      if (!loadCacheEntry6(proxyPort, &e)) return false;
      *destination = {v6(e.dst), e.dstPort};
      *appPort = e.appPort;
      return true;
    }
    const TcpCacheEntry e = loadCacheEntry(proxyPort);
    if (e.valid == 0) return false;
    *destination = {v4(e.dstIP), e.dstPort};
    *appPort = loadOriginalPort(proxyPort);
    return true;
  }
  TcpConnectionState state(uint16_t proxyPort) const {
    return version == 6 ? tcp6ConnectionInfo(proxyPort).state : tcpConnectionInfo(proxyPort).state;
  }
  uint32_t remappedConnections() const {
    return version == 6 ? tcp6RemappedConnections() : tcpRemappedConnections();
  }
};

const Ipv6Address SERVER6_A = {{0x20, 0x01, 0x0d, 0xb8, 0, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x07}};
const Ipv6Address SERVER6_B = {{0x20, 0x01, 0x0d, 0xb8, 0, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x09}};
const Ipv6Address LOOPBACK6 = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
const Ipv6Address DEVICE6_B = {{0xfd, 0x6b, 0x70, 0x78, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02}};
const Ipv6Address DEVICE6_C = {{0xfd, 0x00, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0a, 0x20}};

const Family IPV4{
    "IPv4",
    4,
    0,
    20,
    12,
    16,
    v4(TUN_LOCAL_ADDRESS),
    v4(REDIRECT_ADDRESS),
    v4(0x7F000001),
    v4(0xC6336407),
    v4(0xC6336408),
    {v4(TUN_LOCAL_ADDRESS), v4(ip(10, 0, 0, 2)), v4(ip(172, 21, 39, 92)), v4(ip(192, 168, 1, 20))},
    "    UNDETERMINED PACKET CASE in handleTCP!!!",
    true,
    65535 - 40};
const Family IPV6{"IPv6",
                  6,
                  6,
                  40,
                  8,
                  24,
                  v6(TUN_LOCAL_ADDRESS6),
                  v6(REDIRECT_ADDRESS6),
                  v6(LOOPBACK6),
                  v6(SERVER6_A),
                  v6(SERVER6_B),
                  {v6(TUN_LOCAL_ADDRESS6), v6(DEVICE6_B), v6(DEVICE6_C)},
                  "IPv6 answer to proxy-side port 20000 without a connection",
                  false,
                  65535 - 60};
const Family FAMILIES[] = {IPV4, IPV6};

class TcpStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetTcpConnections();
    resetTcp6Connections();
    resetTcpCache6();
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
  uint16_t toProxy(const Family& f, const Ep& app, const Ep& server, uint8_t flags = SYN,
                   size_t payload = 0) {
    const Bytes in = f.tcp(app, server, flags, payload);
    const Bytes out = step(in);
    EXPECT_EQ(out.size(), in.size());
    if (out.size() != in.size()) return 0;
    EXPECT_TRUE(f.sumsOk(out));
    EXPECT_EQ(f.srcOf(out), f.redirect);
    EXPECT_EQ(f.dstOf(out), f.local);
    EXPECT_EQ(f.dstPortOf(out), TCP_PROXY_PORT);
    return f.srcPortOf(out);
  }

  Ep proxy(const Family& f) const { return {f.local, TCP_PROXY_PORT}; }

  // The proxy's segment to proxyPort, as the application gets it.
  Bytes fromProxy(const Family& f, uint16_t proxyPort, uint8_t flags = ACK, size_t payload = 0) {
    return step(f.tcp(proxy(f), {f.redirect, proxyPort}, flags, payload));
  }

  int tun[2] = {-1, -1};  // the step's end, the test's end
};

// ---- one connection ------------------------------------------------------------------

// Every byte but addresses, ports and checksums is what it was.
void expectOnlyAddressingChanged(const Family& f, const Bytes& before, const Bytes& after) {
  ASSERT_EQ(before.size(), after.size());
  for (size_t i = 0; i < before.size(); ++i) {
    if (f.rewritable(i)) continue;
    EXPECT_EQ(before[i], after[i]) << "byte " << i;
  }
}

// The application's SYN reaches the proxy from the redirect address, the proxy's answer
// comes back from the server; nothing but addresses, ports and checksums changes.
TEST_F(TcpStepTest, AConnectionThereAndBack) {
  for (const Family& f : FAMILIES) {
    SCOPED_TRACE(f.name);
    const Ep app{f.local, 40000};
    const Ep server{f.server, 443};
    const Bytes syn = f.tcp(app, server, SYN);
    const Bytes atProxy = step(syn);
    ASSERT_EQ(atProxy.size(), syn.size());
    EXPECT_EQ(f.srcOf(atProxy), f.redirect);
    EXPECT_EQ(f.dstOf(atProxy), f.local);
    EXPECT_EQ(f.srcPortOf(atProxy), 40000);
    EXPECT_EQ(f.dstPortOf(atProxy), TCP_PROXY_PORT);
    EXPECT_TRUE(f.sumsOk(atProxy));
    expectOnlyAddressingChanged(f, syn, atProxy);

    Ep destination;
    uint16_t appPort = 0;
    ASSERT_TRUE(f.entry(40000, &destination, &appPort));
    EXPECT_EQ(destination.ip, server.ip);
    EXPECT_EQ(destination.port, 443);
    EXPECT_EQ(appPort, 40000);

    const Bytes answer = f.tcp(proxy(f), {f.redirect, 40000}, SYN | ACK, 100);
    const Bytes atApp = step(answer);
    ASSERT_EQ(atApp.size(), answer.size());
    EXPECT_EQ(f.srcOf(atApp), server.ip);
    EXPECT_EQ(f.dstOf(atApp), app.ip);
    EXPECT_EQ(f.srcPortOf(atApp), 443);
    EXPECT_EQ(f.dstPortOf(atApp), 40000);
    EXPECT_TRUE(f.sumsOk(atApp));
    expectOnlyAddressingChanged(f, answer, atApp);
    EXPECT_EQ(f.state(40000), TcpConnectionState::kOpen);
  }
  EXPECT_EQ(Counters().mismatches({}), "");
}

// The TCP checksum of a rewritten segment is updated from the one the segment carried. It
// must be the very bytes that a full pass over the rewritten segment gives, at every length
// up to the largest packet, in both directions, for a connection that kept its port and for
// a remapped one, whatever its flags, also when the segment came with its zero checksum
// written as 0xFFFF (which verifies as well).
TEST_F(TcpStepTest, ARewrittenChecksumIsTheFullPassAtEveryLength) {
  for (const Family& f : FAMILIES) {
    std::mt19937 rng(1624);
    // Full segments at MTU 1500 and 9000, one byte more, and the largest packet.
    const size_t mss = 1500 - f.tcpAt - 20, jumbo = 9000 - f.tcpAt - 20;
    const size_t payloads[] = {0, 1, 2, 3, mss, mss + 1, jumbo, 16384, f.largestPayload};
    uint16_t port = 41000;
    for (size_t payload : payloads) {
      for (bool negativeZero : {false, true}) {
        if (negativeZero && payload < 2) continue;
        for (uint8_t flags : {SYN, PSH_ACK}) {
          // The second connection shares the first one's source port: it is remapped.
          for (const Address& server : {f.server, f.server2}) {
            SCOPED_TRACE(std::string(f.name) + " " + std::to_string(payload) +
                         (negativeZero ? " bytes, checksum 0xFFFF" : " bytes") + " flags " +
                         std::to_string(flags) + (server == f.server ? "" : ", remapped"));
            Bytes in = f.tcp({f.local, port}, {server, 443}, flags, payload);
            const size_t data = f.tcpAt + 20;
            for (size_t i = data; i < in.size(); ++i) in[i] = static_cast<uint8_t>(rng());
            put16(in, f.sumAt(), f.fullPass(in));
            if (negativeZero) {
              // Adding the checksum into a word of the data makes the correct checksum 0.
              const uint32_t w = get16(in, data) + uint32_t{get16(in, f.sumAt())};
              put16(in, data, static_cast<uint16_t>((w & 0xFFFF) + (w >> 16)));
              ASSERT_EQ(f.fullPass(in), 0);
              put16(in, f.sumAt(), 0xFFFF);
            }
            ASSERT_TRUE(f.sumsOk(in));
            const Bytes atProxy = step(in);
            ASSERT_EQ(atProxy.size(), in.size());
            EXPECT_EQ(get16(atProxy, f.sumAt()), f.fullPass(atProxy));
            EXPECT_TRUE(f.sumsOk(atProxy));
            EXPECT_EQ(f.srcPortOf(atProxy) != port, server != f.server);

            // The proxy's answer with the same data, back to the application.
            Bytes answer = f.tcp(proxy(f), {f.redirect, f.srcPortOf(atProxy)}, ACK, payload);
            std::copy(in.begin() + data, in.end(), answer.begin() + data);
            put16(answer, f.sumAt(), f.fullPass(answer));
            const Bytes atApp = step(answer);
            ASSERT_EQ(atApp.size(), answer.size());
            EXPECT_EQ(f.srcOf(atApp), server);
            EXPECT_EQ(f.dstPortOf(atApp), port);
            EXPECT_EQ(get16(atApp, f.sumAt()), f.fullPass(atApp));
          }
          ++port;
        }
      }
    }
  }
  EXPECT_EQ(Counters().mismatches({}), "");
}

// ---- what is refused ------------------------------------------------------------------

// An IPv6 packet whose first 20 bytes also pass as an IPv4 header with a right checksum:
// the version nibble alone tells it apart.
Bytes ipv6LookingLikeIpv4(Endpoint app, Endpoint server) {
  Bytes p = tcpPacket(app, server);
  p[0] = 0x65;
  fixIpHeaderChecksum(p);
  return p;
}

TEST_F(TcpStepTest, PacketsOfAnotherVersionAreRefusedAndTouchNoEntry) {
  const Endpoint app{TUN_LOCAL_ADDRESS, 40700};
  const Endpoint server{0xC6336407, 443};
  const Endpoint other{0xC6336408, 8443};
  ASSERT_EQ(toProxy(IPV4, {v4(app.ip), app.port}, {v4(server.ip), server.port}), app.port);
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
  Bytes v6Packet = ipv6LookingLikeIpv4(app, other);
  {
    kpxlog::Capture capture;
    EXPECT_TRUE(step(v6Packet).empty());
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
// rest never reach the connection they name, whatever port they come from, and the rewrite
// leaves them as they were.
TEST_F(TcpStepTest, SegmentsToTheRedirectAddressFromAnyoneButTheProxyAreDropped) {
  for (const Family& f : FAMILIES) {
    SCOPED_TRACE(f.name);
    const Ep app{f.local, 40710};
    const Ep server{f.server, 443};
    const uint16_t port = toProxy(f, app, server);
    ASSERT_EQ(port, app.port);
    const Ep forgers[] = {
        {f.local, 40711},              // another app's socket
        {f.local, 1338},               // the relay's port
        {f.local, 0},                  // no port
        {f.server, 443},               // the server's own address and port
        {f.server2, TCP_PROXY_PORT},   // the proxy's port on another address
        {f.redirect, TCP_PROXY_PORT},  // the proxy's port on the redirect address
        {f.loopback, TCP_PROXY_PORT},  // the proxy's port on loopback
    };
    for (const Ep& forger : forgers) {
      const Bytes forged = f.tcp(forger, {f.redirect, port}, PSH_ACK, 20);
      LogRateLimiter::resetAll();  // each forger's line, whatever came before
      kpxlog::Capture capture;
      EXPECT_TRUE(step(forged).empty());
      const std::vector<kpxlog::Line> lines = capture.lines(TUN);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].prio, ANDROID_LOG_ERROR);
      EXPECT_NE(lines[0].text.find("not the proxy"), std::string::npos) << lines[0].text;
      Bytes p = forged;
      EXPECT_FALSE(f.rewrite(p));
      EXPECT_EQ(p, forged) << "a dropped packet is left as it was";
    }
    EXPECT_EQ(Counters().mismatches({{ErrorStorage::ERR_TCP_FOREIGN_ANSWER, f.detail, 14}}), "");
    // The proxy's own answer still comes back from the server.
    const Bytes answer = fromProxy(f, port, PSH_ACK, 20);
    ASSERT_EQ(answer.size(), f.tcpAt + 40);
    EXPECT_EQ(f.srcOf(answer), server.ip);
    EXPECT_EQ(f.srcPortOf(answer), server.port);
    EXPECT_EQ(f.dstOf(answer), f.local);
    EXPECT_EQ(f.dstPortOf(answer), app.port);
    EXPECT_EQ(Counters().mismatches({}), "");
  }
}

// Every answer of the proxy goes to the address that the application's connection came
// from: the device may hold more addresses than the interface's own, and a connection from
// any of them completes. Two connections from one port of two addresses to one server are
// two connections, each answered at its own address.
TEST_F(TcpStepTest, AnswersGoToTheAddressTheApplicationUsed) {
  for (const Family& f : FAMILIES) {
    SCOPED_TRACE(f.name);
    const Ep server{f.server, 443};
    for (uint16_t sharedPort : {uint16_t{0}, uint16_t{41150}}) {
      uint16_t port = 41100;
      for (const Address& address : f.deviceAddresses) {
        const Ep app{address, sharedPort != 0 ? sharedPort : port++};
        SCOPED_TRACE(std::to_string(address.back()) + ":" + std::to_string(app.port));
        const uint16_t proxyPort = toProxy(f, app, server);
        ASSERT_NE(proxyPort, 0);
        EXPECT_EQ(step(f.tcp(proxy(f), {f.redirect, proxyPort}, SYN | ACK, 12, 7, 8)),
                  f.tcp(server, app, SYN | ACK, 12, 7, 8));
      }
    }
  }
  // An entry that other native code stored names no application address: its answers go to
  // the interface's.
  setCacheEntry(41190, 0xC6336407, 443);
  const Bytes answer = fromProxy(IPV4, 41190);
  ASSERT_EQ(answer.size(), 40u);
  EXPECT_EQ(get32(answer, 16), TUN_LOCAL_ADDRESS);
  EXPECT_EQ(get16(answer, 22), 41190);
  EXPECT_EQ(Counters().mismatches({}), "");
}

// Answers of the proxy to ports without an entry, as many as a flood brings: each is dropped,
// left as it was and counted, and the lines they cause (the table's, the loop's) are the
// rate limiter's.
TEST_F(TcpStepTest, AFloodOfAnswersToUnknownPortsIsCountedExactlyAndLoggedWithinTheLimit) {
  for (const Family& f : FAMILIES) {
    SCOPED_TRACE(f.name);
    LogRateLimiter::resetAll();
    kpxlog::Capture capture;
    const RateLimitedLines limit;
    constexpr unsigned int kAnswers = 2000;
    for (unsigned int i = 0; i < kAnswers; ++i)
      ASSERT_TRUE(fromProxy(f, static_cast<uint16_t>(20000 + i)).empty()) << i;
    const Bytes unknown = f.tcp(proxy(f), {f.redirect, 19999}, ACK);
    Bytes p = unknown;
    EXPECT_FALSE(f.rewrite(p));
    EXPECT_EQ(p, unknown) << "a dropped packet is left as it was";
    EXPECT_EQ(Counters().mismatches({{ErrorStorage::ERR_TCP_UNKNOWN_FLOW, f.detail, kAnswers + 1}}),
              "");
    const std::vector<kpxlog::Line> table = capture.lines(CACHE);
    if (f.tableLogsUnknown) {
      ASSERT_FALSE(table.empty());
      EXPECT_EQ(table[0].text,
                "UNKNOWN TcpCacheEntry queried in getCacheEntry for localPortKey=20000!!!");
      EXPECT_LE(table.size(), limit.most());
    } else {
      EXPECT_TRUE(table.empty());
    }
    const std::vector<kpxlog::Line> loop = capture.lines(TUN);
    ASSERT_FALSE(loop.empty());
    EXPECT_EQ(loop[0].text, f.unknownLine);
    EXPECT_LE(loop.size(), limit.most());
  }
}

// ---- connections that share a source port ---------------------------------------------

// Two sockets bound to one local port, connected at once to two ports of one server: each
// connection reaches the proxy from a port of its own (the second from a remap range), and
// each answer of the proxy comes back to the shared port from the right server port, byte
// for byte what that server would have sent.
TEST_F(TcpStepTest, TwoConnectionsFromOneSourcePortReachTheProxyApartAndGetTheirOwnAnswers) {
  for (const Family& f : FAMILIES) {
    SCOPED_TRACE(f.name);
    const Ep app{f.local, 40800};
    const Ep servers[] = {{f.server, 80}, {f.server, 8080}};
    uint16_t ports[2];
    for (int i = 0; i < 2; ++i) ports[i] = toProxy(f, app, servers[i], SYN);
    EXPECT_EQ(ports[0], app.port) << "the first keeps its port";
    EXPECT_NE(ports[1], app.port);
    EXPECT_TRUE(ports[1] >= TCP_REMAP_HIGH_FIRST ||
                (ports[1] >= TCP_REMAP_LOW_FIRST && ports[1] <= TCP_REMAP_LOW_LAST))
        << ports[1];
    EXPECT_EQ(f.remappedConnections(), 1u);
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      Ep destination;
      uint16_t appPort = 0;
      ASSERT_TRUE(f.entry(ports[i], &destination, &appPort));
      EXPECT_EQ(destination.ip, servers[i].ip);
      EXPECT_EQ(destination.port, servers[i].port);
      EXPECT_EQ(appPort, app.port);
    }
    // Both directions, interleaved, with data: every packet exactly as its peer would send
    // it.
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(std::to_string(round) + "/" + std::to_string(i));
        const size_t size = 10 + 100 * i + round;
        const uint8_t flags = round == 0 ? static_cast<uint8_t>(SYN | ACK) : PSH_ACK;
        const uint32_t seq = 0x1000u + i;
        EXPECT_EQ(step(f.tcp(proxy(f), {f.redirect, ports[i]}, flags, size, seq, 0x2000u)),
                  f.tcp(servers[i], app, flags, size, seq, 0x2000u));
        EXPECT_EQ(step(f.tcp(app, servers[i], PSH_ACK, size + 1, 0x3000u + i, 0x4000u)),
                  f.tcp({f.redirect, ports[i]}, proxy(f), PSH_ACK, size + 1, 0x3000u + i, 0x4000u));
      }
    }
  }
  EXPECT_EQ(Counters().mismatches({}), "");
}

// A connection that closed leaves its port to its last segments (the last ACK), and to
// nobody else until its quarantine ends: the proxy's kernel may still hold the old
// four-tuple in TIME_WAIT, so a new connection from that port is remapped, after both FINs
// as after a reset, and a new SYN on the closed connection's own four-tuple too.
TEST_F(TcpStepTest, APortReusedRightAfterACloseIsRemappedToAvoidTheProxysTimeWait) {
  for (const Family& f : FAMILIES) {
    SCOPED_TRACE(f.name);
    const Ep app{f.local, 40900};
    const Ep server{f.server, 443};
    ASSERT_EQ(toProxy(f, app, server, SYN), app.port);
    ASSERT_FALSE(fromProxy(f, app.port, SYN | ACK).empty());
    ASSERT_EQ(toProxy(f, app, server, FIN | ACK), app.port);
    ASSERT_FALSE(fromProxy(f, app.port, FIN | ACK).empty());
    ASSERT_EQ(toProxy(f, app, server, ACK), app.port) << "the last ACK goes the same way";
    const uint16_t next = toProxy(f, app, {server.ip, 8443}, SYN);
    EXPECT_NE(next, app.port);
    Ep destination;
    uint16_t appPort = 0;
    ASSERT_TRUE(f.entry(next, &destination, &appPort));
    EXPECT_EQ(appPort, app.port);

    const Ep reset{f.local, 42000};
    ASSERT_EQ(toProxy(f, reset, server, SYN), reset.port);
    ASSERT_EQ(toProxy(f, reset, server, RST), reset.port);
    EXPECT_EQ(f.state(reset.port), TcpConnectionState::kClosed);
    EXPECT_NE(toProxy(f, reset, server, SYN), reset.port)
        << "the closed connection's port is in quarantine";
    EXPECT_EQ(f.state(reset.port), TcpConnectionState::kRetired);
  }
  EXPECT_EQ(Counters().mismatches({}), "");
}

// A reset of a four-tuple that the table does not know (the app's kernel answering a late
// segment, a connection from before the tunnel) reaches nobody and holds no port: the
// app's next connection from that port keeps it.
TEST_F(TcpStepTest, AResetOfNoKnownConnectionIsDroppedAndHoldsNoPort) {
  for (const Family& f : FAMILIES) {
    SCOPED_TRACE(f.name);
    const Ep app{f.local, 40950};
    const Ep server{f.server, 443};
    for (uint8_t rst : {RST, static_cast<uint8_t>(RST | ACK)})
      EXPECT_TRUE(step(f.tcp(app, server, rst)).empty()) << int(rst);
    EXPECT_EQ(toProxy(f, app, {server.ip, 8443}, SYN), app.port);
  }
  EXPECT_EQ(Counters().mismatches({}), "");
}

}  // namespace
