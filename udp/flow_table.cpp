#include "udp/flow_table.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/net_constants.h"
#include "errors/error_storage.h"
#include "log/log.h"
#include "log/rate_limit.h"
#include "packet/packet.h"
#include "packet/packet6.h"
#include "udp/app_endpoint.h"
#include "udp/flow_hash.h"
#include "udp/relay_figures.h"
#include "udp/relay_run.h"
#include "udp/relay_tag.h"
#include "udp/udp_config.h"
#include "udp/udp_poll.h"

namespace {
// The wait for an idle deadline is stretched by this much, so that flows whose deadlines
// lie this close together are closed by one wakeup.
constexpr int64_t EXPIRY_SLACK_MS = 250;
}  // namespace

namespace {

// The seed of the IPv6 digests; the others are of the bucket hash's words.
constexpr int DIGEST_SEED = 3;
constexpr int SEEDS = FlowTableState::SEEDS;

FlowTableState& live() {
  return relayRun().flows;
}

// What finds a flow: the protocol and the four-tuple, as UDPCacheEntry holds them. An IPv6
// key carries the addresses themselves too, its srcIP and dstIP their digests.
struct FlowKey {
  uint8_t protocol;
  uint32_t srcIP;
  uint32_t dstIP;
  uint16_t srcPort;
  uint16_t dstPort;
  uint8_t ipVersion = 4;
  const FlowAddresses6* addresses6 = nullptr;  // IPv6 only
};

FlowKey keyOf(const Packet& packet) {
  const uint8_t protocol = packet.getProtocol();
  if (protocol != PROTO_ICMP)
    return {protocol, packet.getSrcIP(), packet.getDstIP(), packet.getSrcPort(),
            packet.getDstPort()};
  // The echo identifier, bytes 4 and 5 of the ICMP header.
  const unsigned char* icmp = packet.getData() + packet.getHeaderLength();
  const auto id = static_cast<uint16_t>((icmp[4] << 8) | icmp[5]);
  return {protocol, packet.getSrcIP(), packet.getDstIP(), id, 0};
}

// 32 bits of an IPv6 address under the table's digest seed.
uint32_t digest(const Ipv6Address& address) {
  return digestAddress6(address.bytes, live().seeds[DIGEST_SEED]);
}

FlowKey keyOf(const Packet6& packet, const FlowAddresses6& addresses) {
  FlowKey key{PROTO_UDP, digest(addresses.src), digest(addresses.dst), packet.getSrcPort(),
              packet.getDstPort()};
  if (packet.getNextHeader() == PROTO_ICMPV6) {
    // The echo identifier, bytes 4 and 5 of the ICMPv6 header.
    const unsigned char* icmp = packet.getData() + IPV6_HEADER_SIZE;
    key.protocol = PROTO_ICMPV6;
    key.srcPort = static_cast<uint16_t>((icmp[4] << 8) | icmp[5]);
    key.dstPort = 0;
  }
  key.ipVersion = 6;
  key.addresses6 = &addresses;
  return key;
}

size_t indexOf(const UDPCacheEntry& flow) {
  return static_cast<size_t>(&flow - live().pool);
}

FlowKey keyOf(const UDPCacheEntry& flow) {
  FlowKey key{flow.protocol, flow.srcIP, flow.dstIP, flow.srcPort, flow.dstPort};
  key.ipVersion = flow.ipVersion;
  if (flow.ipVersion == 6) key.addresses6 = &live().addresses6[indexOf(flow)];
  return key;
}

// Each of the three words of the four-tuple goes through the full finalizer under a seed
// of its own, independently of the others (so the three run side by side), and what they
// give, with the protocol and version, through it once more. Without the seeds, an app can
// neither predict a word's contribution nor choose two keys whose contributions cancel.
uint32_t hashKey(const FlowKey& key) {
  const uint32_t ports = (uint32_t{key.srcPort} << 16) | key.dstPort;
  const uint32_t mixed = finalizeHash(live().seeds[0] ^ key.srcIP) ^
                         finalizeHash(live().seeds[1] ^ key.dstIP) ^
                         finalizeHash(live().seeds[2] ^ ports);
  return finalizeHash(mixed ^ key.protocol ^ (uint32_t{key.ipVersion} << 8));
}

UDPCacheEntry*& bucketOf(const FlowKey& key) {
  return live().buckets[hashKey(key) & live().bucketMask];
}

void forgetKindLists() {
  for (int kind = 0; kind < FLOW_KINDS; ++kind)
    live().newestOfKind[kind] = live().oldestOfKind[kind] = nullptr;
}

void linkFreeList() {
  live().freeList = nullptr;
  for (int i = live().capacity - 1; i >= 0; --i) {
    live().pool[i].socketFd = -2;
    live().pool[i].nextEntry = live().freeList;
    live().freeList = &live().pool[i];
  }
}

// The pool and the buckets for limits; the table must not be open.
bool makeTable(const RelayLimits& limits) {
  const uint32_t buckets = hashBucketsFor(limits.maxFlows);
  auto* pool = static_cast<UDPCacheEntry*>(
      std::malloc(sizeof(UDPCacheEntry) * static_cast<size_t>(limits.maxFlows)));
  auto* heads = static_cast<UDPCacheEntry**>(std::malloc(sizeof(UDPCacheEntry*) * buckets));
  if (pool == nullptr || heads == nullptr || !openEndpointTable(limits.maxFlows)) {
    const int error = errno;
    std::free(pool);
    std::free(heads);
    KPX_LOG_LIMITED(ANDROID_LOG_ERROR, RELAY_TAG, "UDPCacheEntry allocation has failed!!");
    ErrorStorage::incrementCounter(ErrorStorage::ERR_UDP_FLOW_ALLOC, error);
    return false;
  }
  std::memset(heads, 0, sizeof(UDPCacheEntry*) * buckets);
  live().pool = pool;
  live().buckets = heads;
  live().bucketMask = buckets - 1;
  live().capacity = limits.maxFlows;
  live().kindTimeoutMs[FLOW_LONG_LIVED] = limits.idleTimeoutMs;
  live().kindTimeoutMs[FLOW_SHORT_LIVED] = limits.shortIdleTimeoutMs;
  live().oldest = nullptr;
  forgetKindLists();
  live().probed = false;
  drawHashSeeds(live().seeds, SEEDS);
  linkFreeList();
  return true;
}

// Makes the table at a run's first flow, with the limits then in force.
bool ensureTable() {
  return live().pool != nullptr || makeTable(currentRelayLimits());
}

bool sameKey(const UDPCacheEntry& flow, const FlowKey& key) {
  if (flow.protocol != key.protocol || flow.srcIP != key.srcIP || flow.dstIP != key.dstIP ||
      flow.srcPort != key.srcPort || flow.dstPort != key.dstPort || flow.ipVersion != key.ipVersion)
    return false;
  if (key.ipVersion != 6) return true;
  const FlowAddresses6& held = live().addresses6[indexOf(flow)];
  return held.src == key.addresses6->src && held.dst == key.addresses6->dst;
}

// Whether flow is a record of the pool that holds a flow (a stranger is neither).
bool inTable(const UDPCacheEntry* flow) {
  const auto at = reinterpret_cast<uintptr_t>(flow);
  const auto first = reinterpret_cast<uintptr_t>(live().pool);
  const auto end = reinterpret_cast<uintptr_t>(live().pool + live().capacity);
  return live().pool != nullptr && at >= first && at < end && flow->socketFd != -2;
}

// The two activity lists, of all flows and of each kind, differ by their links and ends.
using Link = UDPCacheEntry* UDPCacheEntry::*;

template <Link next, Link prev>
void unlinkFrom(UDPCacheEntry*& newest, UDPCacheEntry*& oldest, UDPCacheEntry* flow) {
  if (flow->*prev != nullptr)
    (flow->*prev)->*next = flow->*next;
  else
    newest = flow->*next;
  if (flow->*next != nullptr)
    (flow->*next)->*prev = flow->*prev;
  else
    oldest = flow->*prev;
}

template <Link next, Link prev>
void linkAtHead(UDPCacheEntry*& newest, UDPCacheEntry*& oldest, UDPCacheEntry* flow) {
  flow->*prev = nullptr;
  flow->*next = newest;
  if (newest != nullptr)
    newest->*prev = flow;
  else
    oldest = flow;
  newest = flow;
}

void unlinkActivity(UDPCacheEntry* flow) {
  unlinkFrom<&UDPCacheEntry::nextEntry, &UDPCacheEntry::prevEntry>(live().newest, live().oldest,
                                                                   flow);
  unlinkFrom<&UDPCacheEntry::nextOfKind, &UDPCacheEntry::prevOfKind>(
      live().newestOfKind[flow->kind], live().oldestOfKind[flow->kind], flow);
}

void linkNewest(UDPCacheEntry* flow) {
  linkAtHead<&UDPCacheEntry::nextEntry, &UDPCacheEntry::prevEntry>(live().newest, live().oldest,
                                                                   flow);
  linkAtHead<&UDPCacheEntry::nextOfKind, &UDPCacheEntry::prevOfKind>(
      live().newestOfKind[flow->kind], live().oldestOfKind[flow->kind], flow);
}

// DNS and echo flows are short-lived: a question and its answers.
FlowKind kindOf(const FlowKey& key) {
  const bool echo = key.protocol == PROTO_ICMP || key.protocol == PROTO_ICMPV6;
  return echo || key.dstPort == DNS_PORT ? FLOW_SHORT_LIVED : FLOW_LONG_LIVED;
}

void unlinkBucket(UDPCacheEntry* flow) {
  UDPCacheEntry** link = &bucketOf(keyOf(*flow));
  while (*link != nullptr && *link != flow) link = &(*link)->nextInBucket;
  if (*link == flow) *link = flow->nextInBucket;
}

// A record back on the free list is marked by socketFd -2, so that it is never taken for a
// flow of the table.
void releaseRecord(UDPCacheEntry* flow) {
  forgetReadyFlow(flow);
  flow->socketFd = -2;
  flow->prevEntry = nullptr;
  flow->nextInBucket = nullptr;
  flow->nextEntry = live().freeList;
  live().freeList = flow;
}

// Takes a record from the free list, which the caller has made sure is not empty.
UDPCacheEntry* newEntry(const FlowKey& key, UDPCacheEntry*& bucket) {
  UDPCacheEntry* flow = live().freeList;
  live().freeList = flow->nextEntry;
  flow->socketFd = -1;
  flow->endpoint = nullptr;
  flow->srcIP = key.srcIP;
  flow->dstIP = key.dstIP;
  flow->srcPort = key.srcPort;
  flow->dstPort = key.dstPort;
  flow->protocol = key.protocol;
  flow->ipVersion = key.ipVersion;
  flow->kind = kindOf(key);
  if (key.ipVersion == 6) live().addresses6[indexOf(*flow)] = *key.addresses6;
  flow->lastActivity = udpNowMs();
  flow->nextInBucket = bucket;
  bucket = flow;
  linkNewest(flow);
  ++live().count;
  startRelayFigures(*flow);
  return flow;
}

bool expired(const UDPCacheEntry& flow, int64_t now) {
  return now - flow.lastActivity > live().kindTimeoutMs[flow.kind];
}

// Whether the descriptor still refers to a socket.
bool socketUsable(const UDPCacheEntry& flow) {
  int value = 1;
  socklen_t length = sizeof value;
  return getsockopt(flow.socketFd, SOL_SOCKET, SO_REUSEADDR, &value, &length) != -1;
}

// The first line of a collection that closes or probes something, once per collection. A
// flow's deadline starts a collection, so a flood's flows could start one each: the lines of
// a collection go through the limiter, as every line that a flow can cause.
void logCollectionStart(bool& logged) {
  if (logged) return;
  logged = true;
  KPX_LOG_LIMITED(ANDROID_LOG_DEBUG, RELAY_TAG, " -- GARBAGE COLLECTION STARTED (size=%d) --",
                  live().count);
}

// The least recently active flow past its kind's deadline; null when none is. O(kinds).
UDPCacheEntry* oldestExpired(int64_t now) {
  UDPCacheEntry* found = nullptr;
  for (UDPCacheEntry* flow : live().oldestOfKind)
    if (flow != nullptr && expired(*flow, now) &&
        (found == nullptr || flow->lastActivity < found->lastActivity))
      found = flow;
  return found;
}

// Closes the flows past their deadline, oldest first; the number closed.
int closeExpired(int64_t now, bool& logged) {
  int closed = 0;
  for (UDPCacheEntry* flow = oldestExpired(now); flow != nullptr; flow = oldestExpired(now)) {
    logCollectionStart(logged);
    KPX_LOG_LIMITED(ANDROID_LOG_DEBUG, RELAY_TAG, " -- CLOSED [%0d] --", flow->socketFd);
    endRelayFigures(*flow, FlowEnd::kIdle);
    closeFlowSocket(flow);
    deleteCacheEntry(flow);
    ++closed;
  }
  return closed;
}

void probeSockets(int64_t now, bool& logged) {
  if (live().probed && now - live().lastProbe < live().kindTimeoutMs[FLOW_LONG_LIVED]) return;
  live().probed = true;
  live().lastProbe = now;
  if (live().newest == nullptr) return;
  logCollectionStart(logged);
  UDPCacheEntry* flow = live().newest;
  while (flow != nullptr) {
    if (socketUsable(*flow)) {
      flow = flow->nextEntry;
      continue;
    }
    // The descriptor was closed elsewhere; closing it here could hit an unrelated file.
    KPX_LOG_LIMITED(ANDROID_LOG_ERROR, RELAY_TAG, "UDP SOCKET %d BECAME INVALID", flow->socketFd);
    endRelayFigures(*flow, FlowEnd::kFailed);
    flow = deleteCacheEntry(flow);
    ErrorStorage::incrementCounter(ErrorStorage::ERR_UDP_SOCKET_INVALID, errno);
  }
}

}  // namespace

