// The IPv6 TCP rewrite with its connection table and redirect table: what the proxy gets,
// what the application gets back, which proxy-side port each connection has, and what is
// dropped and counted. Packets are built here, their sums computed apart from the library.
#include "tun/tcp_redirect.h"

#include <gtest/gtest.h>
#include <jni.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/net_constants.h"
#include "common/net_constants6.h"
#include "errors/error_storage.h"
#include "log/log_capture.h"
#include "log/rate_limit.h"
#include "tests/support/counters.h"
#include "tests/support/fake_jni.h"
#include "tests/support/log_lines.h"
#include "tests/support/packets.h"
#include "tun/tcp_cache.h"
#include "tun/tcp_cache6.h"
#include "tun/tcp_connections6.h"
#include "tun/tun_packet.h"

extern "C" jbyteArray JNICALL Java_com_kestrin_kpx_NativeTcpSocketCache_getCacheEntry6(JNIEnv*,
                                                                                       jclass,
                                                                                       jint);
extern "C" jint JNICALL Java_com_kestrin_kpx_NativeTcpSocketCache_getOriginalPort6(JNIEnv*, jclass,
                                                                                   jint);

namespace {

using kpxtest::Bytes;
using kpxtest::get16;
using kpxtest::put16;

const Ipv6Address APP = TUN_LOCAL_ADDRESS6;
const Ipv6Address SERVER_A = {{0x20, 0x01, 0x0d, 0xb8, 0, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x07}};
const Ipv6Address SERVER_B = {{0x20, 0x01, 0x0d, 0xb8, 0, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x09}};

constexpr uint8_t SYN = 0x02, SYN_ACK = 0x12, ACK = 0x10, RST = 0x04, PSH_ACK = 0x18;

uint16_t referenceSum(const Bytes& p) {
  const unsigned segment = get16(p, 4);
  Bytes pseudo(p.begin() + 8, p.begin() + 40);
  const uint8_t tail[8] = {
      0, 0, static_cast<uint8_t>(segment >> 8), static_cast<uint8_t>(segment), 0, 0, 0, p[6]};
  pseudo.insert(pseudo.end(), tail, tail + 8);
  return kpxtest::internetChecksum(p.data() + 40, segment,
                                   kpxtest::sum16(pseudo.data(), pseudo.size()));
}

Bytes tcp6(const Ipv6Address& src, uint16_t sport, const Ipv6Address& dst, uint16_t dport,
           uint8_t flags, size_t data = 0) {
  Bytes p(60 + data, 0);
  p[0] = 0x61;  // traffic class and flow label, which every rewrite keeps
  p[1] = 0x2a;
  p[2] = 0xbc;
  p[3] = 0xde;
  put16(p, 4, static_cast<uint16_t>(20 + data));
  p[6] = 6;
  p[7] = 57;
  std::memcpy(&p[8], src.bytes, 16);
  std::memcpy(&p[24], dst.bytes, 16);
  put16(p, 40, sport);
  put16(p, 42, dport);
  kpxtest::put32(p, 44, 0x01020304);
  kpxtest::put32(p, 48, 0x0a0b0c0d);
  p[52] = 0x50;
  p[53] = flags;
  put16(p, 54, 64240);
  for (size_t i = 0; i < data; ++i) p[60 + i] = static_cast<uint8_t>(i * 13 + 1);
  put16(p, 56, referenceSum(p));
  return p;
}

bool sumOk(const Bytes& p) {
  Bytes copy = p;
  put16(copy, 56, 0);
  return referenceSum(copy) == get16(p, 56);
}

Ipv6Address srcOf(const Bytes& p) {
  Ipv6Address a;
  std::memcpy(a.bytes, &p[8], 16);
  return a;
}
Ipv6Address dstOf(const Bytes& p) {
  Ipv6Address a;
  std::memcpy(a.bytes, &p[24], 16);
  return a;
}

// Every byte but addresses, ports and the checksum is what it was.
void expectOnlyAddressingChanged(const Bytes& before, const Bytes& after) {
  ASSERT_EQ(before.size(), after.size());
  for (size_t i = 0; i < before.size(); ++i) {
    if ((i >= 8 && i < 44) || i == 56 || i == 57) continue;
    EXPECT_EQ(before[i], after[i]) << "byte " << i;
  }
}

bool rewrite(Bytes& p) {
  Packet6 view(p.data(), static_cast<unsigned>(p.size()));
  EXPECT_EQ(view.validate(), Packet6Check::kValid);
  return rewriteTcp6(view);
}

class TcpRedirect6Test : public ::testing::Test {
 protected:
  void SetUp() override {
    resetTcp6Connections();
    resetTcpCache6();
    kpxtest::Counters drain;
  }
};

TEST_F(TcpRedirect6Test, ConnectionThereAndBack) {
  Bytes syn = tcp6(APP, 40000, SERVER_A, 443, SYN);
  const Bytes before = syn;
  ASSERT_TRUE(rewrite(syn));
  EXPECT_TRUE(srcOf(syn) == REDIRECT_ADDRESS6);
  EXPECT_TRUE(dstOf(syn) == TUN_LOCAL_ADDRESS6);
  EXPECT_EQ(get16(syn, 40), 40000);
  EXPECT_EQ(get16(syn, 42), TCP_PROXY_PORT);
  EXPECT_TRUE(sumOk(syn));
  expectOnlyAddressingChanged(before, syn);

  Tcp6CacheEntry entry;
  ASSERT_TRUE(loadCacheEntry6(40000, &entry));
  EXPECT_TRUE(entry.dst == SERVER_A);
  EXPECT_EQ(entry.dstPort, 443);
  EXPECT_EQ(entry.appPort, 40000);

  Bytes answer = tcp6(TUN_LOCAL_ADDRESS6, TCP_PROXY_PORT, REDIRECT_ADDRESS6, 40000, SYN_ACK, 100);
  const Bytes answerBefore = answer;
  ASSERT_TRUE(rewrite(answer));
  EXPECT_TRUE(srcOf(answer) == SERVER_A);
  EXPECT_TRUE(dstOf(answer) == APP);
  EXPECT_EQ(get16(answer, 40), 443);
  EXPECT_EQ(get16(answer, 42), 40000);
  EXPECT_TRUE(sumOk(answer));
  expectOnlyAddressingChanged(answerBefore, answer);
  EXPECT_EQ(tcp6ConnectionInfo(40000).state, TcpConnectionState::kOpen);
  EXPECT_EQ(kpxtest::Counters().total(), 0u);
}

// The checksum is updated from the one the segment carried: it must be the very bytes that
// a full pass over the rewritten segment gives, at every length up to the largest packet, in
// both directions, for a connection that kept its port and for a remapped one, also when the
// segment came with its zero checksum written as 0xFFFF (which verifies as well).
TEST_F(TcpRedirect6Test, ARewrittenChecksumIsTheFullPassAtEveryLength) {
  std::mt19937 rng(1624);
  const size_t payloads[] = {0, 1, 2, 3, 1440, 1441, 8940, 16384, 65475};
  uint16_t port = 41000;
  const auto fullPass = [](const Bytes& p) {
    Bytes copy = p;
    put16(copy, 56, 0);
    return referenceSum(copy);
  };
  for (size_t payload : payloads) {
    for (bool negativeZero : {false, true}) {
      if (negativeZero && payload < 2) continue;
      SCOPED_TRACE(std::to_string(payload) + (negativeZero ? " bytes, checksum 0xFFFF" : " bytes"));
      // The second connection shares the first one's source port: it is remapped.
      for (const Ipv6Address& server : {SERVER_A, SERVER_B}) {
        Bytes in = tcp6(APP, port, server, 443, PSH_ACK, payload);
        for (size_t i = 60; i < in.size(); ++i) in[i] = static_cast<uint8_t>(rng());
        put16(in, 56, fullPass(in));
        if (negativeZero) {
          // Adding the checksum into a word of the data makes the correct checksum 0.
          const uint32_t w = get16(in, 60) + uint32_t{get16(in, 56)};
          put16(in, 60, static_cast<uint16_t>((w & 0xFFFF) + (w >> 16)));
          ASSERT_EQ(fullPass(in), 0);
          put16(in, 56, 0xFFFF);
        }
        ASSERT_TRUE(sumOk(in) || negativeZero);
        ASSERT_TRUE(rewrite(in));
        EXPECT_EQ(get16(in, 56), fullPass(in));

        // The proxy's answer with the same data, back to the application.
        Bytes answer =
            tcp6(TUN_LOCAL_ADDRESS6, TCP_PROXY_PORT, REDIRECT_ADDRESS6, get16(in, 40), ACK, 0);
        answer.resize(in.size());
        std::copy(in.begin() + 44, in.end(), answer.begin() + 44);
        put16(answer, 4, get16(in, 4));
        put16(answer, 56, fullPass(answer));
        ASSERT_TRUE(rewrite(answer));
        EXPECT_TRUE(srcOf(answer) == server);
        EXPECT_EQ(get16(answer, 42), port);
        EXPECT_EQ(get16(answer, 56), fullPass(answer));
      }
      ++port;
    }
  }
}

TEST_F(TcpRedirect6Test, SharedSourcePortGetsARemappedPortBothWays) {
  Bytes a = tcp6(APP, 41000, SERVER_A, 443, SYN);
  Bytes b = tcp6(APP, 41000, SERVER_B, 80, SYN);
  ASSERT_TRUE(rewrite(a));
  ASSERT_TRUE(rewrite(b));
  const uint16_t qa = get16(a, 40), qb = get16(b, 40);
  EXPECT_EQ(qa, 41000);
  EXPECT_NE(qb, 41000);
  EXPECT_TRUE(qb >= TCP_REMAP_HIGH_FIRST ||
              (qb >= TCP_REMAP_LOW_FIRST && qb <= TCP_REMAP_LOW_LAST));
  EXPECT_EQ(tcp6RemappedConnections(), 1u);
  // A later segment of the second connection finds its port again.
  Bytes b2 = tcp6(APP, 41000, SERVER_B, 80, PSH_ACK, 7);
  ASSERT_TRUE(rewrite(b2));
  EXPECT_EQ(get16(b2, 40), qb);

  Bytes answerB = tcp6(TUN_LOCAL_ADDRESS6, TCP_PROXY_PORT, REDIRECT_ADDRESS6, qb, ACK, 3);
  ASSERT_TRUE(rewrite(answerB));
  EXPECT_TRUE(srcOf(answerB) == SERVER_B);
  EXPECT_EQ(get16(answerB, 40), 80);
  EXPECT_EQ(get16(answerB, 42), 41000);
  EXPECT_TRUE(sumOk(answerB));

  kpxtest::FakeJvm jvm;
  EXPECT_EQ(Java_com_kestrin_kpx_NativeTcpSocketCache_getOriginalPort6(jvm.env(), nullptr, qb),
            41000);
  EXPECT_EQ(Java_com_kestrin_kpx_NativeTcpSocketCache_getOriginalPort6(jvm.env(), nullptr, qa),
            41000);
  EXPECT_NE(Java_com_kestrin_kpx_NativeTcpSocketCache_getCacheEntry6(jvm.env(), nullptr, qb),
            nullptr);
}

TEST_F(TcpRedirect6Test, ResetThenNewSynMovesToAnotherPort) {
  Bytes syn = tcp6(APP, 42000, SERVER_A, 443, SYN);
  ASSERT_TRUE(rewrite(syn));
  Bytes rst = tcp6(APP, 42000, SERVER_A, 443, RST);
  ASSERT_TRUE(rewrite(rst));
  EXPECT_EQ(tcp6ConnectionInfo(42000).state, TcpConnectionState::kClosed);
  Bytes again = tcp6(APP, 42000, SERVER_A, 443, SYN);
  ASSERT_TRUE(rewrite(again));
  EXPECT_NE(get16(again, 40), 42000) << "the closed connection's port is in quarantine";
  EXPECT_EQ(tcp6ConnectionInfo(42000).state, TcpConnectionState::kRetired);
}

TEST_F(TcpRedirect6Test, DroppedAndCounted) {
  kpxlog::Capture capture;
  Bytes syn = tcp6(APP, 43000, SERVER_A, 443, SYN);
  ASSERT_TRUE(rewrite(syn));
  struct Case {
    const char* name;
    Bytes packet;
    ErrorStorage::ErrorType counted;
  };
  const Ipv6Address other = SERVER_B;
  const Case cases[] = {
      {"answer from another address", tcp6(other, TCP_PROXY_PORT, REDIRECT_ADDRESS6, 43000, ACK),
       ErrorStorage::ERR_TCP_FOREIGN_ANSWER},
      {"answer from another port of the proxy's address",
       tcp6(TUN_LOCAL_ADDRESS6, 1338, REDIRECT_ADDRESS6, 43000, ACK),
       ErrorStorage::ERR_TCP_FOREIGN_ANSWER},
      {"answer to a port without a connection",
       tcp6(TUN_LOCAL_ADDRESS6, TCP_PROXY_PORT, REDIRECT_ADDRESS6, 43001, ACK),
       ErrorStorage::ERR_TCP_UNKNOWN_FLOW},
  };
  for (const Case& c : cases) {
    Bytes p = c.packet;
    const Bytes before = p;
    EXPECT_FALSE(rewrite(p)) << c.name;
    EXPECT_EQ(p, before) << c.name << ": a dropped packet is left as it was";
    EXPECT_EQ(kpxtest::Counters().mismatches({{c.counted, 6, 1}}), "") << c.name;
  }
  kpxtest::FakeJvm jvm;
  for (jint key : {-1, 43001, 65536}) {
    EXPECT_EQ(Java_com_kestrin_kpx_NativeTcpSocketCache_getCacheEntry6(jvm.env(), nullptr, key),
              nullptr)
        << key;
    EXPECT_EQ(Java_com_kestrin_kpx_NativeTcpSocketCache_getOriginalPort6(jvm.env(), nullptr, key),
              0)
        << key;
  }
  EXPECT_EQ(jvm.byteArraysMade, 0);
}

// A flood of IPv6 answers to ports without a connection: every one counted, the loop's line
// within the rate limiter's bound.
TEST_F(TcpRedirect6Test, AFloodOfAnswersToUnknownPortsIsCountedExactlyAndLoggedWithinTheLimit) {
  LogRateLimiter::resetAll();
  kpxlog::Capture capture;
  const kpxtest::RateLimitedLines limit;
  constexpr unsigned int kAnswers = 2000;
  for (unsigned int i = 0; i < kAnswers; ++i) {
    Bytes p = tcp6(TUN_LOCAL_ADDRESS6, TCP_PROXY_PORT, REDIRECT_ADDRESS6,
                   static_cast<uint16_t>(20000 + i), ACK);
    ASSERT_FALSE(rewrite(p)) << i;
  }
  EXPECT_EQ(kpxtest::Counters().mismatches({{ErrorStorage::ERR_TCP_UNKNOWN_FLOW, 6, kAnswers}}),
            "");
  const std::vector<kpxlog::Line> lines = capture.lines("[NDK] TunPacketHandler");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].text, "IPv6 answer to proxy-side port 20000 without a connection");
  EXPECT_LE(lines.size(), limit.most());
}

