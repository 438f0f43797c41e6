// The IPv6 TCP connections of the redirect, told apart by their four-tuple, each with the
// port that the proxy sees it come from: [REDIRECT_ADDRESS6]:port. The IPv6 proxy-side
// ports are a space of their own beside the IPv4 ones (the proxy's kernel tells
// [REDIRECT_ADDRESS6]:Q and REDIRECT_ADDRESS:Q apart), with the same rules as
// tun/tcp_connections.h: a connection keeps its source port when that port is free and
// gets a remapped one (from the same ranges) when a live connection holds it; the same
// lifetimes (TCP_SYN_TIMEOUT_S, TCP_IDLE_TIMEOUT_S, TCP_PORT_QUARANTINE_S); a new SYN on a
// closed connection's four-tuple starts a new connection on another port.
//
// The destination and the application's port of every connection are published in the IPv6
// redirect table (tun/tcp_cache6.h) before the first segment goes to the proxy. Everything
// here is the TUN loop's thread's own; nothing allocates or makes a system call.
#pragma once

#include <cstdint>

#include "packet/packet6.h"
#include "tun/tcp_connection_rules.h"

struct Tcp6FourTuple {
  Ipv6Address app;  // the application's address and port
  Ipv6Address dst;  // its real destination
  uint16_t appPort;
  uint16_t dstPort;
};

// An application's segment with these flags, at now: the proxy-side port of its
// connection, 0 when no port was free (logged, ERR_TCP_NO_PROXY_PORT; nothing changed).
uint16_t trackAppSegment6(const Tcp6FourTuple& tuple, uint8_t flags, uint32_t now);

// A segment of the proxy to proxyPort with these flags, at now.
void trackProxySegment6(uint16_t proxyPort, uint8_t flags, uint32_t now);

// The connection's figures, as countAppSegment and countProxySegment (tun/tcp_connections.h)
// count them, in the TUN loop's IPv6 TCP area.
void countAppSegment6(uint16_t proxyPort, const Tcp6FourTuple& tuple, uint32_t bytes,
                      int64_t nowMs);
void countProxySegment6(uint16_t proxyPort, uint32_t bytes, int64_t nowMs);

struct Tcp6ConnectionInfo {
  TcpConnectionState state;
  Tcp6FourTuple tuple;
  uint32_t since;
};
// What the table holds for a proxy-side port: the last connection given that port.
Tcp6ConnectionInfo tcp6ConnectionInfo(uint16_t proxyPort);

uint32_t tcp6RemappedConnections();

// Forgets every IPv6 connection (not the redirect table). For tests and fuzz targets.
void resetTcp6Connections();
