#include "tun/tcp_cache.h"

#include <gtest/gtest.h>
#include <jni.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "log/log_capture.h"
#include "log/rate_limit.h"
#include "tests/support/log_lines.h"

extern "C" jlong JNICALL Java_com_kestrin_kpx_NativeTcpSocketCache_getCacheEntry(JNIEnv*, jobject,
                                                                                 jint);

namespace {

constexpr const char* TAG = "[NDK] TcpSocketCache";

jlong javaLookup(jint key) {
  return Java_com_kestrin_kpx_NativeTcpSocketCache_getCacheEntry(nullptr, nullptr, key);
}

kpxlog::Line unknownLine(int key) {
  return {ANDROID_LOG_ERROR, TAG,
          "UNKNOWN TcpCacheEntry queried in getCacheEntry for localPortKey=" + std::to_string(key) +
              "!!!"};
}

// Runs first: nothing in this process has stored an entry yet. The lookups of every key,
// which a proxy makes for connections that never passed the tunnel, write the rate limiter's
// lines and no more: the first, then at most a few a second, with the count of those not shown.
TEST(TcpCacheTest, ALoadedTableKnowsNoPort) {
  LogRateLimiter::resetAll();
  kpxlog::Capture capture;
  const kpxtest::RateLimitedLines limit;
  for (int key = 0; key < 65536; ++key) {
    ASSERT_EQ(javaLookup(key), 0) << key;
    TcpCacheEntry entry{};
    ASSERT_EQ(getCacheEntry(static_cast<unsigned short>(key), &entry), 0) << key;
  }
  const std::vector<kpxlog::Line> lines = capture.lines(TAG);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), unknownLine(0));
  EXPECT_LE(lines.size(), limit.most());
  const std::string unknown = "UNKNOWN TcpCacheEntry queried in getCacheEntry for localPortKey=";
  for (const kpxlog::Line& line : lines) {
    EXPECT_EQ(line.prio, ANDROID_LOG_ERROR);
    EXPECT_TRUE(line.text.rfind(unknown, 0) == 0 ||
                line.text.find("similar lines not shown") != std::string::npos)
        << line.text;
  }
}

TEST(TcpCacheTest, AStoredDestinationIsPackedForJava) {
  setCacheEntry(40000, 0xC6336407, 443);  // 198.51.100.7:443
  TcpCacheEntry entry{};
  ASSERT_EQ(getCacheEntry(40000, &entry), 1);
  EXPECT_EQ(entry.valid, 1);
  EXPECT_EQ(entry.dstIP, 0xC6336407u);
  EXPECT_EQ(entry.dstPort, 443);
  EXPECT_EQ(javaLookup(40000), static_cast<jlong>(0xC6336407000001BBull));
  EXPECT_EQ(javaLookup(40000), -4164875249160027717LL);
}

TEST(TcpCacheTest, TheHighestPortIsAPortLikeAnyOther) {
  setCacheEntry(65535, 0x0A000001, 65535);
  TcpCacheEntry entry{};
  ASSERT_EQ(getCacheEntry(65535, &entry), 1);
  EXPECT_EQ(entry.dstIP, 0x0A000001u);
  EXPECT_EQ(javaLookup(65535), static_cast<jlong>(0x0A0000010000FFFFull));
}

TEST(TcpCacheTest, TheLastStoreForAPortWins) {
  setCacheEntry(40100, 0xC6336407, 443);
  setCacheEntry(40100, 0xC6336408, 8080);
  EXPECT_EQ(javaLookup(40100), static_cast<jlong>(0xC633640800001F90ull));
}

TEST(TcpCacheTest, AnEntryForNoAddressAnswersJavaLikeNoEntry) {
  setCacheEntry(40200, 0, 0);
  kpxlog::Capture capture;
  EXPECT_EQ(javaLookup(40200), 0);
  EXPECT_TRUE(capture.lines().empty());
  TcpCacheEntry entry{};
  EXPECT_EQ(getCacheEntry(40200, &entry), 1);
}

TEST(TcpCacheTest, AnUnknownPortLeavesTheCallersEntryAlone) {
  LogRateLimiter::resetAll();
  kpxlog::Capture capture;
  TcpCacheEntry entry{7, 8, 9};
  EXPECT_EQ(getCacheEntry(40300, &entry), 0);
  EXPECT_EQ(entry.valid, 7);
  EXPECT_EQ(entry.dstPort, 8);
  EXPECT_EQ(entry.dstIP, 9u);
  EXPECT_EQ(javaLookup(40300), 0);
  EXPECT_EQ(capture.lines(), (std::vector<kpxlog::Line>{unknownLine(40300), unknownLine(40300)}));
}

TEST(TcpCacheTest, JavaKeysOutsideThePortRangeAreIllegal) {
  setCacheEntry(0, 0xC6336407, 443);  // what a key cut to 16 bits would find for 65536
  setCacheEntry(65535, 0xC6336407, 443);
  const struct {
    jint key;
    const char* text;
  } cases[] = {
      {65536, "ILLEGAL TcpCacheEntry key=65536!!!"},
      {-1, "ILLEGAL TcpCacheEntry key=-1!!!"},
      {INT_MIN, "ILLEGAL TcpCacheEntry key=-2147483648!!!"},
      {INT_MAX, "ILLEGAL TcpCacheEntry key=2147483647!!!"},
  };
  for (const auto& c : cases) {
    kpxlog::Capture capture;
    EXPECT_EQ(javaLookup(c.key), 0) << c.key;
    EXPECT_EQ(capture.lines(), (std::vector<kpxlog::Line>{{ANDROID_LOG_ERROR, TAG, c.text}}));
  }
}

// The proxy's threads read while the loop's thread stores. Every destination stored has a
// port equal to the low 16 bits of its address, so a reader that ever sees a mix of two
// stores, or a valid mark before the fields, finds the two apart.
TEST(TcpCacheTest, ReadersNeverSeeAHalfStoredEntry) {
  constexpr unsigned short kPorts[] = {41000, 41001, 41002, 41003};
  constexpr unsigned int kStores = 400000;
  std::atomic<bool> done{false};
  std::atomic<unsigned long> torn{0};
  std::atomic<unsigned long> seen{0};
  auto reader = [&] {
    while (!done.load(std::memory_order_acquire)) {
      for (unsigned short port : kPorts) {
        const TcpCacheEntry entry = loadCacheEntry(port);
        if (entry.valid == 0) continue;
        seen.fetch_add(1, std::memory_order_relaxed);
        if (entry.valid != 1 || entry.dstPort != (entry.dstIP & 0xFFFF)) torn.fetch_add(1);
        const jlong packed = javaLookup(port);
        if (static_cast<uint16_t>(packed) != static_cast<uint16_t>(packed >> 32)) torn.fetch_add(1);
      }
    }
  };
  std::thread readers[] = {std::thread(reader), std::thread(reader)};
  // The stores go on until the readers have read while they ran, however late a busy
  // machine schedules them (within ten seconds).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (unsigned int i = 0; i < kStores || (seen.load(std::memory_order_relaxed) < 1000 &&
                                           std::chrono::steady_clock::now() < deadline);
       ++i) {
    const unsigned int address = 0x01000000u * (1 + i % 200) + i;
    setCacheEntry(kPorts[i % 4], address, static_cast<unsigned short>(address));
  }
  done.store(true, std::memory_order_release);
  for (std::thread& t : readers) t.join();
  EXPECT_GT(seen.load(), 0u);
  EXPECT_EQ(torn.load(), 0u);
}

}  // namespace
