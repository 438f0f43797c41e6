#include "tun/tcp_redirect.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "common/net_constants.h"
#include "common/net_constants6.h"
#include "common/tun_write.h"
#include "errors/error_storage.h"
#include "log/log.h"
#include "log/rate_limit.h"
#include "packet/checksum.h"
#include "tun/tcp_cache.h"
#include "tun/tcp_cache6.h"
#include "tun/tcp_connections.h"
#include "tun/tcp_connections6.h"
#include "tun/tun_log.h"

namespace {

// The rewrite holds its steps once, over an address family given by a traits type:
//
//   struct Family {
//     using View = ...;     // the packet view
//     using Address = ...;
//     using Tuple = ...;    // the connection table's four-tuple
//     static constexpr int DETAIL;  // the detail of every count
//     static constexpr Address REDIRECT, LOCAL;
//     static Tuple tupleOf(const View&);
//     static bool toRedirect(const View&);   // the destination is REDIRECT
//     static bool fromProxy(const View&);    // the source is LOCAL:TCP_PROXY_PORT
//     static void setSrc(View&, const Address&), setDst(View&, const Address&);
//     trackApp, trackProxy;  // the family's trackAppSegment, trackProxySegment
//     countApp, countProxy;  // the family's countAppSegment, countProxySegment
//     static bool lookUp(uint16_t proxyPort, Answer*);  // the table's own line, if any
//     static void logUnknownFlow(uint16_t proxyPort), logForeignAnswer(const View&);
//     struct Rewritten { Rewritten(const View&); };  // the bytes a rewrite may change
//     static void repairChecksums(View&, const Rewritten& before);
//   };
//
// Each family's lines go through rate limiters of their own.

// What the tables hold for a proxy-side port: where the answer comes from and goes to.
template <class Address>
struct Answer {
  Address peer;  // the application's real destination
  uint16_t peerPort;
  Address app;  // the application's own address and source port
  uint16_t appPort;
};

// The connection's entry is published before the packet is written back, so the proxy finds
// it complete when it accepts the connection. False when no proxy-side port was free (the
// table has logged and counted it).
template <class F>
bool redirectToProxy(typename F::View& packet, const TcpClock& now) {
  const typename F::Tuple tuple = F::tupleOf(packet);
  const uint16_t proxyPort = F::trackApp(tuple, packet.getTCPFlags(), now.seconds);
  if (proxyPort == 0) return false;
  F::countApp(proxyPort, tuple, packet.getPacketSize(), now.ms);
  F::setSrc(packet, F::REDIRECT);
  F::setDst(packet, F::LOCAL);
  if (proxyPort != tuple.appPort) packet.setSrcPort(proxyPort);
  packet.setDstPort(TCP_PROXY_PORT);
  return true;
}

template <class F>
bool restoreAnswer(typename F::View& packet, const TcpClock& now) {
  const uint16_t proxyPort = packet.getDstPort();
  Answer<typename F::Address> answer;
  if (!F::lookUp(proxyPort, &answer)) {
    F::logUnknownFlow(proxyPort);
    ErrorStorage::incrementCounter(ErrorStorage::ERR_TCP_UNKNOWN_FLOW, F::DETAIL);
    return false;
  }
  F::trackProxy(proxyPort, packet.getTCPFlags(), now.seconds);
  F::countProxy(proxyPort, packet.getPacketSize(), now.ms);
  F::setSrc(packet, answer.peer);
  packet.setSrcPort(answer.peerPort);
  F::setDst(packet, answer.app);
  if (answer.appPort != proxyPort) packet.setDstPort(answer.appPort);
  return true;
}

// Only the proxy answers: a segment to the redirect address from anywhere else (another
// app's socket) would otherwise be rewritten into the stream of the connection it names.
template <class F>
bool answersFromProxy(const typename F::View& packet) {
  if (F::fromProxy(packet)) return true;
  F::logForeignAnswer(packet);
  ErrorStorage::incrementCounter(ErrorStorage::ERR_TCP_FOREIGN_ANSWER, F::DETAIL);
  return false;
}

template <class F>
bool rewriteOf(typename F::View& packet) {
  const TcpClock now = tcpClockNow();
  const typename F::Rewritten before(packet);
  if (!F::toRedirect(packet)) {
    if (!redirectToProxy<F>(packet, now)) return false;
  } else if (!answersFromProxy<F>(packet) || !restoreAnswer<F>(packet, now)) {
    return false;
  }
  F::repairChecksums(packet, before);
  return true;
}

struct Ipv4 {
  using View = Packet;
  using Address = uint32_t;
  using Tuple = TcpFourTuple;
  static constexpr int DETAIL = 0;
  static constexpr Address REDIRECT = REDIRECT_ADDRESS;
  static constexpr Address LOCAL = TUN_LOCAL_ADDRESS;

