// Linked with -Wl,--wrap=malloc: the wrapper below can refuse the flow table's pool or its
// side table of IPv6 addresses.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "log/log_capture.h"
#include "packet/packet.h"
#include "packet/packet6.h"
#include "tests/support/counters.h"
#include "tests/support/descriptors.h"
#include "tests/support/heap.h"
#include "tests/support/java_host.h"
#include "tests/support/log_lines.h"
#include "tests/support/loops.h"
#include "tests/support/packets.h"
#include "tests/support/packets6.h"
#include "tests/support/relay_run.h"
#include "tests/support/sockets.h"
#include "tests/support/sockets6.h"
#include "udp/flow_table.h"
#include "udp/udp_config.h"

namespace {
std::atomic<size_t> g_refusedSize{0};
std::atomic<int> g_poolAllocations{0};
}  // namespace

extern "C" void* __real_malloc(size_t size);
extern "C" void* __wrap_malloc(size_t size) {
  const size_t pool = sizeof(UDPCacheEntry) * size_t(currentRelayLimits().maxFlows);
  if (size == pool) ++g_poolAllocations;
  if (size != 0 && size == g_refusedSize.load() && g_refusedSize.exchange(0) == size) {
    errno = ENOMEM;
    return nullptr;
  }
  return __real_malloc(size);
}

namespace {

using namespace kpxtest;

TEST(FlowTableAllocation, AFailedPoolIsLoggedCountedAndTheNextFlowTriesAgain) {
  kpxlog::Capture capture;
  TestRelayRun relay;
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
  EXPECT_EQ(newestFlow(), nullptr);
  EXPECT_EQ(flowCount(), 0);

  // The refusal was for one call: the same datagram makes the pool and its flow now, and
  // no later flow allocates.
  g_poolAllocations = 0;
  UDPCacheEntry* made = addOrRetrieveEntry(a);
  ASSERT_NE(made, nullptr);
  EXPECT_NE(addOrRetrieveEntry(b), nullptr);
  EXPECT_EQ(flowCount(), 2);
  EXPECT_EQ(g_poolAllocations, 1);
  closeSockets();
  // A FLUSH keeps the pool.
  EXPECT_NE(addOrRetrieveEntry(a), nullptr);
  EXPECT_EQ(g_poolAllocations, 1);
}

// The side table of IPv6 addresses comes at the first IPv6 flow, for the whole cap; when it
// cannot be had, that IPv6 flow is refused, counted, and IPv4 flows go on.
TEST(FlowTableAllocation, AFailedIpv6SideTableRefusesThatFlowOnly) {
  kpxlog::Capture capture;
  TestRelayRun relay;
  Bytes packet4 = udpPacket(ip(10, 0, 0, 1), 1000, PEER_ADDRESS, 7, payloadOf(3));
  Bytes packet6 = udp6Packet(APP_ADDRESS6, 1000, PEER_ADDRESS6, 7, payloadOf(3));
  Packet v4(packet4.data(), unsigned(packet4.size()));
  Packet6 v6(packet6.data(), unsigned(packet6.size()));
  ASSERT_NE(addOrRetrieveEntry(v4), nullptr);
  Counters{};
  kpxlog_capture_begin();

  g_refusedSize = sizeof(FlowAddresses6) * size_t(currentRelayLimits().maxFlows);
  EXPECT_EQ(addOrRetrieveEntry(v6), nullptr);
  EXPECT_EQ(relayLog.lines(), std::vector<std::string>{"UDPCacheEntry allocation has failed!!"});
  EXPECT_EQ(Counters().mismatches({{ErrorStorage::ERR_UDP_FLOW_ALLOC, ENOMEM, 1}}), "");
  EXPECT_EQ(flowCount(), 1);
  ASSERT_NE(addOrRetrieveEntry(v4), nullptr);
  EXPECT_EQ(flowCount(), 1);

  UDPCacheEntry* flow6 = addOrRetrieveEntry(v6);
  ASSERT_NE(flow6, nullptr);
  EXPECT_EQ(flow6->ipVersion, 6);
  EXPECT_EQ(addOrRetrieveEntry(v6), flow6);
  EXPECT_EQ(flowCount(), 2);
}

}  // namespace