UDPCacheEntry* newestFlow() {
  return live().newest;
}

int32_t flowCount() {
  return live().count;
}

int64_t udpNowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

namespace {

// The record of key, touched; a new one when there is none, for which the oldest flow is
// evicted when the table is full.
UDPCacheEntry* findOrAdd(const FlowKey& key) {
  UDPCacheEntry*& bucket = bucketOf(key);
  for (UDPCacheEntry* flow = bucket; flow != nullptr; flow = flow->nextInBucket) {
    if (sameKey(*flow, key)) {
      touchFlow(flow);
      return flow;
    }
  }
  if (live().freeList == nullptr) evictOldestFlow(nullptr, 0);
  return newEntry(key, bucket);
}

// The side table of IPv6 addresses, made at the run's first IPv6 flow. False, logged and
// counted, when it cannot be had.
bool ensureAddresses6() {
  if (live().addresses6 != nullptr) return true;
  live().addresses6 = static_cast<FlowAddresses6*>(
      std::malloc(sizeof(FlowAddresses6) * static_cast<size_t>(live().capacity)));
  if (live().addresses6 != nullptr) return true;
  const int error = errno;
  KPX_LOG_LIMITED(ANDROID_LOG_ERROR, RELAY_TAG, "UDPCacheEntry allocation has failed!!");
  ErrorStorage::incrementCounter(ErrorStorage::ERR_UDP_FLOW_ALLOC, error);
  return false;
}

}  // namespace

