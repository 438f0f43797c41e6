/*
 * Lays out IPv4 packets byte by byte and reads UDP ones back. The checksums share one path: sum16
 * adds big-endian words into a 32-bit total, fold brings the carries back in, and the complement
 * goes into the packet. The tcpPacket, udpPacket and icmpEcho builders start from the zeroed
 * buffer of ipHeader, fill in the segment, store its checksum while that field is still 0, and
 * finish with fixIpHeaderChecksum. transportSum finds the segment through the packet's own length
 * fields, so these must be set before it runs.
 */
#include "tests/support/packets.h"

namespace kpxtest {

uint32_t sum16(const uint8_t* data, size_t length, uint32_t sum) {
  for (size_t i = 0; i + 1 < length; i += 2) sum += get16(data + i);
  // Bytes 01 02 03 give 0x0102 + 0x0300 = 0x0402. When sums are chained, only the last range may
  // have an odd length, since the next one starts on a new word.
  if (length & 1) sum += static_cast<uint32_t>(data[length - 1]) << 8;
  return sum;
}

// One pass may leave a new carry: 0x1FFFF becomes 0xFFFF + 1 = 0x10000, and the second pass makes
// that 1.
uint16_t fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

uint16_t internetChecksum(const uint8_t* data, size_t length, uint32_t sum) {
  return static_cast<uint16_t>(~fold(sum16(data, length, sum)));
}

uint32_t transportSum(const Bytes& p) {
  const size_t h = ipHeaderLength(p);
  // Taken from the total length field, not from p.size(), and unchecked: the field must be at
  // least h and no more than the bytes held, or the subtraction wraps or the sum reads past the
  // buffer.
  const size_t segment = get16(p, 2) - h;
  uint32_t sum = sum16(p.data() + 12, 8);
  sum += p[9];
  sum += static_cast<uint32_t>(segment);
  return sum16(p.data() + h, segment, sum);
}

bool ipChecksumOk(const Bytes& p) {
  return internetChecksum(p.data(), ipHeaderLength(p)) == 0;
}

bool transportChecksumOk(const Bytes& p) {
  // The stored checksum is part of this sum, and a value added to its complement gives 0xFFFF.
  return fold(transportSum(p)) == 0xFFFF;
}

Bytes ipHeader(uint8_t protocol, uint32_t src, uint32_t dst, size_t totalLength,
               const Bytes& options) {
  const size_t h = 20 + options.size();
  Bytes p(totalLength, 0);
  // The low half counts 32-bit words: 8 bytes of options make h 28 and the byte 0x47. More than 40
  // bytes of options would spill into the version.
  p[0] = static_cast<uint8_t>(0x40 | (h / 4));
  put16(p, 2, static_cast<uint16_t>(totalLength));
  put16(p, 4, 0x1C46);
  p[6] = 0x40;  // don't fragment
  p[8] = 64;
  p[9] = protocol;
  put32(p, 12, src);
  put32(p, 16, dst);
  for (size_t i = 0; i < options.size(); ++i) p[20 + i] = options[i];
  return p;
}

void fixIpHeaderChecksum(Bytes& p) {
  put16(p, 10, 0);
  put16(p, 10, internetChecksum(p.data(), ipHeaderLength(p)));
}

Bytes payloadOf(size_t length, uint8_t seed) {
  Bytes b(length);
  for (size_t i = 0; i < length; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

Bytes tcpPacket(const TcpSpec& s) {
  const size_t h = 20 + s.ipOptions.size();
  const size_t th = 20 + s.tcpOptions.size();
  Bytes p = ipHeader(6, s.src.ip, s.dst.ip, h + th + s.payload, s.ipOptions);
  put16(p, h, s.src.port);
  put16(p, h + 2, s.dst.port);
  put32(p, h + 4, s.seq);
  put32(p, h + 8, s.ack);
  p[h + 12] = static_cast<uint8_t>((th / 4) << 4);
  p[h + 13] = s.flags;
  put16(p, h + 14, 64240);  // window
  for (size_t i = 0; i < s.tcpOptions.size(); ++i) p[h + 20 + i] = s.tcpOptions[i];
  const Bytes payload = payloadOf(s.payload, static_cast<uint8_t>(s.seq));
  for (size_t i = 0; i < payload.size(); ++i) p[h + th + i] = payload[i];
  put16(p, h + 16, static_cast<uint16_t>(~fold(transportSum(p))));
  fixIpHeaderChecksum(p);
  return p;
}

Bytes tcpPacket(Endpoint src, Endpoint dst, uint8_t flags, size_t payload) {
  TcpSpec spec{src, dst, flags, 0x5EED0001, 0, payload, {}, {}};
  return tcpPacket(spec);
}

Bytes udpPacket(Endpoint src, Endpoint dst, const Bytes& payload) {
  Bytes p = ipHeader(17, src.ip, dst.ip, 28 + payload.size());
  put16(p, 20, src.port);
  put16(p, 22, dst.port);
  put16(p, 24, static_cast<uint16_t>(8 + payload.size()));
  for (size_t i = 0; i < payload.size(); ++i) p[28 + i] = payload[i];
  const uint16_t sum = static_cast<uint16_t>(~fold(transportSum(p)));
  // 0 in this field would say that no checksum was computed; 0xFFFF is the other one's-complement
  // zero, so the sum still verifies.
  put16(p, 26, sum == 0 ? 0xFFFF : sum);
  fixIpHeaderChecksum(p);
  return p;
}

Bytes icmpEcho(uint32_t src, uint32_t dst, uint16_t id, uint16_t sequence, size_t data) {
  Bytes p = ipHeader(1, src, dst, 28 + data);
  p[20] = 8;  // echo request
  put16(p, 24, id);
  put16(p, 26, sequence);
  const Bytes payload = payloadOf(data, static_cast<uint8_t>(sequence));
  for (size_t i = 0; i < data; ++i) p[28 + i] = payload[i];
  // ICMP over IPv4 has no pseudo-header, so the sum starts at the message itself.
  put16(p, 22, internetChecksum(p.data() + 20, 8 + data));
  fixIpHeaderChecksum(p);
  return p;
}

Bytes echoMessage(uint8_t type, uint16_t id, uint16_t sequence, size_t data) {
  Bytes message(8 + data, 0);
  message[0] = type;
  put16(message, 4, id);
  put16(message, 6, sequence);
  for (size_t i = 8; i < message.size(); ++i) message[i] = static_cast<uint8_t>(i);
  return message;
}

TunPacket decode(const Bytes& p) {
  TunPacket t;
  t.size = p.size();
  if (p.size() < 28) return t;
  t.protocol = p[9];
  t.totalLength = get16(p, 2);
  t.src = get32(p, 12);
  t.dst = get32(p, 16);
  // The fixed offsets below hold only for a header without options, so another first byte leaves
  // this false.
  t.ipChecksumOk = p[0] == 0x45 && internetChecksum(p.data(), 20) == 0;
  t.srcPort = get16(p, 20);
  t.dstPort = get16(p, 22);
  t.udpLength = get16(p, 24);
  // Keeps the sum and the payload copy inside p; a length of exactly 8 gives an empty payload.
  if (t.udpLength >= 8 && 20u + t.udpLength <= p.size()) {
    const uint32_t pseudo = sum16(p.data() + 12, 8) + 17 + t.udpLength;
    t.udpChecksumOk = internetChecksum(p.data() + 20, t.udpLength, pseudo) == 0;
    t.payload.assign(p.begin() + 28, p.begin() + 20 + t.udpLength);
  }
  return t;
}

}  // namespace kpxtest
