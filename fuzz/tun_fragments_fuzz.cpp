// Sequences of UDP fragments, IPv4 and IPv6, through the TUN loop's per-packet step with a
// live reassembler, as a run has one: the fragment checks, the reassembly, the validation of
// the whole datagram and its hand-off to the relay. The relay's end of the link is attached here,
// so every hand-off is read back; the TUN device is a SOCK_SEQPACKET socket pair. Each packet lies
// in an allocation of exactly its length, so ASan reports any byte touched beyond what was read,
// and the reassembler of each input is freed at its end (LeakSanitizer).
//
// The input: one byte of mode (bits 0-1: the reassembler's limits, below), four 2-byte UDP
// lengths, one for each of four datagram ids, then records of 5 bytes, each one packet:
//   byte 0   bit 0 more fragments; bits 1-2 the datagram id; bit 3 a header with 4 bytes of
//            options (IPv4); bit 4 a broken header (IPv4: its checksum wrong; IPv6: a
//            payload length one past the bytes); bit 5 the first data byte flipped; bit 6
//            the second application address; bit 7 IPv6 (a fragment header behind the
//            fixed header) instead of IPv4
//   1-2      the fragment offset in 8-byte units (13 bits)
//   3-4      the data length
// The data at each place of a datagram is fixed by its id and address: the UDP header of
// that id's length with the checksum right over it for its family, then a pattern. So
// fragments that agree make a datagram whose checksum verifies, and any byte out of place
// shows.
//
// What must hold after every packet, from a model written here: nothing is written into the
// TUN device; at most one datagram is handed to the relay, a well-formed UDP packet of the
// record's family (IPv4: the plain validation of tests/support
// passes, no fragment bits, its total length its size, the fragments' id; IPv6: UDP behind
// the fixed header, the payload length its size less 40, the UDP length within it and the
// checksum verifying) from the record's addresses, holding at every place the byte sent for
// it (or its flip, where a flipped byte was sent); the reassembler holds no more datagrams or
// bytes than its limits; the ERR_FRAGMENT_DROPPED cells grow exactly by the reassembler's own
// drops of each reason, and no other cell changes but one ERR_INVALID_PACKET of the family
// (detail 0 or 6) for a datagram that fails validation. A packet with a broken header is
// refused as invalid and leaves the reassembler as it was; an IPv4 packet that is no fragment
// (offset 0, no more fragments) is handed on as it is when it holds its whole UDP datagram
// unflipped, and refused otherwise; an IPv6 fragment of offset 0 without more (an atomic
// fragment) goes on at once when it fits the limits: handed on when it holds its whole
// datagram unflipped, refused otherwise.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "common/net_constants.h"
#include "common/net_constants6.h"
#include "errors/error_storage.h"
#include "fuzz/fuzz_harness.h"
#include "link/udp_link.h"
#include "packet/fragment_reassembler.h"
#include "tests/support/counters.h"
#include "tests/support/packet_reference.h"
#include "tests/support/packets.h"
#include "tests/support/sockets.h"
#include "tun/tun_fragments.h"
#include "tun/tun_packet.h"

