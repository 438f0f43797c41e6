#include "udp/flow_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bridge/callbacks.h"
#include "udp/error_queue.h"
#include "udp/flow_table.h"
#include "udp/relay_run.h"
#include "udp/udp_poll.h"

FlowSocketStep setUpFlowSocket(UDPCacheEntry* flow, int (*open)(const UDPCacheEntry&)) {
  const int fd = openEvicting(flow, open);
  if (fd == -1) return FlowSocketStep::kNotOpened;
  FlowSocketStep step = FlowSocketStep::kReady;
  // Without its error queue the socket still serves the flow (logged and counted).
  enableErrorQueue(fd, flow->ipVersion);
  if (!JNIUtils::protect(relayRun().env, fd))
    step = FlowSocketStep::kNotProtected;
  else if (!watchFlowSocket(fd, flow))
    step = FlowSocketStep::kNotWatched;
  if (step == FlowSocketStep::kReady) {
    flow->socketFd = fd;
    flow->sentTtl = 0;
    flow->sentMtuMode = 0;
    return step;
  }
  const int error = errno;
  close(fd);
  errno = error;
  return step;
}

void abandonFlow(UDPCacheEntry* flow, ErrorStorage::ErrorType type, int error) {
  deleteCacheEntry(flow);
  ErrorStorage::incrementCounter(type, error);
}

static_assert(sizeof(UDPCacheEntry) == (sizeof(void*) == 8 ? 72 : 56),
              "the flow record's size, as the README states it");

namespace {

constexpr unsigned char IPV4_DF = 0x40;  // in byte 6 of the IPv4 header

// The path-MTU mode of an IPv4 flow socket as sentMtuMode keeps it; 0 is the kernel's own.
constexpr uint8_t MTU_MODE_DF = 1;
constexpr uint8_t MTU_MODE_DONT = 2;

// The mode of a datagram with DF: DF set, the path's MTU learnt, and a datagram above the MTU
// learnt so far refused, never fragmented, as the app asked. The app learns the path's MTU
// as it would without the tunnel: the router's "fragmentation needed" comes back through the
// flow socket's error queue, and so does the refusal of a later datagram above it (a local
// EMSGSIZE with the MTU), both handed to the app as "fragmentation needed"
// (udp/error_relay.h), after which its kernel sends datagrams that fit.
constexpr int DF_MODE = IP_PMTUDISC_DO;

bool setOption(int fd, int level, int name, int value) {
  if (setsockopt(fd, level, name, &value, sizeof value) == 0) return true;
  const int error = errno;
  KPX_LOG_LIMITED(ANDROID_LOG_ERROR, RELAY_TAG, "relay: flow socket (%d) option %d not set: %s", fd,
                  name, strerror(error));
  ErrorStorage::incrementCounter(ErrorStorage::ERR_UDP_SENDTO, error);
  return false;
}

}  // namespace

bool sendsWithDontFragment(const UDPCacheEntry& flow) {
  return flow.ipVersion != 6 && flow.sentMtuMode == MTU_MODE_DF;
}

SendOptions sendOptionsOf(const unsigned char* packet) {
  if ((packet[0] >> 4) == 6) return {packet[7], false};
  return {packet[8], (packet[6] & IPV4_DF) != 0};
}

void applySendOptions(UDPCacheEntry* flow, SendOptions options) {
  const bool v6 = flow->ipVersion == 6;
  if (options.ttl != 0 && options.ttl != flow->sentTtl &&
      setOption(flow->socketFd, v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_UNICAST_HOPS : IP_TTL,
                options.ttl))
    flow->sentTtl = options.ttl;
  if (v6) return;
  const uint8_t mode = options.dontFragment ? MTU_MODE_DF : MTU_MODE_DONT;
  if (mode != flow->sentMtuMode && setOption(flow->socketFd, IPPROTO_IP, IP_MTU_DISCOVER,
                                             options.dontFragment ? DF_MODE : IP_PMTUDISC_DONT))
    flow->sentMtuMode = mode;
}