UDPCacheEntry* addOrRetrieveEntry(Packet& packet) {
  if (!ensureTable()) return nullptr;
  return findOrAdd(keyOf(packet));
}

UDPCacheEntry* addOrRetrieveEntry(Packet6& packet) {
  if (!ensureTable() || !ensureAddresses6()) return nullptr;
  const FlowAddresses6 addresses{packet.getSrc(), packet.getDst()};
  return findOrAdd(keyOf(packet, addresses));
}

bool flowHolds(const UDPCacheEntry& flow, const Packet& packet) {
  return sameKey(flow, keyOf(packet));
}

bool flowHolds(const UDPCacheEntry& flow, const Packet6& packet) {
  const FlowAddresses6 addresses{packet.getSrc(), packet.getDst()};
  return sameKey(flow, keyOf(packet, addresses));
}

namespace {

// The flow of key, untouched; null when there is none.
UDPCacheEntry* find(const FlowKey& key) {
  if (live().pool == nullptr) return nullptr;
  for (UDPCacheEntry* flow = bucketOf(key); flow != nullptr; flow = flow->nextInBucket)
    if (sameKey(*flow, key)) return flow;
  return nullptr;
}

}  // namespace

UDPCacheEntry* findEntry(Packet& packet) {
  return find(keyOf(packet));
}

