// Linked with -Wl,--wrap=malloc: the wrapper below can refuse the flow table's pool.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "log/log_capture.h"
#include "packet/packet.h"
#include "tests/support/counters.h"
#include "tests/support/descriptors.h"
#include "tests/support/heap.h"
#include "tests/support/java_host.h"
#include "tests/support/log_lines.h"
#include "tests/support/loops.h"
#include "tests/support/packets.h"
#include "tests/support/sockets.h"
#include "udp/udp_cache.h"
#include "udp/udp_config.h"

namespace {
std::atomic<size_t> g_refusedSize{0};
std::atomic<int> g_poolAllocations{0};
}  // namespace

extern "C" void* __real_malloc(size_t size);
extern "C" void* __wrap_malloc(size_t size) {
  const size_t pool = sizeof(UDPCacheEntry) * size_t(currentRelayLimits().maxFlows);
  if (size == pool) ++g_poolAllocations;
  if (size == pool && g_refusedSize.exchange(0) == size) {
    errno = ENOMEM;
    return nullptr;
  }
  return __real_malloc(size);
}

namespace {

using namespace kpxtest;

TEST(FlowTableAllocation, AFailedPoolIsLoggedCountedAndTheNextFlowTriesAgain) {
  kpxlog::Capture capture;
  releaseFlowTable();
  Bytes first = udpPacket(ip(10, 0, 0, 1), 1000, PEER_ADDRESS, 7, payloadOf(3));
  Bytes second = udpPacket(ip(10, 0, 0, 1), 1001, PEER_ADDRESS, 7, payloadOf(3));
  Packet a(first.data(), unsigned(first.size()));
  Packet b(second.data(), unsigned(second.size()));
  Counters{};
  kpxlog_capture_begin();

  g_refusedSize = sizeof(UDPCacheEntry) * size_t(currentRelayLimits().maxFlows);
  EXPECT_EQ(addOrRetrieveEntry(a), nullptr);
  EXPECT_EQ(relayLog.lines(), std::vector<std::string>{"UDPCacheEntry allocation has failed!!"});
  EXPECT_EQ(Counters().at(ErrorStorage::ERR_UDP_FLOW_ALLOC, ENOMEM), 1u);
  EXPECT_EQ(g_udpFlows, nullptr);
  EXPECT_EQ(g_udpFlowCount, 0);

  // The refusal was for one call: the same datagram makes the pool and its flow now, and
  // no later flow allocates.
  g_poolAllocations = 0;
  UDPCacheEntry* made = addOrRetrieveEntry(a);
  ASSERT_NE(made, nullptr);
  EXPECT_NE(addOrRetrieveEntry(b), nullptr);
  EXPECT_EQ(g_udpFlowCount, 2);
  EXPECT_EQ(g_poolAllocations, 1);
  closeSockets();
  // A FLUSH keeps the pool.
  EXPECT_NE(addOrRetrieveEntry(a), nullptr);
  EXPECT_EQ(g_poolAllocations, 1);
  releaseFlowTable();
}

}  // namespace