  static Tuple tupleOf(const View& p) {
    return {p.getSrcIP(), p.getDstIP(), p.getSrcPort(), p.getDstPort()};
  }
  static bool toRedirect(const View& p) { return p.getDstIP() == REDIRECT; }
  static bool fromProxy(const View& p) {
    return p.getSrcIP() == LOCAL && p.getSrcPort() == TCP_PROXY_PORT;
  }
  static void setSrc(View& p, Address a) { p.setSrcIP(a); }
  static void setDst(View& p, Address a) { p.setDstIP(a); }

  static constexpr auto trackApp = trackAppSegment;
  static constexpr auto trackProxy = trackProxySegment;
  static constexpr auto countApp = countAppSegment;
  static constexpr auto countProxy = countProxySegment;

  // The application's own address is that of the connection that the port's row holds, the
  // one that the entry describes. An entry stored by other native code (setCacheEntry, or
  // straight into g_tcpCache) describes no connection of the table: its answers go to the
  // interface's address, and with no original port beside it, to the port itself.
  static bool lookUp(uint16_t proxyPort, Answer<Address>* answer) {
    TcpCacheEntry entry;
    if (getCacheEntry(proxyPort, &entry) == 0) return false;  // the table's line
    const TcpFourTuple row = tcpConnectionInfo(proxyPort).tuple;
    const bool described =
        row.appIP != 0 && row.dstIP == entry.dstIP && row.dstPort == entry.dstPort;
    const uint16_t original = loadOriginalPort(proxyPort);
    *answer = {entry.dstIP, entry.dstPort, described ? row.appIP : LOCAL,
               original != 0 ? original : proxyPort};
    return true;
  }

  static void logUnknownFlow(uint16_t) {
    KPX_LOG_LIMITED(ANDROID_LOG_DEBUG, TUN_TAG, "    UNDETERMINED PACKET CASE in handleTCP!!!");
  }
  static void logForeignAnswer(const View& p) {
    const unsigned int src = p.getSrcIP();
    KPX_LOG_LIMITED(ANDROID_LOG_ERROR, TUN_TAG,
                    "TCP segment to the redirect address from %u.%u.%u.%u:%u, not the proxy: "
                    "dropped",
                    src >> 24, (src >> 16) & 0xFF, (src >> 8) & 0xFF, src & 0xFF, p.getSrcPort());
  }

  // Both addresses and both ports, each at an even offset of the checksummed bytes.
  struct Rewritten {
    unsigned char bytes[12];
    explicit Rewritten(const View& p) {
      std::memcpy(bytes, p.getData() + 12, 8);
      std::memcpy(bytes + 8, p.getData() + p.getHeaderLength(), 4);
    }
  };
  // The TCP checksum from the one that the validated segment carries and the words that
  // changed, instead of a second pass over the whole segment: the same bytes.
  static void repairChecksums(View& p, const Rewritten& before) {
    p.fixIpChecksum();
    const Rewritten after(p);
    kpx::updateChecksum(p.getData() + p.getHeaderLength() + 16, before.bytes, after.bytes,
                        sizeof after.bytes);
  }
};

struct Ipv6 {
  using View = Packet6;
  using Address = Ipv6Address;
  using Tuple = Tcp6FourTuple;
  static constexpr int DETAIL = 6;
  static constexpr Address REDIRECT = REDIRECT_ADDRESS6;
  static constexpr Address LOCAL = TUN_LOCAL_ADDRESS6;

