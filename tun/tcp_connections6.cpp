/*
 * Tracks redirected IPv6 TCP connections with the same table template as IPv4. Segments, counts
 * and queries go straight to one table, which relies on Ipv6Family to publish a port, report a
 * refusal or start figures, so a rule changed in the template changes both address families.
 */
#include "tun/tcp_connections6.h"

#include <cstring>

#include "common/net_constants.h"
#include "errors/error_storage.h"
#include "flows/flow_figures.h"
#include "log/log.h"
#include "log/rate_limit.h"
#include "tun/tcp_cache6.h"
#include "tun/tcp_connection_table.h"
#include "tun/tun_log.h"

namespace {

struct Ipv6Family : FigureAreaOf<FigureArea::kTcp6> {
  using Address = Ipv6Address;
  using Tuple = Tcp6FourTuple;

  static const Address& app(const Tuple& t) { return t.app; }
  static const Address& dst(const Tuple& t) { return t.dst; }

  static void publish(uint16_t proxyPort, const Tuple& t) {
    // Unlike the IPv4 call, the entry takes the destination port before the app port.
    publishConnection6(proxyPort, Tcp6CacheEntry{t.dst, t.dstPort, t.appPort});
  }

  static void noPortFree(const Tuple& t) {
    KPX_LOG_LIMITED(ANDROID_LOG_ERROR, TUN_TAG,
                    "No proxy-side port free for the IPv6 connection from port %u to port %u",
                    t.appPort, t.dstPort);
    // Both families count under one error type; the second argument, 6 here and 0 for IPv4, keeps
    // them apart.
    ErrorStorage::incrementCounter(ErrorStorage::ERR_TCP_NO_PROXY_PORT, 6);
  }

  static int32_t startFigures(uint16_t proxyPort, const Tuple& t, int64_t nowMs) {
    FlowIdentity id;
    id.protocol = PROTO_TCP;
    id.ipVersion = 6;
    id.appPort = t.appPort;
    id.dstPort = t.dstPort;
    id.proxyPort = proxyPort;
    // The size comes from the field written to, so the copy cannot overrun id.
    std::memcpy(id.app, t.app.bytes, sizeof id.app);
    std::memcpy(id.dst, t.dst.bytes, sizeof id.dst);
    return startFlowFigures(FigureArea::kTcp6, id, nowMs);
  }
};

// Shares no state with the IPv4 table of the same name, which the unnamed namespaces allow: port
// 40000 can be held in both at once.
TcpConnectionTable<Ipv6Family> g_table;

}  // namespace

uint16_t trackAppSegment6(const Tcp6FourTuple& tuple, uint8_t flags, uint32_t now) {
  return g_table.trackApp(tuple, flags, now);
}

void trackProxySegment6(uint16_t proxyPort, uint8_t flags, uint32_t now) {
  g_table.trackProxy(proxyPort, flags, now);
}

void countAppSegment6(uint16_t proxyPort, const Tcp6FourTuple& tuple, uint32_t bytes,
                      int64_t nowMs) {
  g_table.countApp(proxyPort, tuple, bytes, nowMs);
}

void countProxySegment6(uint16_t proxyPort, uint32_t bytes, int64_t nowMs) {
  g_table.countProxy(proxyPort, bytes, nowMs);
}

Tcp6ConnectionInfo tcp6ConnectionInfo(uint16_t proxyPort) {
  const auto info = g_table.info(proxyPort);
  return {info.state, info.tuple, info.since};
}

uint32_t tcp6RemappedConnections() {
  return g_table.remappedConnections();
}

void resetTcp6Connections() {
  g_table.reset();
}
