// The TCP connections of the redirect, told apart by their four-tuple, each with the port
// that the proxy sees it come from (its proxy-side port, the key of the redirect table).
//
// Linux gives one ephemeral port to connections towards different destinations. Every
// connection reaches the proxy from REDIRECT_ADDRESS, so two connections from one source
// port must reach it from two ports: a connection keeps its own source port when that port
// is free, and gets another one (a remapped port) when a live connection holds it. The
// proxy-side port indexes everything: the redirect table (tun/tcp_cache.h) gives the proxy
// the destination and the original source port; the state below lives beside it. Only
// remapped connections also sit in a small open-addressing hash of four-tuples, so the
// common case, a connection that kept its port, costs one look-up in the port's row. The
// hash is keyed with a secret of the process, drawn once from the kernel's generator, so
// that no app can choose four-tuples that fall together in it; and every segment's work is
// bounded (TCP_MOST_WORK_PER_SEGMENT) whatever the table holds. A remapped port is found
// in a bitmap of the rows in use, so a new connection is refused only when no port of the
// remap ranges is free.
//
// Lifetimes, in seconds of a coarse monotonic clock:
// - a connection that the proxy has not answered ends TCP_SYN_TIMEOUT_S after its last
//   segment, whether the table first saw it by its SYN or by a later segment (one that
//   existed before the tunnel, or whose row was taken back);
// - an open connection ends TCP_IDLE_TIMEOUT_S (24 hours) after its last segment in
//   either direction, so a push channel that is quiet for hours keeps its port;
// - a reset in either direction, or a FIN in both, closes it; a closed connection goes on
//   carrying its last segments (the last ACK, a FIN sent again), and its port is given to
//   no other connection for TCP_PORT_QUARANTINE_S after the close: twice the 60 seconds
//   that the proxy's kernel may keep the old four-tuple in TIME_WAIT;
// - a new SYN on a closed connection's four-tuple starts a new connection, on another
//   port: the old one stays in quarantine.
// - a reset of a four-tuple that the table does not know (the app's kernel answering a late
//   segment of the proxy, a connection from before the tunnel) opens no connection: there
//   is nothing to reset, and the proxy's kernel would answer nothing.
// Nothing expires on a timer: an ended connection's port is taken back when another
// connection asks for it, and the hash and the rows of the remap ranges are swept a few
// slots and rows per new connection.
//
// Everything here is the TUN loop's thread's own (one writer, no lock); the proxy's
// threads read the redirect table only. No call allocates or makes a system call but
// tcpClockSeconds (clock_gettime, served by the vDSO), and the first new connection that
// needs the hash's key (getrandom, once per process).
#pragma once

#include <cstdint>

#include "tun/tcp_connection_rules.h"

struct TcpFourTuple {
  uint32_t appIP;  // the application's address and port
  uint32_t dstIP;  // its real destination
  uint16_t appPort;
  uint16_t dstPort;
};

// An application's segment with these flags, at now: the proxy-side port of its
// connection. A new connection (or a SYN on a closed one) is given a port and published in
// the redirect table before this returns. 0 when no port was free (logged and counted,
// ERR_TCP_NO_PROXY_PORT), or for a reset of no known connection (silently): nothing has
// changed, and the caller drops the segment (its kernel sends a SYN again).
uint16_t trackAppSegment(const TcpFourTuple& tuple, uint8_t flags, uint32_t now);

// A segment of the proxy to proxyPort with these flags, at now.
void trackProxySegment(uint16_t proxyPort, uint8_t flags, uint32_t now);

// The connection's figures (flows/flow_figures.h, the TUN loop's IPv4 TCP area): an
// application's segment of bytes at nowMs, after trackAppSegment gave proxyPort for tuple
// (the connection's first starts them); a segment of the proxy, after trackProxySegment. The
// segment that closes the connection is counted and ends its figures.
void countAppSegment(uint16_t proxyPort, const TcpFourTuple& tuple, uint32_t bytes, int64_t nowMs);
void countProxySegment(uint16_t proxyPort, uint32_t bytes, int64_t nowMs);

// What the table holds for a proxy-side port, for tests and diagnostics.
struct TcpConnectionInfo {
  TcpConnectionState state;
  TcpFourTuple tuple;
  uint32_t since;  // last segment, or the close for a closed or retired one
};
TcpConnectionInfo tcpConnectionInfo(uint16_t proxyPort);

// The number of remapped connections in the hash.
uint32_t tcpRemappedConnections();

// The slots of the hash, rows and bitmap words that the table has looked at so far: the work
// of its calls, for tests that bound it.
uint64_t tcpConnectionsWork();

// Forgets every connection (not the redirect table). For tests and fuzz targets, never
// while a loop runs.
void resetTcpConnections();

// For tests: forgets every connection and keys the hash with this key from now on (reset:
// with the process's secret again); the home slot that a four-tuple has under the key.
struct TcpHashKey;
void setTcpConnectionsHashKey(const TcpHashKey& key);
void resetTcpConnectionsHashKey();
uint32_t tcpHashHome(const TcpFourTuple& tuple);
