// Arbitrary bytes as one read from the TUN device (1 to PACKET_BUFFER_SIZE bytes) through the
// TUN loop's per-packet step: the filter hook, the validation, the TCP rewrite written back
// into the TUN device, the UDP hand-off to the relay. The TUN device is a SOCK_SEQPACKET
// socket pair; the relay's control socket is a UDP socket bound to its address, in a private
// network namespace of the process's own. The packet lies in an allocation of exactly its
// length, so ASan reports any byte touched beyond what was read.
//
// What each input must come to, from a model written here: a packet that the filter drops
// gives nothing; one to the tunnel's own address is counted as such, whatever else it holds;
// one that the plain validation refuses is counted as invalid; a segment to the
// redirect address from anyone but the proxy is counted as foreign; a TCP packet is written
// back with the length that was read, both checksums verifying, its addresses and ports
// redirected (its connection tracked under its own port, in a table without connections) or
// restored from the redirect table (to the original port of a remapped entry, at the
// interface's address: no input meets the row of a connection), and no other
// byte changed but the checksums, except an application's reset, which meets no connection
// and gives nothing, uncounted; a UDP packet, or an ICMP echo request, goes out as one
// datagram holding exactly its first total-length bytes. Exactly the counter cells of that outcome
// change.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "common/net_constants.h"
#include "errors/error_storage.h"
#include "fuzz/fuzz_harness.h"
#include "link/udp_link.h"
#include "tests/support/counters.h"
#include "tests/support/netns.h"
#include "tests/support/packet_reference.h"
#include "tests/support/packets.h"
#include "tests/support/sockets.h"
#include "tun/kpx_hooks.h"
#include "tun/tcp_cache.h"
#include "tun/tcp_connections.h"
#include "tun/tun_handler.h"
#include "tun/tun_packet.h"

