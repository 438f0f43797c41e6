/*
 * Tracks redirected IPv4 TCP connections by binding a shared table template to IPv4 and passing
 * each public call to its single instance. The table holds the rules and the state; Ipv4Family
 * supplies what depends on the address type: reading addresses, publishing a mapping, reporting a
 * refusal and starting figures. The port returned for an app segment is the handle that the
 * proxy-side and counting calls use.
 */
#include "tun/tcp_connections.h"

#include "common/net_constants.h"
#include "errors/error_storage.h"
#include "flows/flow_figures.h"
#include "log/log.h"
#include "log/rate_limit.h"
#include "tun/tcp_cache.h"
#include "tun/tcp_connection_table.h"
#include "tun/tun_log.h"

namespace {

struct Ipv4Family : FigureAreaOf<FigureArea::kTcp4> {
  using Address = uint32_t;
  using Tuple = TcpFourTuple;

  static const Address& app(const Tuple& t) { return t.appIP; }
  static const Address& dst(const Tuple& t) { return t.dstIP; }

  // The app port goes before the destination here, and both ports are uint16_t, so swapping them
  // would compile and publish a wrong mapping.
  static void publish(uint16_t proxyPort, const Tuple& t) {
    publishConnection(proxyPort, t.appPort, t.dstIP, t.dstPort);
  }

  static void noPortFree(const Tuple& t) {
    // dstIP holds the first octet in its top byte: 0xC633646A prints as 198.51.100.106.
    KPX_LOG_LIMITED(ANDROID_LOG_ERROR, TUN_TAG,
                    "No proxy-side port free for the connection from port %u to %u.%u.%u.%u:%u",
                    t.appPort, t.dstIP >> 24, (t.dstIP >> 16) & 0xFF, (t.dstIP >> 8) & 0xFF,
                    t.dstIP & 0xFF, t.dstPort);
    ErrorStorage::incrementCounter(ErrorStorage::ERR_TCP_NO_PROXY_PORT, 0);
  }

  static int32_t startFigures(uint16_t proxyPort, const Tuple& t, int64_t nowMs) {
    FlowIdentity id;
    id.protocol = PROTO_TCP;
    id.appPort = t.appPort;
    id.dstPort = t.dstPort;
    id.proxyPort = proxyPort;
    setFlowAddresses4(&id, t.appIP, t.dstIP);
    return startFlowFigures(FigureArea::kTcp4, id, nowMs);
  }
};

TcpConnectionTable<Ipv4Family> g_table;

}  // namespace

uint16_t trackAppSegment(const TcpFourTuple& tuple, uint8_t flags, uint32_t now) {
  return g_table.trackApp(tuple, flags, now);
}

void trackProxySegment(uint16_t proxyPort, uint8_t flags, uint32_t now) {
  g_table.trackProxy(proxyPort, flags, now);
}

void countAppSegment(uint16_t proxyPort, const TcpFourTuple& tuple, uint32_t bytes, int64_t nowMs) {
  g_table.countApp(proxyPort, tuple, bytes, nowMs);
}

void countProxySegment(uint16_t proxyPort, uint32_t bytes, int64_t nowMs) {
  g_table.countProxy(proxyPort, bytes, nowMs);
}

TcpConnectionInfo tcpConnectionInfo(uint16_t proxyPort) {
  const auto info = g_table.info(proxyPort);
  // The braces fill TcpConnectionInfo by position, so this order must match its declaration.
  return {info.state, info.tuple, info.since};
}

uint32_t tcpRemappedConnections() {
  return g_table.remappedConnections();
}

uint64_t tcpConnectionsWork() {
  return g_table.work();
}

void resetTcpConnections() {
  g_table.reset();
}

void setTcpConnectionsHashKey(const TcpHashKey& key) {
  // A slot is chosen under the current key, so entries cannot outlive a change: look-ups under the
  // new key would start elsewhere.
  g_table.rekey(key);
}

void resetTcpConnectionsHashKey() {
  g_table.rekey(tcpProcessHashKey());
}

uint32_t tcpHashHome(const TcpFourTuple& tuple) {
  return g_table.home(tuple);
}
