// Linked with -Wl,--wrap=malloc: the wrapper below can refuse the flow table's allocation.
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

namespace {
std::atomic<bool> g_refuseFlowRecord{false};
}

extern "C" void* __real_malloc(size_t size);
extern "C" void* __wrap_malloc(size_t size) {
  if (size == sizeof(UDPCacheEntry) && g_refuseFlowRecord.exchange(false)) {
    errno = ENOMEM;
    return nullptr;
  }
  return __real_malloc(size);
}

namespace {

using namespace kpxtest;

TEST(FlowTableAllocation, AFailedAllocationIsLoggedCountedAndLeavesTheTableAlone) {
  kpxlog::Capture capture;
  Bytes first = udpPacket(ip(10, 0, 0, 1), 1000, PEER_ADDRESS, 7, payloadOf(3));
  Bytes second = udpPacket(ip(10, 0, 0, 1), 1001, PEER_ADDRESS, 7, payloadOf(3));
  Packet a(first.data(), unsigned(first.size()));
  Packet b(second.data(), unsigned(second.size()));
  UDPCacheEntry* existing = addOrRetrieveEntry(a);
  ASSERT_NE(existing, nullptr);
  Counters{};

  g_refuseFlowRecord = true;
  EXPECT_EQ(addOrRetrieveEntry(b), nullptr);

  EXPECT_EQ(relayLog.lines(), std::vector<std::string>{"UDPCacheEntry allocation has failed!!"});
  EXPECT_EQ(Counters().at(ErrorStorage::ERR_UDP_FLOW_ALLOC, ENOMEM), 1u);
  EXPECT_EQ(g_udpFlows, existing);
  EXPECT_EQ(existing->nextEntry, nullptr);
  EXPECT_EQ(g_udpFlowCount, 1);
  // The refusal was for one call: the same datagram makes its flow now.
  UDPCacheEntry* made = addOrRetrieveEntry(b);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(g_udpFlowCount, 2);
  closeSockets();
}

}  // namespace
