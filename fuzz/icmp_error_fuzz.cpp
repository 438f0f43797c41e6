// Error queue records and quotes of any content through decodeIcmpError, quoteErrorData and
// buildIcmpError, into an output buffer that ends where its allocation ends (ASan reports a
// byte written past it), and every packet built checked apart from the library: the outer
// checksums by the test support's plain RFC 1071 sums, the lengths, the addresses, and the
// quoted data. The rate limiter sees every error at a time taken from the input.
//
// Input: 16 bytes of sock_extended_err; one byte of switches (bits 0-1 the name's family:
// AF_INET, AF_INET6, raw; bit 2 the offender cut short; bit 3 an echo quote; bit 4 a known
// checksum; bits 5-7 the kind when the record does not decode); 28 bytes of offender; 28
// of name; 2 bytes of capacity; 2 bytes of data kept; 2 bytes of extra length sent; 2 bytes
// of time; then the error queue message's data.
// linux/errqueue.h uses struct timespec without declaring it.
#include <time.h>
// After time.h.
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "common/net_constants.h"
#include "fuzz/fuzz_harness.h"
#include "icmp/icmp_error.h"
#include "tests/support/packets.h"
#include "tests/support/packets6.h"

namespace {

using kpxfuzz::check;
using kpxtest::Bytes;

constexpr size_t HEAD = 16 + 1 + 28 + 28 + 8;

IcmpErrorRateLimiter g_limiter;

uint16_t take16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// The packet of n bytes that buildIcmpError wrote for e, read by hand.
void checkPacket(const IcmpError& e, const Bytes& p, unsigned capacity) {
  const bool v4 = e.family == 4;
  const size_t h = v4 ? 20 : 40;
  const QuotedDatagram& q = e.quote;
  check(p.size() <= capacity, "within the capacity");
  check(p.size() <= (v4 ? ICMP_ERROR_MAX_PACKET : ICMPV6_ERROR_MAX_PACKET), "within 576 / 1280");
  check(p.size() >= 2 * h + 16, "the headers whole");
  const size_t quoted = p.size() - 2 * h - 16;
  check(quoted <= q.dataLength, "no more data than in hand");
  const size_t room = std::min<size_t>(capacity, v4 ? 576 : 1280);
  check(quoted == std::min<size_t>(q.dataLength, room - 2 * h - 16), "as much data as fits");
  if (v4) {
    check(kpxtest::get16(p, 2) == p.size(), "the total length");
    check(kpxtest::ipChecksumOk(p), "the outer header checksum");
    check(kpxtest::internetChecksum(p.data() + 20, p.size() - 20) == 0, "the ICMP checksum");
    check(kpxtest::get32(p, 12) == e.offender.v4 && kpxtest::get32(p, 16) == q.app.v4,
          "from the offender to the application");
    check(kpxtest::internetChecksum(p.data() + 28, 20) == 0, "the quoted header's checksum");
    check(kpxtest::get32(p, 40) == q.app.v4 && kpxtest::get32(p, 44) == q.dst.v4,
          "the quoted addresses");
    check(kpxtest::get16(p, 30) == 28 + q.sentLength, "the quoted total length");
  } else {
    check(kpxtest::get16(p, 4) == p.size() - 40, "the payload length");
    check(kpxtest::fold(kpxtest::transportSum6(p, p.size() - 40)) == 0xFFFF, "the ICMPv6 checksum");
    check(std::memcmp(&p[8], e.offender.v6.bytes, 16) == 0 &&
              std::memcmp(&p[24], q.app.v6.bytes, 16) == 0,
          "from the offender to the application");
    check(std::memcmp(&p[56], q.app.v6.bytes, 16) == 0 &&
              std::memcmp(&p[72], q.dst.v6.bytes, 16) == 0,
          "the quoted addresses");
    check(kpxtest::get16(p, 52) == 8 + q.sentLength, "the quoted payload length");
  }
  check(quoted == 0 || std::memcmp(&p[2 * h + 16], q.data, quoted) == 0, "the quoted data");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (size < HEAD) return 0;
  sock_extended_err ee;
  std::memcpy(&ee, input, sizeof ee);
  const uint8_t switches = input[16];
  sockaddr_in6 offender{};
  sockaddr_in6 name{};
  std::memcpy(&offender, input + 17, sizeof offender);
  std::memcpy(&name, input + 45, sizeof name);
  socklen_t nameLength = sizeof name;
  switch (switches & 3) {
    case 0:
      name.sin6_family = AF_INET;
      nameLength = sizeof(sockaddr_in);
      offender.sin6_family = AF_INET;
      break;
    case 1:
      name.sin6_family = AF_INET6;
      offender.sin6_family = AF_INET6;
      break;
    default:
      break;
  }
  const socklen_t offenderLength = (switches & 4) ? input[17] % sizeof offender : sizeof offender;
  const uint8_t* tail = input + 73;
  const unsigned capacity = take16(tail) % 1600;
  const unsigned kept = take16(tail + 2);
  const unsigned extra = take16(tail + 4);
  const int64_t now = take16(tail + 6) * 16;
  const uint8_t* data = input + HEAD;
  const auto length = static_cast<unsigned>(size - HEAD);

  IcmpError e{};
  const IcmpErrorDecode got =
      decodeIcmpError(ee, reinterpret_cast<const sockaddr*>(&offender), offenderLength,
                      reinterpret_cast<const sockaddr*>(&name), nameLength, &e);
  if (got != IcmpErrorDecode::kRelayable) {
    // The builder sees every kind of both families all the same.
    e.family = (switches & 1) ? 6 : 4;
    e.kind = static_cast<IcmpErrorKind>((switches >> 5) % 8);
    std::memcpy(&e.offender.v4, input + 20, 4);
    std::memcpy(e.offender.v6.bytes, input + 25, 16);
    e.mtu = ee.ee_info;
  } else {
    check(e.family == (name.sin6_family == AF_INET ? 4 : 6) &&
              (name.sin6_family == AF_INET || name.sin6_family == AF_INET6),
          "the name's family");
  }
  QuotedDatagram& q = e.quote;
  const bool echo = (switches & 8) != 0;
  q.protocol = echo ? (e.family == 4 ? PROTO_ICMP : PROTO_ICMPV6) : PROTO_UDP;
  std::memcpy(&q.app.v4, input + 49, 4);
  std::memcpy(&q.dst.v4, input + 53, 4);
  std::memcpy(q.app.v6.bytes, input + 45, 16);
  std::memcpy(q.dst.v6.bytes, input + 57, 16);
  q.appPort = take16(input + 47);
  q.dstPort = e.sentToPort;
  q.ttl = input[1];
  q.ipId = take16(input + 2);
  q.dontFragment = (switches & 16) != 0;
  q.sentLength = kept + extra;
  if (!quoteErrorData(data, length, &q)) {
    check(echo && length < 8, "only a short echo header is refused");
    return 0;
  }
  q.dataLength = std::min(q.dataLength, kept);
  if (switches & 16) {
    q.checksumKnown = true;
    q.checksum = take16(input + 4);
  }

  // The output at the very end of its allocation.
  std::unique_ptr<unsigned char[]> storage(new unsigned char[capacity + 1]);
  unsigned char* out = storage.get() + 1;
  const unsigned n = buildIcmpError(e, out, capacity);
  if (n > 0) checkPacket(e, Bytes(out, out + n), capacity);
  g_limiter.allow(e, now);
  return 0;
}