namespace {

using namespace kpxtest;

constexpr uint32_t SERVER = ip(198, 51, 100, 7);
constexpr uint32_t APPS[2] = {TUN_LOCAL_ADDRESS, TUN_LOCAL_ADDRESS + 1};
// 2001:db8:5::7; the applications are fd6b:7078::1 and fd6b:7078::2.
constexpr Ipv6Address SERVER6 = {
    {0x20, 0x01, 0x0d, 0xb8, 0, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x07}};
constexpr size_t HEADER_BYTES = 9;  // the mode and four lengths
constexpr size_t RECORD_BYTES = 5;
constexpr unsigned int MAX_UDP = 65535 - 20;  // the longest UDP datagram behind a 20-byte header

// The limits each mode gives: a run's own, a tight one that evicts, a timeout of 0 that
// drops every held datagram at the next fragment, and one slot with room for the largest.
const ReassemblyLimits MODES[4] = {
    ReassemblyLimits(),
    {2, 4000, 5000},
    {8, 3 * 65535, 0},
    {1, MAX_UDP, 5000},
};

int g_tun[2] = {-1, -1};  // the loop's end, the capturing end
int g_relay = -1;         // the relay's end of the link, attached

using kpxfuzz::check;

// The pattern at every place of each id's and address's datagrams, as far as a fragment can
// reach (the largest offset and the longest data), and the running sums of its 16-bit words,
// made once; both families share it.
constexpr size_t PLACES = 8 * 0x1FFF + 65535;
struct Pattern {
  uint8_t bytes[PLACES];
  uint64_t sums[PLACES / 2 + 1];  // sums[k]: the words at places below 2k
};
Pattern* g_patterns[4][2];

void makePatterns() {
  for (unsigned int id = 0; id < 4; ++id) {
    for (unsigned int app = 0; app < 2; ++app) {
      Pattern* p = new Pattern;
      for (size_t i = 0; i < PLACES; ++i)
        p->bytes[i] = static_cast<uint8_t>(id * 31 + app * 17 + i * 7 + (i >> 8));
      p->sums[0] = 0;
      for (size_t k = 0; k < PLACES / 2; ++k) p->sums[k + 1] = p->sums[k] + get16(p->bytes + 2 * k);
      g_patterns[id][app] = p;
    }
  }
}

// The addresses of a datagram: 4 or 16 bytes each.
struct Addresses {
  uint8_t src[16];
  uint8_t dst[16];
  size_t size;
};

Addresses addressesOf(bool ipv6, unsigned int app) {
  Addresses a{};
  a.size = ipv6 ? 16 : 4;
  if (ipv6) {
    std::memcpy(a.src, TUN_LOCAL_ADDRESS6.bytes, 16);
    a.src[15] = static_cast<uint8_t>(a.src[15] + app);
    std::memcpy(a.dst, SERVER6.bytes, 16);
  } else {
    put32(a.src, APPS[app]);
    put32(a.dst, SERVER);
  }
  return a;
}

// One datagram of the input: a family, an id and an application address.
struct Datagram {
  bool ipv6;
  unsigned int id;
  unsigned int app;
  unsigned int udpLength;
  Addresses addresses;
  uint8_t header[8];  // its UDP header, the checksum right over the pattern behind it