UDPCacheEntry* findEntry(Packet6& packet) {
  if (live().addresses6 == nullptr) return nullptr;
  const FlowAddresses6 addresses{packet.getSrc(), packet.getDst()};
  return find(keyOf(packet, addresses));
}

UDPCacheEntry* findUdpFlow(uint32_t src, uint16_t srcPort, uint32_t dst, uint16_t dstPort) {
  return find({PROTO_UDP, src, dst, srcPort, dstPort});
}

UDPCacheEntry* findUdpFlow6(const Ipv6Address& src, uint16_t srcPort, const Ipv6Address& dst,
                            uint16_t dstPort) {
  if (live().addresses6 == nullptr) return nullptr;
  const FlowAddresses6 addresses{src, dst};
  FlowKey key{PROTO_UDP, digest(src), digest(dst), srcPort, dstPort};
  key.ipVersion = 6;
  key.addresses6 = &addresses;
  return find(key);
}

AppEndpoint* appEndpointOf(const UDPCacheEntry& flow) {
  const FlowAddresses6* addresses = flowAddresses6(flow);
  return addresses != nullptr ? findOrMakeEndpoint6(addresses->src, flow.srcPort)
                              : findOrMakeEndpoint(flow.srcIP, flow.srcPort);
}

void holdEndpointSocket(UDPCacheEntry* flow, AppEndpoint* endpoint) {
  ++endpoint->flows;
  flow->endpoint = endpoint;
  flow->socketFd = endpoint->socketFd;
}

