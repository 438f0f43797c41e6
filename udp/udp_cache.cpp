/*
 * Keeps the relay's UDP flows in a singly linked list headed by g_udpFlows, found by a linear
 * search on the four-tuple. A lookup refreshes the flow it finds or pushes a new record that has
 * no socket yet. Removal takes two steps, closeFlowSocket and then deleteCacheEntry, because
 * unlinking frees the record that holds the descriptor. The garbage collection walks the same list
 * and goes on from the successor that deleteCacheEntry returns, while closeSockets frees
 * everything without unlinking record by record.
 */
#include "udp/udp_cache.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "errors/error_storage.h"
#include "log/log.h"
#include "packet/packet.h"
#include "udp/udp_poll.h"

namespace {
constexpr const char* TAG = "[NDK] UdpHookHandler";
// A flow idle for longer than this many seconds is closed by the garbage collection.
constexpr uint32_t FLOW_IDLE_LIMIT = 10;
}  // namespace

UDPCacheEntry* g_udpFlows = nullptr;
int32_t g_udpFlowCount = 0;

namespace {

bool sameTuple(const UDPCacheEntry& flow, uint32_t srcIP, uint32_t dstIP, uint16_t srcPort,
               uint16_t dstPort) {
  return flow.srcIP == srcIP && flow.dstIP == dstIP && flow.srcPort == srcPort &&
         flow.dstPort == dstPort;
}

UDPCacheEntry* newEntry(const Packet& packet) {
  auto* flow = static_cast<UDPCacheEntry*>(std::malloc(sizeof(UDPCacheEntry)));
  if (flow == nullptr) {
    __android_log_print(ANDROID_LOG_ERROR, TAG, "UDPCacheEntry allocation has failed!!");
    ErrorStorage::incrementCounter(ErrorStorage::ERR_UDP_FLOW_ALLOC, errno);
    return nullptr;
  }
  flow->nextEntry = g_udpFlows;
  // malloc leaves the record uninitialised, so every field has to be set here before the record
  // becomes the head.
  flow->socketFd = -1;
  flow->srcIP = packet.getSrcIP();
  flow->dstIP = packet.getDstIP();
  flow->srcPort = packet.getSrcPort();
  flow->dstPort = packet.getDstPort();
  flow->lastActivity = time(nullptr);
  g_udpFlows = flow;
  ++g_udpFlowCount;
  return flow;
}

void freeEntry(UDPCacheEntry* flow) {
  __android_log_print(ANDROID_LOG_DEBUG, TAG, "DELETED %p = %d", static_cast<void*>(flow),
                      flow->socketFd);
  // Must come before the free, or the ready sockets of the last wait could still lead to a freed
  // record.
  forgetReadyFlow(flow);
  std::free(flow);
}

bool expired(const UDPCacheEntry& flow) {
  // An idle time of 10 stays and 11 goes. If the clock was set back, a difference of -1 becomes
  // 4294967295 in the cast and the flow expires.
  return static_cast<uint32_t>(time(nullptr) - flow.lastActivity) > FLOW_IDLE_LIMIT;
}

// Whether the descriptor still refers to a socket.
bool socketUsable(const UDPCacheEntry& flow) {
  // Only the call's success matters; the option's value is ignored.
  int value = 1;
  socklen_t length = sizeof value;
  return getsockopt(flow.socketFd, SOL_SOCKET, SO_REUSEADDR, &value, &length) != -1;
}

}  // namespace

UDPCacheEntry* addOrRetrieveEntry(Packet& packet) {
  const uint32_t srcIP = packet.getSrcIP();
  const uint32_t dstIP = packet.getDstIP();
  const uint16_t srcPort = packet.getSrcPort();
  const uint16_t dstPort = packet.getDstPort();
  for (UDPCacheEntry* flow = g_udpFlows; flow != nullptr; flow = flow->nextEntry) {
    if (sameTuple(*flow, srcIP, dstIP, srcPort, dstPort)) {
      flow->lastActivity = time(nullptr);
      return flow;
    }
  }
  return newEntry(packet);
}

UDPCacheEntry* deleteCacheEntry(UDPCacheEntry* flow) {
  if (g_udpFlows == nullptr) return nullptr;
  if (flow == g_udpFlows) {
    g_udpFlows = flow->nextEntry;
    freeEntry(flow);
    g_udpFlowCount = g_udpFlows == nullptr ? 0 : g_udpFlowCount - 1;
    return g_udpFlows;
  }
  for (UDPCacheEntry* before = g_udpFlows; before->nextEntry != nullptr;
       before = before->nextEntry) {
    // Compares the successor, so that its predecessor is at hand for the unlinking.
    if (before->nextEntry != flow) continue;
    before->nextEntry = flow->nextEntry;
    freeEntry(flow);
    --g_udpFlowCount;
    return before->nextEntry;
  }
  return nullptr;
}

void closeFlowSocket(UDPCacheEntry* flow) {
  // Done while the number still belongs to this socket; once closed, it can be given to another
  // descriptor.
  unwatchFlowSocket(flow->socketFd);
  close(flow->socketFd);
}

void closeSockets() {
  __android_log_print(ANDROID_LOG_DEBUG, TAG, "Closing all remote UDP sockets:");
  // The loop below frees records directly, not through freeEntry, so the ready flows are dropped
  // all at once first.
  forgetAllReadyFlows();
  UDPCacheEntry* flow = g_udpFlows;
  while (flow != nullptr) {
    // Read before the free, after which the record must not be touched.
    UDPCacheEntry* next = flow->nextEntry;
    __android_log_print(ANDROID_LOG_DEBUG, TAG, "    [%d]", flow->socketFd);
    closeFlowSocket(flow);
    std::free(flow);
    flow = next;
  }
  g_udpFlows = nullptr;
  g_udpFlowCount = 0;
}

void collectGarbage() {
  __android_log_print(ANDROID_LOG_DEBUG, TAG, " -- GARBAGE COLLECTION STARTED (size=%d) --",
                      g_udpFlowCount);
  UDPCacheEntry* flow = g_udpFlows;
  while (flow != nullptr) {
    if (expired(*flow)) {
      __android_log_print(ANDROID_LOG_DEBUG, TAG, " -- CLOSED [%0d] --", flow->socketFd);
      closeFlowSocket(flow);
      flow = deleteCacheEntry(flow);
    } else if (!socketUsable(*flow)) {
      // The descriptor was closed elsewhere; closing it here could hit an unrelated file.
      __android_log_print(ANDROID_LOG_ERROR, TAG, "UDP SOCKET %d BECAME INVALID", flow->socketFd);
      flow = deleteCacheEntry(flow);
      ErrorStorage::incrementCounter(ErrorStorage::ERR_UDP_SOCKET_INVALID, errno);
    } else {
      flow = flow->nextEntry;
    }
  }
  __android_log_print(ANDROID_LOG_DEBUG, TAG, " -- GARBAGE COLLECTION DONE (size=%d) --",
                      g_udpFlowCount);
}