// The IPv4 and IPv6 tables are apart: the same port in both is two connections.
TEST_F(TcpRedirect6Test, IpFamiliesHaveTheirOwnPorts) {
  Bytes syn = tcp6(APP, 44000, SERVER_A, 443, SYN);
  ASSERT_TRUE(rewrite(syn));
  Tcp6CacheEntry entry;
  EXPECT_TRUE(loadCacheEntry6(44000, &entry));
  EXPECT_FALSE(loadCacheEntry6(44001, &entry));
  EXPECT_EQ(loadCacheEntry(44000).valid, 0) << "an IPv6 connection is not in the IPv4 table";
  setCacheEntry(44002, 0x0A000001, 80);
  EXPECT_FALSE(loadCacheEntry6(44002, &entry)) << "nor an IPv4 one in the IPv6 table";
}

// What the TUN loop's step does with IPv6 it does not carry, and with broken IPv6.
TEST_F(TcpRedirect6Test, TunStepCountsWhatItDoesNotCarry) {
  kpxlog::Capture capture;
  int fds[2];
  ASSERT_EQ(0, ::pipe(fds));
  struct Case {
    const char* name;
    uint8_t next;
    bool spoilSum;
    kpxtest::Cell expected;
  };
  const Case cases[] = {
      {"ICMPv6", 58, false, {ErrorStorage::ERR_IPV6_NOT_CARRIED, 58, 1}},
      {"fragment header", 44, false, {ErrorStorage::ERR_IPV6_NOT_CARRIED, 44, 1}},
      {"hop-by-hop options", 0, false, {ErrorStorage::ERR_IPV6_NOT_CARRIED, 0, 1}},
      {"TCP with a bad sum", 6, true, {ErrorStorage::ERR_INVALID_PACKET, 6, 1}},
  };
  for (const Case& c : cases) {
    Bytes p = tcp6(APP, 45000, SERVER_A, 443, SYN);
    p[6] = c.next;
    if (c.spoilSum) p[60 - 1] ^= 1;
    handleTunPacket(fds[1], p.data(), static_cast<int>(p.size()));
    EXPECT_EQ(kpxtest::Counters().mismatches({c.expected}), "") << c.name;
  }
  // A good one goes back into the TUN device (here a pipe), rewritten.
  Bytes good = tcp6(APP, 45001, SERVER_A, 443, SYN);
  handleTunPacket(fds[1], good.data(), static_cast<int>(good.size()));
  Bytes out(200);
  const ssize_t n = ::read(fds[0], out.data(), out.size());
  ASSERT_EQ(n, static_cast<ssize_t>(good.size()));
  out.resize(static_cast<size_t>(n));
  EXPECT_TRUE(dstOf(out) == TUN_LOCAL_ADDRESS6);
  EXPECT_TRUE(sumOk(out));
  EXPECT_EQ(kpxtest::Counters().total(), 0u);
  ::close(fds[0]);
  ::close(fds[1]);
}