const FlowAddresses6* flowAddresses6(const UDPCacheEntry& flow) {
  return flow.ipVersion == 6 ? &live().addresses6[indexOf(flow)] : nullptr;
}

int64_t flowIdleTimeoutMs(const UDPCacheEntry& flow) {
  return live().kindTimeoutMs[flow.kind];
}

void touchFlow(UDPCacheEntry* flow) {
  flow->lastActivity = udpNowMs();
  if (flow == live().newest) return;
  unlinkActivity(flow);
  linkNewest(flow);
}

UDPCacheEntry* deleteCacheEntry(UDPCacheEntry* flow) {
  if (live().newest == nullptr || !inTable(flow)) return nullptr;
  UDPCacheEntry* next = flow->nextEntry;
  KPX_LOG_LIMITED(ANDROID_LOG_DEBUG, RELAY_TAG, "DELETED %p = %d", static_cast<void*>(flow),
                  flow->socketFd);
  endRelayFigures(*flow, FlowEnd::kClosed);  // unless a caller has named the end
  if (flow->endpoint != nullptr) releaseEndpoint(flow->endpoint, false);
  flow->endpoint = nullptr;
  unlinkActivity(flow);
  unlinkBucket(flow);
  releaseRecord(flow);
  --live().count;
  return next;
}

namespace {

void evict(UDPCacheEntry* victim, int detail) {
  KPX_LOG_LIMITED(ANDROID_LOG_ERROR, RELAY_TAG,
                  "UDP FLOW [%d] EVICTED, the least recently active of %d: %s", victim->socketFd,
                  live().count, detail == 0 ? "the table is full" : strerror(detail));
  endRelayFigures(*victim, FlowEnd::kEvicted);
  closeFlowSocket(victim);
  deleteCacheEntry(victim);
  ErrorStorage::incrementCounter(ErrorStorage::ERR_UDP_FLOW_EVICTED, detail);
}

// How many of the least recently active flows a search for a descriptor to free looks at.
constexpr int DESCRIPTOR_SEARCH = 64;

// Whether closing flow's socket gives its descriptor back.
bool holdsSocketAlone(const UDPCacheEntry& flow) {
  return flow.endpoint != nullptr ? flow.endpoint->flows == 1 : flow.socketFd >= 0;
}

// Evicts the least recently active flow but keep whose socket is its alone, among the
// DESCRIPTOR_SEARCH least recently active; false when there is none.
bool evictForDescriptor(const UDPCacheEntry* keep, int error) {
  UDPCacheEntry* victim = live().oldest;
  for (int looked = 0; victim != nullptr && looked < DESCRIPTOR_SEARCH; ++looked) {
    if (victim != keep && holdsSocketAlone(*victim)) {
      evict(victim, error);
      return true;
    }
    victim = victim->prevEntry;
  }
  return false;
}

}  // namespace

