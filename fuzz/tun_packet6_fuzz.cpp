// Arbitrary bytes with version 6 in their first nibble as one read from the TUN device,
// through the TUN loop's per-packet step: the IPv6 validation, the IPv6 TCP rewrite written
// back into the TUN device (a SOCK_SEQPACKET socket pair), the UDP hand-off to the relay
// (the fuzzer stands where the relay does, attached to the link), and the counting of what
// is not carried. The packet lies in an allocation of exactly its length, so ASan reports any byte
// touched beyond what was read.
//
// What each input must come to, from a model written here: a packet of a whole fixed header to
// the tunnel's own address (fd6b:7078::1) is counted as such with detail 6, whatever else it
// holds; a packet shorter than the fixed header, with a payload length beyond the bytes, a TCP or
// UDP header outside the payload or a wrong checksum (a UDP checksum of 0 included) is counted
// invalid with detail 6; a next header other than TCP and UDP is counted as not carried with the
// next header as detail; a valid UDP datagram, or an ICMPv6 echo request (type 128 code 0, at least
// 8 bytes, its checksum right), goes to the relay as one datagram of exactly its first 40 + payload
// length bytes, and nothing is counted; a valid TCP packet is written back with the length read,
// its checksum verifying, only addresses, ports and checksum changed: an application's packet to
// the proxy from the IPv6 redirect address under its own port, with the destination in the IPv6
// redirect table (but an application's reset, which meets no connection, gives nothing,
// uncounted); the proxy's answer from the destination that the table holds; a segment to the
// redirect address from anyone but the proxy counted as foreign, one to a port without an entry as
// unknown. Exactly the counter cell of that outcome changes.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "common/net_constants.h"
#include "common/net_constants6.h"
#include "errors/error_storage.h"
#include "fuzz/fuzz_harness.h"
#include "link/udp_link.h"
#include "tests/support/counters.h"
#include "tests/support/packets.h"
#include "tests/support/sockets.h"
#include "tun/tcp_cache6.h"
#include "tun/tcp_connections6.h"
#include "tun/tun_packet.h"

namespace {

using namespace kpxtest;

int g_tun[2] = {-1, -1};
int g_relay = -1;  // the relay's end of the link, attached

using kpxfuzz::check;

void expectOnlyCell(const std::vector<unsigned int>& cells, int type, int detail) {
  for (size_t i = 0; i < cells.size(); ++i) {
    const bool wanted = type >= 0 && i == static_cast<size_t>(type * 256 + detail);
    check(cells[i] == (wanted ? 1u : 0u), "exactly the counter of the outcome changes");
  }
}

// The pseudo-header (RFC 8200, 8.1) and the segment summed as big-endian words.
bool sumOk(const Bytes& p, unsigned segment) {
  Bytes pseudo(p.begin() + 8, p.begin() + 40);
  const uint8_t tail[8] = {
      0, 0, static_cast<uint8_t>(segment >> 8), static_cast<uint8_t>(segment), 0, 0, 0, p[6]};
  pseudo.insert(pseudo.end(), tail, tail + 8);
  return internetChecksum(p.data() + 40, segment, sum16(pseudo.data(), pseudo.size())) == 0;
}

bool addressIs(const Bytes& p, size_t at, const Ipv6Address& a) {
  return std::memcmp(p.data() + at, a.bytes, 16) == 0;
}

enum class Outcome { kOwnAddress, kInvalid, kNotCarried, kTcp, kUdp };

Outcome model(const Bytes& p) {
  const size_t n = p.size();
  if (n < 40 || (p[0] >> 4) != 6) return Outcome::kInvalid;
  if (addressIs(p, 24, TUN_LOCAL_ADDRESS6)) return Outcome::kOwnAddress;  // whatever it holds
  const unsigned payload = get16(p, 4);
  if (payload > n - 40) return Outcome::kInvalid;
  if (p[6] == 6) {
    if (payload < 20) return Outcome::kInvalid;
    const unsigned offset = (p[52] >> 4) * 4u;
    if (offset < 20 || offset > payload || !sumOk(p, payload)) return Outcome::kInvalid;
    return Outcome::kTcp;
  }
  if (p[6] == 17) {
    if (payload < 8) return Outcome::kInvalid;
    const unsigned udpLength = get16(p, 44);
    if (udpLength < 8 || udpLength > payload) return Outcome::kInvalid;
    if (get16(p, 46) == 0 || !sumOk(p, udpLength)) return Outcome::kInvalid;
    return Outcome::kUdp;
  }
  if (p[6] == 58 && payload >= 8 && p[40] == 128 && p[41] == 0 && sumOk(p, payload))
    return Outcome::kUdp;  // an echo request, handed off as a datagram is
  return Outcome::kNotCarried;
}

// Entries for every port divisible by 3 at the start, so that answers find one often.
Tcp6CacheEntry seededEntry(uint16_t port) {
  Tcp6CacheEntry e{};
  e.dst = {{0x20, 0x01, 0x0d, 0xb8, 0, 0x05, 0, 0, 0, 0, 0, 0, 0, 0,
            static_cast<unsigned char>(port >> 8), static_cast<unsigned char>(port)}};
  e.dstPort = static_cast<uint16_t>(port ^ 0x3C3C);
  e.appPort = port % 6 == 0 ? static_cast<uint16_t>(port ^ 0x8001) : port;
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("KPX_LOG_LEVEL", "S", 0);
  g_relay = kpxfuzz::openTunStep(g_tun);
  for (unsigned port = 0; port < 65536; port += 3)
    publishConnection6(static_cast<uint16_t>(port), seededEntry(static_cast<uint16_t>(port)));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  const size_t n = size < PACKET_BUFFER_SIZE ? size : PACKET_BUFFER_SIZE;
  if (n == 0) return 0;
  Bytes in(input, input + n);
  in[0] = static_cast<uint8_t>(0x60 | (in[0] & 0x0F));  // every input is taken as IPv6
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[n]);
  std::memcpy(buffer.get(), in.data(), n);