// Readers on other threads see every entry whole while the TUN loop's thread stores.
TEST(TcpCache6, ReadersSeeEntriesWhole) {
  resetTcpCache6();
  constexpr uint16_t PORT = 50000;
  std::atomic<bool> done{false};
  std::atomic<long> reads{0};
  std::atomic<long> torn{0};
  auto reader = [&] {
    Tcp6CacheEntry e;
    while (!done.load(std::memory_order_acquire)) {
      if (!loadCacheEntry6(PORT, &e)) continue;
      reads.fetch_add(1, std::memory_order_relaxed);
      // Every byte of the address, the port and the app's port come from one store.
      bool whole = e.dstPort == static_cast<uint16_t>(e.dst.bytes[0] * 257) &&
                   e.appPort == static_cast<uint16_t>(~e.dstPort);
      for (int i = 1; i < 16; ++i) whole = whole && e.dst.bytes[i] == e.dst.bytes[0];
      if (!whole) torn.fetch_add(1, std::memory_order_relaxed);
    }
  };
  std::thread r1(reader), r2(reader);
  // Stores go on until both readers have read many entries, bounded in count.
  for (long i = 0; i < 5000000 && reads.load(std::memory_order_relaxed) < 20000; ++i) {
    Tcp6CacheEntry e;
    std::memset(e.dst.bytes, static_cast<int>(i & 0xFF), 16);
    e.dstPort = static_cast<uint16_t>((i & 0xFF) * 257);
    e.appPort = static_cast<uint16_t>(~e.dstPort);
    publishConnection6(PORT, e);
  }
  done.store(true, std::memory_order_release);
  r1.join();
  r2.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
