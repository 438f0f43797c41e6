// What the IPv6 side of the TCP redirect has of its own: the Java natives of the IPv6 redirect
// table, its space of proxy-side ports apart from the IPv4 one, the entries that readers see
// whole, and the IPv6 that the TUN loop's step does not carry. The rewrite itself is checked
// for both families in tun/tcp_flows_test.cpp. Packets are built here, their sums computed
// apart from the library.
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
#include "tests/support/packets6.h"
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

constexpr uint8_t SYN = 0x02;

Bytes tcp6(const Ipv6Address& src, uint16_t sport, const Ipv6Address& dst, uint16_t dport,
           uint8_t flags) {
  return kpxtest::tcp6Packet({src, sport, dst, dport, flags});
}

bool sumOk(const Bytes& p) {
  return kpxtest::fold(kpxtest::transportSum6(p, p.size() - 40)) == 0xFFFF;
}

Ipv6Address dstOf(const Bytes& p) {
  Ipv6Address a;
  std::memcpy(a.bytes, &p[24], 16);
  return a;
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

// The Java natives give the proxy the IPv6 connection of a proxy-side port, a remapped one
// included, and nothing for a port without one or a key that names no port.
TEST_F(TcpRedirect6Test, TheJavaNativesGiveTheConnectionOfAProxySidePort) {
  Bytes a = tcp6(APP, 41000, SERVER_A, 443, SYN);
  Bytes b = tcp6(APP, 41000, SERVER_B, 80, SYN);
  ASSERT_TRUE(rewrite(a));
  ASSERT_TRUE(rewrite(b));
  const uint16_t qa = get16(a, 40), qb = get16(b, 40);
  ASSERT_EQ(qa, 41000);
  ASSERT_NE(qb, 41000);
  {
    kpxtest::FakeJvm jvm;
    EXPECT_EQ(Java_com_kestrin_kpx_NativeTcpSocketCache_getOriginalPort6(jvm.env(), nullptr, qb),
              41000);
    EXPECT_EQ(Java_com_kestrin_kpx_NativeTcpSocketCache_getOriginalPort6(jvm.env(), nullptr, qa),
              41000);
    EXPECT_NE(Java_com_kestrin_kpx_NativeTcpSocketCache_getCacheEntry6(jvm.env(), nullptr, qb),
              nullptr);
  }
  kpxlog::Capture capture;
  kpxtest::FakeJvm jvm;
  for (jint key : {-1, 41001, 65536}) {
    EXPECT_EQ(Java_com_kestrin_kpx_NativeTcpSocketCache_getCacheEntry6(jvm.env(), nullptr, key),
              nullptr)
        << key;
    EXPECT_EQ(Java_com_kestrin_kpx_NativeTcpSocketCache_getOriginalPort6(jvm.env(), nullptr, key),
              0)
        << key;
  }
  EXPECT_EQ(jvm.byteArraysMade, 0);
  EXPECT_EQ(kpxtest::Counters().total(), 0u);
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
