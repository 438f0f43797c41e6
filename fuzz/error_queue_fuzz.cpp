// Error queue messages of any content through parseQueuedError, as a receive of a flow
// socket's error queue leaves them: the name, the control data and the data each in an
// allocation of its own that ends where it ends (ASan reports a byte read past one). A parsed
// error then goes the relay's way: quoted (quoteErrorData) for a UDP or an echo flow and built
// (buildIcmpError), its packet checked apart from the library by the test support's sums.
//
// Input: one byte of switches (bit 0 MSG_CTRUNC, bit 1 no name, bit 2 no control data, bit 3
// an echo flow); one byte of name length (up to 28); 28 bytes of name; two bytes of control
// length (up to 512); then the control data, and behind it the message's data.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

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
#include "udp/error_queue.h"

namespace {

using kpxfuzz::check;
using kpxtest::Bytes;

constexpr size_t HEAD = 1 + 1 + 28 + 2;
constexpr size_t MOST_CONTROL = 512;

// A copy of n bytes in an allocation of exactly n (one byte for none, never read).
std::unique_ptr<unsigned char[]> exact(const uint8_t* p, size_t n) {
  std::unique_ptr<unsigned char[]> out(new unsigned char[std::max<size_t>(n, 1)]);
  if (n > 0) std::memcpy(out.get(), p, n);
  return out;
}

void checkBuilt(const IcmpError& e, const Bytes& p) {
  const bool v4 = e.family == 4;
  const size_t h = v4 ? 20 : 40;
  check(p.size() >= 2 * h + 16, "the headers whole");
  check(p.size() <= (v4 ? ICMP_ERROR_MAX_PACKET : ICMPV6_ERROR_MAX_PACKET), "within 576 / 1280");
  if (v4) {
    check(kpxtest::ipChecksumOk(p), "the outer header checksum");
    check(kpxtest::internetChecksum(p.data() + 20, p.size() - 20) == 0, "the ICMP checksum");
  } else {
    check(kpxtest::fold(kpxtest::transportSum6(p, p.size() - 40)) == 0xFFFF, "the ICMPv6 checksum");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (size < HEAD) return 0;
  const uint8_t switches = input[0];
  const size_t nameLength = input[1] % 29;
  const size_t controlLength =
      std::min<size_t>((input[30] << 8 | input[31]) % (MOST_CONTROL + 1), size - HEAD);
  const uint8_t* control = input + HEAD;
  const size_t dataLength = size - HEAD - controlLength;

  auto name = exact(input + 2, nameLength);
  auto controlCopy = exact(control, controlLength);
  auto data = exact(control + controlLength, dataLength);
  iovec iov{data.get(), dataLength};
  msghdr message{};
  message.msg_name = (switches & 2) ? nullptr : name.get();
  message.msg_namelen = static_cast<socklen_t>(nameLength);
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = (switches & 4) ? nullptr : controlCopy.get();
  message.msg_controllen = controlLength;
  message.msg_flags = (switches & 1) ? MSG_CTRUNC : 0;

  QueuedError q{};
  q.dataLength = 0xDEAD;
  const QueuedErrorParse got = parseQueuedError(message, static_cast<unsigned>(dataLength), &q);
  if (got == QueuedErrorParse::kMalformed) {
    check(q.dataLength == 0xDEAD, "a malformed message leaves the record alone");
    return 0;
  }
  check(!(switches & 1) && !(switches & 6), "a cut control, no name or no control is malformed");
  check(q.dataLength <= dataLength, "no more data than received");
  check(q.dataLength == 0 || q.data == data.get(), "the data is the message's");
  if (got != QueuedErrorParse::kRelayable) return 0;
  check(q.error.family == 4 || q.error.family == 6, "a family");
  check(q.destination.any.sa_family == (q.error.family == 4 ? AF_INET : AF_INET6),
        "the destination of the error's family");

  // The relay's way, with the destination as the flow's.
  IcmpError e = q.error;
  QuotedDatagram& quote = e.quote;
  const bool echo = (switches & 8) != 0;
  quote.protocol = echo ? (e.family == 4 ? PROTO_ICMP : PROTO_ICMPV6) : PROTO_UDP;
  quote.app.v4 = TUN_LOCAL_ADDRESS;
  quote.app.v6.bytes[0] = 0xfd;
  quote.dst = e.sentTo;
  quote.appPort = 40000;
  quote.dstPort = e.sentToPort;
  quote.ttl = 64;
  if (q.dataLength > 0 && !quoteErrorData(q.data, q.dataLength, &quote)) {
    check(echo && q.dataLength < 8, "only a short echo header is refused");
    return 0;
  }
  unsigned char out[ICMPV6_ERROR_MAX_PACKET];
  const unsigned n = buildIcmpError(e, out, sizeof out);
  if (n > 0) checkBuilt(e, Bytes(out, out + n));
  return 0;
}
