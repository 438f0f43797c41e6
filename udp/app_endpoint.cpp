/*
 * Keeps the live run's endpoint records in a fixed pool, where each record is either in one hash
 * bucket's chain or on the free list, both linked through nextInBucket. A lookup walks the chain
 * and, on a miss, moves a record over from the free list; the last release moves it back. The
 * table must be opened before any lookup, since the buckets and the mask come from there.
 */
#include "udp/app_endpoint.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "udp/flow_hash.h"
#include "udp/relay_run.h"
#include "udp/udp_poll.h"

static_assert(sizeof(AppEndpoint) == (sizeof(void*) == 8 ? 48 : 40),
              "the app endpoint record's size, as the README states it");

namespace {

AppEndpointTable& live() {
  return relayRun().endpoints;
}

uint32_t hashOf(uint32_t address, uint16_t port, uint8_t version) {
  // The version is shifted above the 16 bits of the port, so port 53 enters as 0x40035 for IPv4
  // and 0x60035 for IPv6.
  return finalizeHash(finalizeHash(live().seeds[0] ^ address) ^
                      finalizeHash(live().seeds[1] ^ port ^ (uint32_t{version} << 16)));
}

AppEndpoint*& bucketOf(uint32_t address, uint16_t port, uint8_t version) {
  return live().buckets[hashOf(address, port, version) & live().bucketMask];
}

void linkFreeList() {
  live().freeList = nullptr;
  // Runs downwards so that the list starts at pool[0] and records are first handed out in index
  // order.
  for (int i = live().capacity - 1; i >= 0; --i) {
    live().pool[i].socketFd = -2;
    live().pool[i].nextInBucket = live().freeList;
    live().freeList = &live().pool[i];
  }
}

AppEndpoint* findOrMake(uint32_t address, uint16_t port, uint8_t version,
                        const Ipv6Address* address6) {
  // A reference to the bucket's head itself, so that the assignment below puts the new record into
  // the table.
  AppEndpoint*& bucket = bucketOf(address, port, version);
  for (AppEndpoint* endpoint = bucket; endpoint != nullptr; endpoint = endpoint->nextInBucket) {
    // Two IPv6 addresses can share a digest, so the full address decides; IPv4 passes null and
    // needs no such test.
    if (endpoint->address == address && endpoint->port == port && endpoint->ipVersion == version &&
        (address6 == nullptr || endpoint->address6 == *address6))
      return endpoint;
  }
  AppEndpoint* endpoint = live().freeList;
  if (endpoint == nullptr) return nullptr;
  live().freeList = endpoint->nextInBucket;
  endpoint->socketFd = -1;
  endpoint->flows = 0;
  endpoint->address = address;
  endpoint->port = port;
  endpoint->ipVersion = version;
  endpoint->sent = {};
  endpoint->refusedPort = 0;
  endpoint->address6 = address6 != nullptr ? *address6 : Ipv6Address{};
  endpoint->nextInBucket = bucket;
  bucket = endpoint;
  ++live().count;
  return endpoint;
}

void unlinkBucket(AppEndpoint* endpoint) {
  // Holding a pointer to the link, not to the record, lets the head and a middle record be removed
  // in the same way.
  AppEndpoint** link = &bucketOf(endpoint->address, endpoint->port, endpoint->ipVersion);
  while (*link != nullptr && *link != endpoint) link = &(*link)->nextInBucket;
  if (*link == endpoint) *link = endpoint->nextInBucket;
}

}  // namespace

bool openEndpointTable(int capacity) {
  const uint32_t buckets = hashBucketsFor(capacity);
  auto* pool =
      static_cast<AppEndpoint*>(std::malloc(sizeof(AppEndpoint) * static_cast<size_t>(capacity)));
  auto* heads = static_cast<AppEndpoint**>(std::calloc(buckets, sizeof(AppEndpoint*)));
  if (pool == nullptr || heads == nullptr) {
    // Saved because free may change errno, which the caller reads.
    const int error = errno;
    std::free(pool);
    std::free(heads);
    errno = error;
    return false;
  }
  live().pool = pool;
  live().buckets = heads;
  // Works as a mask only while the bucket count is a power of two: 8 buckets give 7.
  live().bucketMask = buckets - 1;
  live().capacity = capacity;
  live().count = 0;
  drawHashSeeds(live().seeds, AppEndpointTable::SEEDS);
  linkFreeList();
  return true;
}

void releaseEndpointTable() {
  std::free(live().pool);
  std::free(live().buckets);
  live() = AppEndpointTable{};
}

AppEndpoint* findOrMakeEndpoint(uint32_t address, uint16_t port) {
  return findOrMake(address, port, 4, nullptr);
}

AppEndpoint* findOrMakeEndpoint6(const Ipv6Address& address, uint16_t port) {
  return findOrMake(digestAddress6(address.bytes, live().seeds[2]), port, 6, &address);
}

void releaseEndpoint(AppEndpoint* endpoint, bool closeSocket) {
  // With two holds the count drops to 1 and the record stays; with one it drops to 0 and goes on.
  // A record at 0 skips the decrement and is freed too.
  if (endpoint->flows > 0 && --endpoint->flows > 0) return;
  if (endpoint->socketFd >= 0) {
    forgetReadyEndpoint(endpoint);
    if (closeSocket) {
      // Must precede close, after which the same descriptor number may belong to another file.
      unwatchFlowSocket(endpoint->socketFd);
      close(endpoint->socketFd);
    }
  }
  // Must run while the key and nextInBucket are intact: the key finds the chain, and the link is
  // overwritten for the free list below.
  unlinkBucket(endpoint);
  endpoint->socketFd = -2;
  endpoint->nextInBucket = live().freeList;
  live().freeList = endpoint;
  --live().count;
}

int32_t endpointCount() {
  return live().count;
}