namespace {

using namespace kpxtest;

// The filter drops every packet whose type-of-service byte is 0xFF; nothing else reads it.
constexpr unsigned char DROPPED_TOS = 0xFF;

int g_tun[2] = {-1, -1};  // the loop's end, the capturing end
int g_relay = -1;         // the relay's end of the link, attached

// What the filter was called with, for the input at hand.
const unsigned char* g_expectedBuffer = nullptr;
int g_expectedLength = 0;
int g_filterCalls = 0;

using kpxfuzz::check;

int filter(unsigned char* packet, int length, int tunFd) {
  ++g_filterCalls;
  check(packet == g_expectedBuffer && length == g_expectedLength && tunFd == g_tun[0],
        "the filter sees the loop's buffer, the bytes read and the TUN descriptor");
  return length >= 2 && packet[1] == DROPPED_TOS ? 0 : 1;
}

void expectOnlyCell(const std::vector<unsigned int>& cells, int type, int detail) {
  for (size_t i = 0; i < cells.size(); ++i) {
    const bool wanted = type >= 0 && i == static_cast<size_t>(type * 256 + detail);
    check(cells[i] == (wanted ? 1u : 0u), "exactly the counter of the outcome changes");
  }
}

// Bytes of out that may differ from in: the IP checksum, both addresses, both ports and the
// TCP checksum.
void expectOnlyRewrittenBytesChanged(const Bytes& in, const Bytes& out, size_t h) {
  for (size_t i = 0; i < in.size(); ++i) {
    const bool rewritable =
        (i >= 10 && i < 20) || (i >= h && i < h + 4) || i == h + 16 || i == h + 17;
    check(rewritable || in[i] == out[i], "only addresses, ports and checksums change");
  }
}

void expectTcpRewrite(const Bytes& in, const Bytes& out) {
  const size_t h = ipHeaderLength(in);
  const uint32_t dst = get32(in, 16);
  const uint16_t srcPort = get16(in, h);
  const uint16_t dstPort = get16(in, h + 2);
  check(out.size() == in.size(), "a TCP packet is written with the length that was read");
  check(ipChecksumOk(out), "the IP checksum verifies");
  check(transportChecksumOk(out), "the TCP checksum verifies");
  expectOnlyRewrittenBytesChanged(in, out, h);
  check(get32(out, 16) == TUN_LOCAL_ADDRESS,
        "every packet goes to the TUN address: the proxy's, or the application's of an entry "
        "without a connection");
  if (dst != REDIRECT_ADDRESS) {
    // Every input meets a table without connections: the packet keeps its own port.
    const uint16_t proxyPort = get16(out, h);
    check(get32(out, 12) == REDIRECT_ADDRESS && proxyPort == srcPort &&
              get16(out, h + 2) == TCP_PROXY_PORT,
          "an application's packet goes to the proxy from the redirect address");
    const TcpCacheEntry entry = loadCacheEntry(proxyPort);
    check(entry.valid == 1 && entry.dstIP == dst && entry.dstPort == dstPort &&
              loadOriginalPort(proxyPort) == srcPort,
          "the table holds the real destination and the source port under the proxy-side port");
    const TcpConnectionInfo info = tcpConnectionInfo(proxyPort);
    check(info.state != TcpConnectionState::kFree && info.tuple.appPort == srcPort &&
              info.tuple.dstIP == dst && info.tuple.dstPort == dstPort,
          "the connection is tracked by its four-tuple");
  } else {
    const TcpCacheEntry entry = loadCacheEntry(dstPort);
    const uint16_t original = loadOriginalPort(dstPort);
    check(get32(out, 12) == entry.dstIP && get16(out, h) == entry.dstPort &&
              get16(out, h + 2) == (original != 0 ? original : dstPort),
          "the proxy's answer comes from the real peer to the application's own port");
  }
}

// The table starts with an entry for every even port, so that answers find one half the
// time; what an input stores is undone, so that every input meets the same table.
TcpCacheEntry seededEntry(uint16_t port) {
  if (port % 2 != 0) return TcpCacheEntry{0, 0, 0};
  return TcpCacheEntry{1, static_cast<uint16_t>(port ^ 0x5A5A), 0xC6336400u | (port & 0xFFu)};
}

void restoreEntry(uint16_t port) {
  TcpCacheEntry entry = seededEntry(port);
  __atomic_store(&g_tcpCache[port], &entry, __ATOMIC_RELEASE);
}

// Half of the seeded entries say that their connection came from another application port
// (the proxy-side port was remapped), so that answers are restored to that port.
void seedRemapped(uint16_t port) {
  const TcpCacheEntry entry = seededEntry(port);
  if (entry.valid != 0 && port % 4 == 0)
    publishConnection(port, static_cast<uint16_t>(port ^ 0x8001), entry.dstIP, entry.dstPort);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("KPX_LOG_LEVEL", "S", 0);
  // The tunnel's addresses, only inside a namespace of our own.
  if (!enterPrivateNetns()) std::abort();
  g_relay = kpxfuzz::openTunStep(g_tun);
  const KpxHooks hooks{nullptr, nullptr, filter};
  kpxRegisterHooks(&hooks);
  for (unsigned int port = 0; port < TCP_CACHE_SIZE; ++port) {
    restoreEntry(static_cast<uint16_t>(port));
    seedRemapped(static_cast<uint16_t>(port));
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  const size_t n = size < PACKET_BUFFER_SIZE ? size : PACKET_BUFFER_SIZE;
  if (n == 0) return 0;  // the loop hands on only what a read gave
  // Version 6 is the IPv6 path, with a model of its own (tun_packet6_fuzz.cpp).
  if ((input[0] >> 4) == 6) return 0;
  const Bytes in(input, input + n);
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[n]);
  std::memcpy(buffer.get(), input, n);
  g_expectedBuffer = buffer.get();
  g_expectedLength = static_cast<int>(n);
  g_filterCalls = 0;

  const bool filtered = n >= 2 && in[1] == DROPPED_TOS;
  const bool own = !filtered && n >= 20 && (in[0] >> 4) == 4 && get32(in, 16) == TUN_LOCAL_ADDRESS;
  const bool carried = !filtered && !own;
  const bool valid = carried && referenceValidate(in.data(), static_cast<unsigned>(n));
  const bool tcp = valid && in[9] == 6;
  const bool udp = (valid && in[9] == 17) ||
                   (carried && referenceEchoRequest(in.data(), static_cast<unsigned>(n)));
  const size_t h = ipHeaderLength(in);
  const bool answer = tcp && get32(in, 16) == REDIRECT_ADDRESS;
  const bool foreign =
      answer && (get32(in, 12) != TUN_LOCAL_ADDRESS || get16(in, h) != TCP_PROXY_PORT);
  const bool known = answer && !foreign && loadCacheEntry(get16(in, h + 2)).valid != 0;
  const bool appReset = tcp && !answer && (in[h + 13] & 0x04) != 0;

  handleTunPacket(g_tun[0], buffer.get(), static_cast<int>(n));

  check(g_filterCalls == 1, "the filter sees every packet once");
  const std::vector<Bytes> written = drain(g_tun[1]);
  const std::vector<Bytes> sent = drain(g_relay);
  const std::vector<unsigned int> cells = Counters().cells;
  if (tcp && !appReset && (!answer || known)) {
    check(written.size() == 1 && sent.empty(), "a TCP packet is written back, nothing sent");
    expectTcpRewrite(in, written[0]);
    expectOnlyCell(cells, -1, 0);
  } else if (udp) {
    check(written.empty() && sent.size() == 1,
          "a UDP packet or an echo request is sent, nothing written");
    const size_t total = get16(in, 2);
    check(sent[0] == Bytes(in.begin(), in.begin() + static_cast<long>(total)),
          "the hand-off carries exactly the packet's first total-length bytes");
    expectOnlyCell(cells, -1, 0);
  } else {
    check(written.empty() && sent.empty(), "anything else gives nothing");
    if (own)
      expectOnlyCell(cells, ErrorStorage::ERR_TUN_OWN_ADDRESS, 0);
    else if (foreign)
      expectOnlyCell(cells, ErrorStorage::ERR_TCP_FOREIGN_ANSWER, 0);
    else if (answer)
      expectOnlyCell(cells, ErrorStorage::ERR_TCP_UNKNOWN_FLOW, 0);
    else
      expectOnlyCell(cells, filtered || appReset ? -1 : ErrorStorage::ERR_INVALID_PACKET, 0);
  }
  if (tcp && !answer) {
    // What the input stored is undone: its connection, its entry and its original port.
    const uint16_t port = get16(in, h);
    resetTcpConnections();
    const TcpCacheEntry seeded = seededEntry(port);
    if (seeded.valid != 0) {
      publishConnection(port, port, seeded.dstIP, seeded.dstPort);
      seedRemapped(port);
    } else {
      restoreEntry(port);
    }
  }
  return 0;
}
