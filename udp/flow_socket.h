// A new flow's socket, for UDP and echo flows alike: opened (out of descriptors, the least
// recently active other flow gives up its own, udp/flow_table.h), protected from the VPN
// through the host with the live run's environment, and registered with the run's wait set.
// Log lines go out with the relay's tag, at priority 6, rate-limited, one site for each
// failure of each kind of flow.
//
// Relay thread only.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "errors/error_storage.h"
#include "log/log.h"
#include "log/rate_limit.h"
#include "udp/relay_tag.h"

struct UDPCacheEntry;

// What a kind of flow says when its socket cannot be had: each line takes strerror(errno).
struct FlowSocketTexts {
  const char* notOpened;
  const char* notProtected;
  const char* notWatched;
  // Counted, with errno, when no socket could be opened or registered; a refused protection
  // counts as ERR_UDP_PROTECT.
  ErrorStorage::ErrorType failure;
};

enum class FlowSocketStep { kReady, kNotOpened, kNotProtected, kNotWatched };

// Opens the flow's socket with open and sets it up, its error queue on (udp/error_queue.h);
// kReady with socketFd set, or the step that failed, with errno set and the descriptor closed.
FlowSocketStep setUpFlowSocket(UDPCacheEntry* flow, int (*open)(const UDPCacheEntry&));

// The end of a flow whose socket could not be had: deleted, and counted under type with error.
void abandonFlow(UDPCacheEntry* flow, ErrorStorage::ErrorType type, int error);

// Gives a new flow its socket. On failure logs the step's line of texts, deletes the flow,
// counts the failure and returns false.
template <const FlowSocketTexts& texts>
bool openFlowSocket(UDPCacheEntry* flow, int (*open)(const UDPCacheEntry&)) {
  const FlowSocketStep step = setUpFlowSocket(flow, open);
  const int error = errno;
  switch (step) {
    case FlowSocketStep::kReady:
      return true;
    case FlowSocketStep::kNotOpened:
      KPX_LOG_LIMITED(ANDROID_LOG_ERROR, RELAY_TAG, texts.notOpened, strerror(error));
      abandonFlow(flow, texts.failure, error);
      return false;
    case FlowSocketStep::kNotProtected:
      KPX_LOG_LIMITED(ANDROID_LOG_ERROR, RELAY_TAG, texts.notProtected, strerror(error));
      abandonFlow(flow, ErrorStorage::ERR_UDP_PROTECT, error);
      return false;
    case FlowSocketStep::kNotWatched:
      KPX_LOG_LIMITED(ANDROID_LOG_ERROR, RELAY_TAG, texts.notWatched, strerror(error));
      abandonFlow(flow, texts.failure, error);
      return false;
  }
  return false;
}

// Whether a send failed only because the socket could not take the datagram at once.
inline bool sendWouldBlock(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS;
}

// What an application's packet asks of the path, as its IP header says: the TTL (IPv4) or
// hop limit (IPv6) it leaves with, and for IPv4 whether it may be fragmented on the way (DF
// clear). IPv6 is never fragmented on the way; its source fragments, as the kernel does
// without being told anything.
struct SendOptions {
  uint8_t ttl;
  bool dontFragment;
};

// The options of the IP packet at packet, whose fixed header (20 bytes for IPv4, 40 for
// IPv6) the caller has checked to lie within the bytes received.
SendOptions sendOptionsOf(const unsigned char* packet);

// Sets the flow socket to send with options, with a setsockopt for each that differs from
// what it was last set to (the flow's sentTtl and sentMtuMode): so that a probe with a small
// TTL expires where it would without the tunnel, a datagram with DF leaves with DF and is
// never fragmented, and one without is fragmented to any path. An application keeps its TTL
// and mode, so a flow's socket takes them with its first datagram and seldom again. IPv4:
// IP_TTL and IP_MTU_DISCOVER (IP_PMTUDISC_DO with DF: a datagram above the path's MTU as
// learnt so far fails its send with EMSGSIZE, and the router's "fragmentation needed" and
// the refused datagram's local error both go back to the app as "fragmentation needed"
// through the socket's error queue, udp/error_relay.h; IP_PMTUDISC_DONT without); IPv6:
// IPV6_UNICAST_HOPS, the path-MTU mode left to the kernel's (the source fragments, nothing
// on the way does; "packet too big" goes back to the app all the same). A TTL of 0, which no
// sender's kernel writes, changes nothing. A setsockopt that fails is logged and counted as
// ERR_UDP_SENDTO with its errno, and the datagram sent as the socket stands.
void applySendOptions(UDPCacheEntry* flow, SendOptions options);

// Whether the IPv4 flow's socket was last set to send with DF (applySendOptions); false for
// IPv6.
bool sendsWithDontFragment(const UDPCacheEntry& flow);

// Whether a send failed for the path alone: no route to the destination, for now (the
// phone between two networks, an uplink gone before the next comes), or a datagram with DF
// that the path's MTU cannot carry (EMSGSIZE). The flow's socket is bound to no address and
// takes a fresh route at every send, so it is kept, and with it the source port that the
// flow's peer knows; the datagram is lost, as it would be without the tunnel.
inline bool sendFailedForThePath(int error) {
  return error == ENETUNREACH || error == EHOSTUNREACH || error == ENETDOWN || error == EHOSTDOWN ||
         error == EMSGSIZE;
}
