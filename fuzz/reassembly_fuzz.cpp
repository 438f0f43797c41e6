// Arbitrary fragments, IPv4 and IPv6, through the reassembler. The input is a series of
// records, each one fragment: a byte of flags (bit 0: more fragments; bits 1-2: which of four
// datagram ids; bit 3: an IPv4 header with 4 bytes of options; bit 4: IPv6, a fragment header
// behind the fixed header), two bytes of offset in 8-byte units, two bytes of data length,
// then a clock step in milliseconds; the data is a pattern of the offset, so every byte of a
// datagram has one value wherever it arrives from.
//
// What must hold, from a model written here: the reassembler never holds more datagrams or
// bytes than its limits; a complete datagram is no larger than REASSEMBLED_MAX and has the
// header of its family: IPv4 with a valid header checksum, its total length and no fragment
// bits, IPv6 with its payload length, UDP as next header and the fragment header gone; and
// data that is exactly the pattern over every byte: no fragment was merged over another one.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_harness.h"
#include "packet/fragment_reassembler.h"
#include "tests/support/packets.h"

namespace {

using namespace kpxtest;

using kpxfuzz::check;

uint8_t patternAt(uint16_t id, size_t at) {
  return static_cast<uint8_t>(id * 31 + at * 7 + (at >> 8));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  const ReassemblyLimits limits{4, 40000, 3000};
  FragmentReassembler r(limits);
  uint64_t now = 0;
  for (size_t at = 0; at + 6 <= size; at += 6) {
    const uint8_t flags = input[at];
    const uint16_t offsetUnits =
        static_cast<uint16_t>(((input[at + 1] << 8) | input[at + 2]) & 0x1FFF);
    const size_t length = ((input[at + 3] << 8) | input[at + 4]) % 9000;
    now += input[at + 5] * 8u;
    const uint16_t id = static_cast<uint16_t>((flags >> 1) & 3);
    const bool ipv6 = (flags & 16) != 0;
    const Bytes options = (flags & 8) && !ipv6 ? Bytes{0x94, 0x04, 0, 0} : Bytes{};
    const size_t h = ipv6 ? 48 : 20 + options.size();
    if (h + length > 65535) continue;
    Bytes p;
    if (ipv6) {
      p.assign(h + length, 0);
      p[0] = 0x60;
      put16(p, 4, static_cast<uint16_t>(8 + length));
      p[6] = 44;
      p[7] = 64;
      p[8] = 0xfd;
      p[24] = 0x20;
      p[40] = 17;
      put16(p, 42, static_cast<uint16_t>(offsetUnits << 3 | (flags & 1)));
      put16(p, 46, id);
    } else {
      p = ipHeader(17, 0xAC15275B, 0xC6336407, h + length, options);
      put16(p, 4, id);
      put16(p, 6, static_cast<uint16_t>(((flags & 1) ? 0x2000 : 0) | offsetUnits));
    }
    for (size_t i = 0; i < length; ++i) p[h + i] = patternAt(id, offsetUnits * 8u + i);
    if (!ipv6) fixIpHeaderChecksum(p);
    const unsigned char* whole = nullptr;
    unsigned int wholeLength = 0;
    const auto result = r.add(p.data(), static_cast<unsigned>(p.size()), now, &whole, &wholeLength);
    check(r.pendingDatagrams() <= limits.maxDatagrams, "datagrams within the cap");
    check(r.pendingBytes() <= limits.maxBytes, "bytes within the cap");
    if (result != FragmentReassembler::Result::kComplete) continue;
    const Bytes out(whole, whole + wholeLength);
    check(out.size() <= REASSEMBLED_MAX, "no larger than the largest packet");
    size_t oh;
    uint16_t outId = id;
    if (ipv6) {
      check((out[0] >> 4) == 6 && get16(out, 4) == wholeLength - 40 && out[6] == 17,
            "a complete IPv6 datagram has its payload length and UDP behind the fixed header");
      oh = 40;
    } else {
      check(ipChecksumOk(out), "a complete datagram's header checksum verifies");
      check(get16(out, 2) == wholeLength, "its total length is its length");
      check((get16(out, 6) & 0x3FFF) == 0, "it has no fragment bits");
      oh = ipHeaderLength(out);
      outId = get16(out, 4);
    }
    for (size_t i = oh; i < out.size(); ++i)
      check(out[i] == patternAt(outId, i - oh), "every byte is the one sent for its place");
  }
  return 0;
}