  static Tuple tupleOf(const View& p) {
    return {p.getSrc(), p.getDst(), p.getSrcPort(), p.getDstPort()};
  }
  static bool toRedirect(const View& p) { return p.dstIs(REDIRECT); }
  static bool fromProxy(const View& p) {
    return p.srcIs(LOCAL) && p.getSrcPort() == TCP_PROXY_PORT;
  }
  static void setSrc(View& p, const Address& a) { p.setSrc(a); }
  static void setDst(View& p, const Address& a) { p.setDst(a); }

  static constexpr auto trackApp = trackAppSegment6;
  static constexpr auto trackProxy = trackProxySegment6;
  static constexpr auto countApp = countAppSegment6;
  static constexpr auto countProxy = countProxySegment6;

  // Every entry is the table's own: the row holds the last connection given the port, the
  // one that the entry describes.
  static bool lookUp(uint16_t proxyPort, Answer<Address>* answer) {
    Tcp6CacheEntry entry;
    if (!loadCacheEntry6(proxyPort, &entry)) return false;
    *answer = {entry.dst, entry.dstPort, tcp6ConnectionInfo(proxyPort).tuple.app, entry.appPort};
    return true;
  }

  static void logUnknownFlow(uint16_t proxyPort) {
    KPX_LOG_LIMITED(ANDROID_LOG_DEBUG, TUN_TAG,
                    "IPv6 answer to proxy-side port %u without a connection", proxyPort);
  }
  static void logForeignAnswer(const View& p) {
    KPX_LOG_LIMITED(ANDROID_LOG_ERROR, TUN_TAG,
                    "IPv6 TCP segment to the redirect address from port %u, not the proxy: "
                    "dropped",
                    p.getSrcPort());
  }

  // Both addresses and both ports lie together, from byte 8 to 43, at even offsets of what
  // the TCP checksum covers (the pseudo-header's addresses, the segment's ports).
  static constexpr unsigned int REWRITTEN_AT = 8;
  static constexpr unsigned int REWRITTEN_SIZE = 36;
  struct Rewritten {
    unsigned char bytes[REWRITTEN_SIZE];
    explicit Rewritten(const View& p) {
      std::memcpy(bytes, p.getData() + REWRITTEN_AT, sizeof bytes);
    }
  };
  static void repairChecksums(View& p, const Rewritten& before) {
    kpx::updateChecksum(p.getData() + IPV6_HEADER_SIZE + 16, before.bytes,
                        p.getData() + REWRITTEN_AT, REWRITTEN_SIZE);
  }
};

}  // namespace

bool rewriteTcp(Packet& packet) {
  return rewriteOf<Ipv4>(packet);
}

bool rewriteTcp6(Packet6& packet) {
  return rewriteOf<Ipv6>(packet);
}

void writeTcpToTun(int tunFd, const unsigned char* buffer, int n) {
  const ssize_t written =
      writeToTun(tunFd, buffer, static_cast<size_t>(n), CaptureSource::kTunLoop);
  if (written < 0) {
    const int error = errno;
    KPX_LOG_LIMITED(ANDROID_LOG_ERROR, TUN_TAG, "Failed writing TCP to TUN: err=%s",
                    std::strerror(error));
    ErrorStorage::incrementCounter(ErrorStorage::ERR_TUN_TCP_WRITE, error);
    return;
  }
  if (static_cast<size_t>(written) < static_cast<size_t>(n)) {
    KPX_LOG_LIMITED(ANDROID_LOG_ERROR, TUN_TAG, "Failed writing TCP to TUN: %d < %d",
                    static_cast<int>(written), n);
    ErrorStorage::incrementCounter(ErrorStorage::ERR_TUN_TCP_SHORT_WRITE,
                                   static_cast<int>(written));
  }
}