  const Outcome outcome = model(in);
  const bool answer = outcome == Outcome::kTcp && addressIs(in, 24, REDIRECT_ADDRESS6);
  const bool foreign =
      answer && !(addressIs(in, 8, TUN_LOCAL_ADDRESS6) && get16(in, 40) == TCP_PROXY_PORT);
  Tcp6CacheEntry entry{};
  const bool known = answer && !foreign && loadCacheEntry6(get16(in, 42), &entry);
  const bool appReset = outcome == Outcome::kTcp && !answer && (in[53] & 0x04) != 0;

  handleTunPacket(g_tun[0], buffer.get(), static_cast<int>(n));

  const std::vector<Bytes> written = drain(g_tun[1]);
  const std::vector<Bytes> handedOff = drain(g_relay);
  const std::vector<unsigned int> cells = Counters().cells;
  if (outcome == Outcome::kUdp) {
    check(written.empty() && handedOff.size() == 1,
          "a UDP packet or an echo request is handed off, nothing written");
    check(handedOff[0] == Bytes(in.begin(), in.begin() + 40 + get16(in, 4)),
          "as exactly its first 40 + payload length bytes");
    expectOnlyCell(cells, -1, 0);
    return 0;
  }
  check(handedOff.empty(), "nothing but UDP and echo requests is handed off");
  if (outcome == Outcome::kTcp && !appReset && (!answer || known)) {
    check(written.size() == 1, "a TCP packet is written back");
    const Bytes& out = written[0];
    check(out.size() == n, "with the length that was read");
    check(sumOk(out, get16(in, 4)), "its TCP checksum verifies");
    for (size_t i = 0; i < n; ++i) {
      const bool rewritable = (i >= 8 && i < 44) || i == 56 || i == 57;
      check(rewritable || in[i] == out[i], "only addresses, ports and the checksum change");
    }
    if (!answer) {
      const uint16_t port = get16(out, 40);
      check(addressIs(out, 8, REDIRECT_ADDRESS6) && addressIs(out, 24, TUN_LOCAL_ADDRESS6) &&
                get16(out, 42) == TCP_PROXY_PORT && (port == get16(in, 40) || get16(in, 40) == 0),
            "an application's packet goes to the proxy from the redirect address");
      Tcp6CacheEntry stored;
      check(loadCacheEntry6(port, &stored) && std::memcmp(stored.dst.bytes, &in[24], 16) == 0 &&
                stored.dstPort == get16(in, 42) && stored.appPort == get16(in, 40),
            "the IPv6 table holds the destination and the source port");
      // Every input meets a table without connections; entries that it left stay, and the
      // model reads the table as it is.
      resetTcp6Connections();
    } else {
      check(addressIs(out, 8, entry.dst) && get16(out, 40) == entry.dstPort &&
                get16(out, 42) == entry.appPort,
            "the proxy's answer comes from the real peer to the application's port");
    }
    expectOnlyCell(cells, -1, 0);
    return 0;
  }
  check(written.empty(), "anything else gives nothing");
  if (outcome == Outcome::kOwnAddress)
    expectOnlyCell(cells, ErrorStorage::ERR_TUN_OWN_ADDRESS, 6);
  else if (outcome == Outcome::kInvalid)
    expectOnlyCell(cells, ErrorStorage::ERR_INVALID_PACKET, 6);
  else if (outcome == Outcome::kNotCarried)
    expectOnlyCell(cells, ErrorStorage::ERR_IPV6_NOT_CARRIED, in[6]);
  else if (foreign)
    expectOnlyCell(cells, ErrorStorage::ERR_TCP_FOREIGN_ANSWER, 6);
  else if (appReset)
    expectOnlyCell(cells, -1, 0);
  else
    expectOnlyCell(cells, ErrorStorage::ERR_TCP_UNKNOWN_FLOW, 6);
  return 0;
}