  uint8_t at(size_t place) const {
    return place < 8 ? header[place] : g_patterns[id][app]->bytes[place];
  }
  // The bytes of places [from, from + length) into out.
  void copy(size_t from, size_t length, uint8_t* out) const {
    std::memcpy(out, g_patterns[id][app]->bytes + from, length);
    for (size_t place = from; place < 8 && place < from + length; ++place)
      out[place - from] = header[place];
  }
};

Datagram datagramOf(bool ipv6, unsigned int id, unsigned int app, unsigned int udpLength) {
  Datagram d{ipv6, id, app, udpLength, addressesOf(ipv6, app), {}};
  put16(d.header, static_cast<uint16_t>(40000 + id));
  put16(d.header + 2, 7000);
  put16(d.header + 4, static_cast<uint16_t>(udpLength));
  // The pseudo-header: the addresses, then (RFC 768) a zero, the protocol and the UDP length,
  // or (RFC 8200) the length in 32 bits and the next header, which sum alike.
  uint8_t tail[4] = {0, 17, 0, 0};
  put16(tail + 2, static_cast<uint16_t>(udpLength));
  const Pattern& p = *g_patterns[id][app];
  uint64_t sum = sum16(d.addresses.src, d.addresses.size) +
                 sum16(d.addresses.dst, d.addresses.size) + sum16(tail, 4) + sum16(d.header, 8);
  sum += p.sums[udpLength / 2] - p.sums[4];  // the words at places 8 up to udpLength & ~1
  if (udpLength % 2 != 0) sum += static_cast<uint32_t>(p.bytes[udpLength - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  const uint16_t checksum = static_cast<uint16_t>(~sum);
  put16(d.header + 6, checksum == 0 ? 0xFFFF : checksum);
  return d;
}

uint32_t ipIdOf(unsigned int id) {
  return 0x4B00 | id;
}

struct Record {
  bool more, options, badHeader, flipped;
  unsigned int offset;  // in bytes
  size_t length;
};

Bytes ipv4PacketOf(const Datagram& d, const Record& r) {
  const Bytes options = r.options ? Bytes{0x94, 0x04, 0, 0} : Bytes{};
  const size_t h = 20 + options.size();
  Bytes p = ipHeader(17, APPS[d.app], SERVER, h + r.length, options);
  put16(p, 4, static_cast<uint16_t>(ipIdOf(d.id)));
  put16(p, 6, static_cast<uint16_t>((r.more ? 0x2000 : 0) | (r.offset / 8)));
  d.copy(r.offset, r.length, p.data() + h);
  if (r.flipped && r.length > 0) p[h] ^= 0xFF;
  fixIpHeaderChecksum(p);
  if (r.badHeader) p[10] ^= 0x01;
  return p;
}

Bytes ipv6PacketOf(const Datagram& d, const Record& r) {
  Bytes p(48 + r.length, 0);
  p[0] = 0x60;
  put16(p, 4, static_cast<uint16_t>(8 + r.length + (r.badHeader ? 1 : 0)));
  p[6] = 44;
  p[7] = 64;
  std::memcpy(p.data() + 8, d.addresses.src, 16);
  std::memcpy(p.data() + 24, d.addresses.dst, 16);
  p[40] = 17;
  put16(p, 42, static_cast<uint16_t>(r.offset | (r.more ? 1 : 0)));
  put32(p, 44, 0x5A000000u | ipIdOf(d.id));
  d.copy(r.offset, r.length, p.data() + 48);
  if (r.flipped && r.length > 0) p[48] ^= 0xFF;
  return p;
}

// The places flipped so far in this input, by datagram.
using Flips = std::vector<std::pair<const Datagram*, size_t>>;

bool wasFlipped(const Flips& flips, const Datagram* d, size_t place) {
  for (const auto& f : flips)
    if (f.first == d && f.second == place) return true;
  return false;
}

void expectTheBytesSent(const Bytes& out, size_t h, const Datagram& d, const Flips& flips) {
  for (size_t i = h; i < out.size(); ++i) {
    const size_t place = i - h;
    check(out[i] == d.at(place) || (wasFlipped(flips, &d, place) && out[i] == (d.at(place) ^ 0xFF)),
          "every byte is the one sent for its place");
  }
}

void expectHandedOnWhole(const Bytes& out, const Datagram& d, const Flips& flips) {
  check(referenceValidate(out.data(), static_cast<unsigned int>(out.size())),
        "a handed-on datagram passes the plain validation");
  check(out[9] == 17, "it is UDP");
  check(get16(out, 2) == out.size(), "its total length is its size");
  check((get16(out, 6) & 0x3FFF) == 0, "it has no fragment bits");
  check(get32(out, 12) == APPS[d.app] && get32(out, 16) == SERVER && get16(out, 4) == ipIdOf(d.id),
        "it has the addresses and the id of the fragments");
  const size_t h = ipHeaderLength(out);
  check(h == 20 || (h == 24 && out[20] == 0x94 && out[21] == 0x04),
        "its header is one of the fragments' headers");
  expectTheBytesSent(out, h, d, flips);
}

void expectHandedOnWhole6(const Bytes& out, const Datagram& d, const Flips& flips) {
  check(out.size() >= 48 && (out[0] >> 4) == 6, "a handed-on IPv6 datagram holds a UDP header");
  check(out[6] == 17, "UDP behind the fixed header");
  check(get16(out, 4) == out.size() - 40, "its payload length is its size less 40");
  check(std::memcmp(out.data() + 8, d.addresses.src, 16) == 0 &&
            std::memcmp(out.data() + 24, d.addresses.dst, 16) == 0,
        "it has the addresses of the fragments");
  const unsigned int udpLength = get16(out, 44);
  check(udpLength >= 8 && udpLength <= out.size() - 40, "its UDP length lies within it");
  uint8_t tail[4] = {0, 17, 0, 0};
  put16(tail + 2, static_cast<uint16_t>(udpLength));
  const uint32_t pseudo = sum16(tail, 4, sum16(out.data() + 8, 32));
  check(get16(out, 46) != 0 && internetChecksum(out.data() + 40, udpLength, pseudo) == 0,
        "its checksum verifies");
  expectTheBytesSent(out, 40, d, flips);
}

struct Step {
  unsigned int datagrams, bytes;
  uint64_t drops[static_cast<int>(ReassemblyDrop::kCount)];
};

Step stateOf(const FragmentReassembler& r) {
  Step s{r.pendingDatagrams(), r.pendingBytes(), {}};
  for (int i = 0; i < static_cast<int>(ReassemblyDrop::kCount); ++i)
    s.drops[i] = r.drops(static_cast<ReassemblyDrop>(i));
  return s;
}

// Exactly the fragment drops of the step and at most one invalid packet of the record's
// family (detail 0 or 6), no other cell; the count of invalid packets.
unsigned int expectCells(const Counters& c, const Step& before, const Step& after, bool ipv6) {
  for (int i = 0; i < static_cast<int>(ReassemblyDrop::kCount); ++i)
    check(c.at(ErrorStorage::ERR_FRAGMENT_DROPPED, i) == after.drops[i] - before.drops[i],
          "each drop of the reassembler is counted by its reason");
  const unsigned int invalid = c.at(ErrorStorage::ERR_INVALID_PACKET, ipv6 ? 6 : 0);
  check(invalid <= 1, "at most one invalid packet");
  check(c.total() == c.row(ErrorStorage::ERR_FRAGMENT_DROPPED) + invalid,
        "no other counter changes");
  return invalid;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("KPX_LOG_LEVEL", "S", 0);
  g_relay = kpxfuzz::openTunStep(g_tun);
  makePatterns();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (size < HEADER_BYTES) return 0;
  const ReassemblyLimits limits = MODES[input[0] & 3];
  std::unique_ptr<Datagram> datagrams[2][4][2];  // made at their first record
  unsigned int udpLengths[4];
  for (unsigned int id = 0; id < 4; ++id)
    udpLengths[id] = 8 + get16(input + 1 + 2 * id) % (MAX_UDP - 7);

  FragmentReassembler reassembler(limits);
  check(reassembler.ok(), "the reassembler has its memory");
  setTunReassembler(&reassembler);
  Counters start;  // every cell from 0
  Flips flips;
  for (size_t at = HEADER_BYTES; at + RECORD_BYTES <= size; at += RECORD_BYTES) {
    const uint8_t flags = input[at];
    const bool ipv6 = (flags & 128) != 0;
    const unsigned int id = (flags >> 1) & 3, app = (flags >> 6) & 1;
    Record r{(flags & 1) != 0,
             !ipv6 && (flags & 8) != 0,
             (flags & 16) != 0,
             (flags & 32) != 0,
             (get16(input + at + 1) & 0x1FFFu) * 8u,
             get16(input + at + 3)};
    const size_t h = ipv6 ? 48 : r.options ? 24 : 20;
    if (h + r.length > 65535) r.length = 65535 - h;
    std::unique_ptr<Datagram>& d = datagrams[ipv6][id][app];
    if (!d) d.reset(new Datagram(datagramOf(ipv6, id, app, udpLengths[id])));
    if (r.flipped && r.length > 0) flips.emplace_back(d.get(), r.offset);

    const Bytes p = ipv6 ? ipv6PacketOf(*d, r) : ipv4PacketOf(*d, r);
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[p.size()]);
    std::memcpy(buffer.get(), p.data(), p.size());
    const Step before = stateOf(reassembler);
    handleTunPacket(g_tun[0], buffer.get(), static_cast<int>(p.size()));
    const Step after = stateOf(reassembler);
    const std::vector<Bytes> written = drain(g_tun[1]);
    const std::vector<Bytes> sent = drain(g_relay);
    const Counters cells;

    check(written.empty(), "nothing is written into the TUN device");
    check(after.datagrams <= limits.maxDatagrams, "datagrams within the cap");
    check(after.bytes <= limits.maxBytes, "bytes within the cap");
    const unsigned int invalid = expectCells(cells, before, after, ipv6);
    check(sent.size() <= 1 && (sent.empty() || invalid == 0),
          "one datagram handed on at most, and none that was refused");
    if (!sent.empty()) {
      if (ipv6)
        expectHandedOnWhole6(sent[0], *d, flips);
      else
        expectHandedOnWhole(sent[0], *d, flips);
    }

    const bool unchanged = after.datagrams == before.datagrams && after.bytes == before.bytes &&
                           cells.row(ErrorStorage::ERR_FRAGMENT_DROPPED) == 0;
    const bool whole = r.length >= d->udpLength && !r.flipped;
    if (r.badHeader) {
      check(sent.empty() && invalid == 1 && unchanged,
            "a broken header is refused and leaves the reassembler as it was");
    } else if (!r.more && r.offset == 0 && !ipv6) {
      check(unchanged, "a packet that is no fragment leaves the reassembler as it was");
      check(whole ? sent.size() == 1 && sent[0] == p : sent.empty() && invalid == 1,
            "a packet that is no fragment is handed on as it is when it holds its datagram");
    } else if (!r.more && r.offset == 0 && r.length > 0 && r.length <= limits.maxBytes) {
      check(whole ? sent.size() == 1 : sent.empty() && invalid == 1,
            "an atomic fragment goes on at once when it holds its datagram, else is refused");
    }
  }
  setTunReassembler(nullptr);
  return 0;
}