bool evictOldestFlow(const UDPCacheEntry* keep, int detail) {
  UDPCacheEntry* victim = live().oldest;
  if (victim == keep && victim != nullptr) victim = victim->prevEntry;
  if (victim == nullptr) return false;
  evict(victim, detail);
  return true;
}

void closeFlowSocket(UDPCacheEntry* flow) {
  if (flow->endpoint != nullptr) {
    releaseEndpoint(flow->endpoint, true);
    flow->endpoint = nullptr;
  } else if (flow->socketFd >= 0) {
    unwatchFlowSocket(flow->socketFd);
    close(flow->socketFd);
  }
  flow->socketFd = -1;
}

void dropFlow(UDPCacheEntry* flow) {
  endRelayFigures(*flow, FlowEnd::kFailed);
  closeFlowSocket(flow);
  deleteCacheEntry(flow);
}

int openEvicting(const UDPCacheEntry* flow, int (*open)(const UDPCacheEntry&)) {
  int fd = open(*flow);
  if (fd == -1 && (errno == EMFILE || errno == ENFILE) && evictForDescriptor(flow, errno))
    fd = open(*flow);
  return fd;
}

void closeSockets() {
  __android_log_print(ANDROID_LOG_DEBUG, RELAY_TAG, "Closing all remote UDP sockets:");
  forgetAllReadyFlows();
  for (UDPCacheEntry* flow = live().newest; flow != nullptr; flow = flow->nextEntry) {
    KPX_LOG_LIMITED(ANDROID_LOG_DEBUG, RELAY_TAG, "    [%d]", flow->socketFd);
    endRelayFigures(*flow, FlowEnd::kRunStopped);
    closeFlowSocket(flow);
  }
  live().newest = nullptr;
  live().count = 0;
  if (live().pool == nullptr) return;
  std::memset(live().buckets, 0, sizeof(UDPCacheEntry*) * (live().bucketMask + 1));
  live().oldest = nullptr;
  forgetKindLists();
  linkFreeList();
}

bool openFlowTable(const RelayLimits& limits) {
  releaseFlowTable();
  return makeTable(limits);
}

void releaseFlowTable() {
  closeSockets();
  if (live().pool != nullptr) releaseEndpointTable();
  std::free(live().pool);
  std::free(live().buckets);
  std::free(live().addresses6);
  live() = FlowTableState{};
}

void collectGarbage(int64_t now) {
  if (live().pool == nullptr) return;
  bool logged = false;
  closeExpired(now, logged);
  probeSockets(now, logged);
  if (logged)
    KPX_LOG_LIMITED(ANDROID_LOG_DEBUG, RELAY_TAG, " -- GARBAGE COLLECTION DONE (size=%d) --",
                    live().count);
}

void collectGarbage() {
  collectGarbage(udpNowMs());
}

int udpMillisUntilNextDeadline(int64_t now) {
  bool any = false;
  int64_t deadline = 0;  // the first moment at which a flow is past its timeout
  for (int kind = 0; kind < FLOW_KINDS; ++kind) {
    const UDPCacheEntry* oldest = live().oldestOfKind[kind];
    if (oldest == nullptr) continue;
    const int64_t at = oldest->lastActivity + live().kindTimeoutMs[kind] + 1;
    if (!any || at < deadline) deadline = at;
    any = true;
  }
  if (!any) return -1;
  const int64_t wait = deadline + EXPIRY_SLACK_MS - now;
  if (wait <= 0) return 0;
  return wait > INT32_MAX ? INT32_MAX : static_cast<int>(wait);
}

int longestBucketLength() {
  int longest = 0;
  for (uint32_t i = 0; live().buckets != nullptr && i <= live().bucketMask; ++i) {
    int length = 0;
    for (const UDPCacheEntry* f = live().buckets[i]; f != nullptr; f = f->nextInBucket) ++length;
    if (length > longest) longest = length;
  }
  return longest;
}

int udpMillisUntilNextDeadline() {
  return udpMillisUntilNextDeadline(udpNowMs());
}
