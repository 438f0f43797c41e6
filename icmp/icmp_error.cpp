#include "icmp/icmp_error.h"

// linux/errqueue.h uses struct timespec without declaring it.
#include <time.h>
// After time.h.
#include <linux/errqueue.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/byte_order.h"
#include "common/net_constants.h"
#include "icmp/icmp_echo.h"
#include "packet/checksum.h"
#include "packet/ip_header.h"
#include "packet/packet.h"
#include "packet/packet6.h"

namespace {

// The UDP header and the echo request's header, both 8 bytes like the ICMP error's own.
constexpr unsigned int TRANSPORT_HEADER = UDP_HEADER_SIZE;
static_assert(TRANSPORT_HEADER == ICMP_HEADER_SIZE, "one size for the quoted headers");
// The difference of the IPv6 and IPv4 headers' sizes, by which the same data's packets differ.
constexpr uint32_t FAMILY_HEADER_DIFFERENCE = IPV6_HEADER_SIZE - IPV4_HEADER_SIZE;
// The offset of the next header field in an IPv6 header: the pointer of a parameter problem
// that stands for protocol unreachable.
constexpr uint32_t NEXT_HEADER_POINTER = 6;

constexpr uint8_t ICMP_UNREACHABLE = 3;
constexpr uint8_t ICMP_TIME_EXCEEDED = 11;
constexpr uint8_t ICMPV6_UNREACHABLE = 1;
constexpr uint8_t ICMPV6_PACKET_TOO_BIG = 2;
constexpr uint8_t ICMPV6_TIME_EXCEEDED = 3;
constexpr uint8_t ICMPV6_PARAMETER_PROBLEM = 4;

using Kind = IcmpErrorKind;

using kpx::read16;
using kpx::write16;
using kpx::write32;

// IPv4 type 3 codes 0 to 15, in order; false where the code has no kind: above 15, and 5
// (source route failed: the application sent no source route).
bool unreachable4(uint8_t code, Kind* kind) {
  static constexpr Kind kKinds[16] = {
      Kind::kNetUnreachable,  Kind::kHostUnreachable, Kind::kProtocolUnreachable,
      Kind::kPortUnreachable, Kind::kPacketTooBig,    Kind::kHostUnreachable /* 5: not used */,
      Kind::kNetUnreachable,  Kind::kHostUnreachable, Kind::kHostUnreachable,
      Kind::kAdminProhibited, Kind::kAdminProhibited, Kind::kNetUnreachable,
      Kind::kHostUnreachable, Kind::kAdminProhibited, Kind::kHostUnreachable,
      Kind::kAdminProhibited};
  if (code >= 16 || code == 5) return false;
  *kind = kKinds[code];
  return true;
}

bool kindOf4(uint8_t type, uint8_t code, Kind* kind) {
  if (type == ICMP_UNREACHABLE) return unreachable4(code, kind);
  // Linux drops a reassembly time exceeded (code 1) that it receives: only code 0.
  if (type != ICMP_TIME_EXCEEDED || code != 0) return false;
  *kind = Kind::kTimeExceeded;
  return true;
}

bool kindOf6(uint8_t type, uint8_t code, Kind* kind) {
  switch (type) {
    case ICMPV6_UNREACHABLE: {
      static constexpr Kind kKinds[7] = {Kind::kNetUnreachable,  Kind::kAdminProhibited,
                                         Kind::kHostUnreachable, Kind::kHostUnreachable,
                                         Kind::kPortUnreachable, Kind::kAdminProhibited,
                                         Kind::kAdminProhibited};
      if (code >= 7) return false;
      *kind = kKinds[code];
      return true;
    }
    case ICMPV6_PACKET_TOO_BIG:
      *kind = Kind::kPacketTooBig;
      return code == 0;
    case ICMPV6_TIME_EXCEEDED:
      if (code > 1) return false;
      *kind = code == 0 ? Kind::kTimeExceeded : Kind::kReassemblyTimeExceeded;
      return true;
    case ICMPV6_PARAMETER_PROBLEM:
      *kind = Kind::kProtocolUnreachable;
      return code == 1;
    default:
      return false;
  }
}

// The address of a sockaddr of length bytes and of the family (4 or 6), with its port.
bool addressOf(const sockaddr* a, socklen_t length, uint8_t family, IcmpAddress* out,
               uint16_t* port) {
  if (a == nullptr) return false;
  if (family == 4) {
    sockaddr_in in;
    if (length < static_cast<socklen_t>(sizeof in)) return false;
    std::memcpy(&in, a, sizeof in);
    if (in.sin_family != AF_INET) return false;
    out->v4 = ntohl(in.sin_addr.s_addr);
    if (port) *port = ntohs(in.sin_port);
    return true;
  }
  sockaddr_in6 in6;
  if (length < static_cast<socklen_t>(sizeof in6)) return false;
  std::memcpy(&in6, a, sizeof in6);
  if (in6.sin6_family != AF_INET6) return false;
  std::memcpy(out->v6.bytes, &in6.sin6_addr, IPV6_ADDRESS_SIZE);
  if (port) *port = ntohs(in6.sin6_port);
  return true;
}

bool isV4Mapped(const Ipv6Address& a) {
  static constexpr unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a.bytes, kPrefix, sizeof kPrefix) == 0;
}

// The family of a name, 0 for one that is neither.
uint8_t familyOf(const sockaddr* a, socklen_t length) {
  if (a == nullptr || length < static_cast<socklen_t>(sizeof(sa_family_t))) return 0;
  sa_family_t family;
  std::memcpy(&family, &a->sa_family, sizeof family);
  return family == AF_INET ? 4 : family == AF_INET6 ? 6 : 0;
}

// The IPv4 or ICMPv6 type, code and the 32 bits behind the checksum of kind.
struct WireHeader {
  uint8_t type;
  uint8_t code;
  uint32_t rest;
};

WireHeader wireHeader(uint8_t family, Kind kind, uint32_t mtu) {
  if (family == 4) {
    switch (kind) {
      case Kind::kNetUnreachable:
        return {ICMP_UNREACHABLE, 0, 0};
      case Kind::kHostUnreachable:
        return {ICMP_UNREACHABLE, 1, 0};
      case Kind::kProtocolUnreachable:
        return {ICMP_UNREACHABLE, 2, 0};
      case Kind::kPortUnreachable:
        return {ICMP_UNREACHABLE, 3, 0};
      case Kind::kAdminProhibited:
        return {ICMP_UNREACHABLE, 13, 0};
      case Kind::kPacketTooBig:
        return {ICMP_UNREACHABLE, 4, std::min<uint32_t>(mtu, 0xFFFF)};
      case Kind::kTimeExceeded:
        return {ICMP_TIME_EXCEEDED, 0, 0};
      case Kind::kReassemblyTimeExceeded:
        return {ICMP_TIME_EXCEEDED, 1, 0};
    }
  }
  switch (kind) {
    case Kind::kNetUnreachable:
      return {ICMPV6_UNREACHABLE, 0, 0};
    case Kind::kHostUnreachable:
      return {ICMPV6_UNREACHABLE, 3, 0};
    case Kind::kProtocolUnreachable:
      return {ICMPV6_PARAMETER_PROBLEM, 1, NEXT_HEADER_POINTER};
    case Kind::kPortUnreachable:
      return {ICMPV6_UNREACHABLE, 4, 0};
    case Kind::kAdminProhibited:
      return {ICMPV6_UNREACHABLE, 1, 0};
    case Kind::kPacketTooBig:
      return {ICMPV6_PACKET_TOO_BIG, 0, mtu};
    case Kind::kTimeExceeded:
      return {ICMPV6_TIME_EXCEEDED, 0, 0};
    case Kind::kReassemblyTimeExceeded:
      return {ICMPV6_TIME_EXCEEDED, 1, 0};
  }
  return {0, 0, 0};
}

// The application's IP header of the quote at at, for a datagram of innerLength bytes
// behind it.
void writeInnerHeader(const QuotedDatagram& q, uint8_t family, unsigned int innerLength,
                      unsigned char* at) {
  if (family == 4) {
    at[0] = 0x45;
    at[1] = 0;
    write16(at + 2, static_cast<uint16_t>(IPV4_HEADER_SIZE + innerLength));
    write16(at + 4, q.ipId);
    write16(at + 6, q.dontFragment ? 0x4000 : 0);
    at[8] = q.ttl;
    at[9] = q.protocol;
    at[10] = 0;
    at[11] = 0;
    write32(at + 12, q.app.v4);
    write32(at + 16, q.dst.v4);
    kpx::storeChecksum(at + 10, kpx::checksum(at, IPV4_HEADER_SIZE));
    return;
  }
  writeIpv6Header(at, static_cast<uint16_t>(innerLength), q.protocol, q.ttl, q.app.v6, q.dst.v6);
}

// The UDP or echo header of the quote, its checksum field 0.
void writeTransportHeader(const QuotedDatagram& q, uint8_t family, unsigned char* at) {
  std::memset(at, 0, TRANSPORT_HEADER);
  if (q.protocol == PROTO_UDP) {
    write16(at, q.appPort);
    write16(at + 2, q.dstPort);
    write16(at + 4, static_cast<uint16_t>(TRANSPORT_HEADER + q.sentLength));
    return;
  }
  at[0] = family == 4 ? ICMP_ECHO_REQUEST : ICMPV6_ECHO_REQUEST;
  write16(at + 4, q.appPort);
  write16(at + 6, q.sequence);
}

// The checksum that the application's UDP or echo header held (in the host-order reading of
// the field): its own, or the one over the whole data when it is all there, else 0. header
// is the transport header with its checksum field 0, innerHeader the IP header before it.
uint16_t transportChecksum(const QuotedDatagram& q, uint8_t family,
                           const unsigned char* innerHeader, const unsigned char* header) {
  if (q.checksumKnown) return q.checksum;
  if (q.dataLength != q.sentLength) return 0;
  const unsigned int segment = TRANSPORT_HEADER + q.sentLength;
  unsigned char pseudo[40];
  unsigned int pseudoLength = 0;
  if (family == 4 && q.protocol == PROTO_UDP) {
    std::memcpy(pseudo, innerHeader + 12, 8);
    pseudo[8] = 0;
    pseudo[9] = PROTO_UDP;
    write16(pseudo + 10, static_cast<uint16_t>(segment));
    pseudoLength = 12;
  } else if (family == 6) {
    std::memcpy(pseudo, innerHeader + 8, 2 * IPV6_ADDRESS_SIZE);
    write32(pseudo + 32, segment);
    write32(pseudo + 36, q.protocol);
    pseudoLength = 40;
  }
  const kpx::ChecksumRange ranges[3] = {
      {pseudo, pseudoLength}, {header, TRANSPORT_HEADER}, {q.data, q.dataLength}};
  const unsigned short sum =
      kpx::checksum(pseudoLength ? ranges : ranges + 1, pseudoLength ? 3 : 2);
  // Read back in the field's order.
  uint16_t field = kpx::byteSwapped(sum);
  if (field == 0 && q.protocol == PROTO_UDP) field = 0xFFFF;
  return field;
}

bool quotable(const IcmpError& e) {
  const QuotedDatagram& q = e.quote;
  if (e.family != 4 && e.family != 6) return false;
  const uint8_t echo = e.family == 4 ? PROTO_ICMP : PROTO_ICMPV6;
  if (q.protocol != PROTO_UDP && q.protocol != echo) return false;
  if (q.dataLength > q.sentLength || (q.dataLength > 0 && q.data == nullptr)) return false;
  // The whole datagram within its length fields: the IPv4 total length, the IPv6 payload
  // length and the UDP length.
  const unsigned int limit = 0xFFFF - TRANSPORT_HEADER - (e.family == 4 ? IPV4_HEADER_SIZE : 0);
  return q.sentLength <= limit;
}

}  // namespace

IcmpErrorDecode decodeIcmpError(const sock_extended_err& ee, const sockaddr* offender,
                                socklen_t offenderLength, const sockaddr* destination,
                                socklen_t destinationLength, IcmpError* error) {
  const uint8_t family = familyOf(destination, destinationLength);
  if (family == 0) return IcmpErrorDecode::kBadAddress;
  IcmpError e{};
  e.family = family;
  if (!addressOf(destination, destinationLength, family, &e.sentTo, &e.sentToPort))
    return IcmpErrorDecode::kBadAddress;
  // The family of the path that the relay's datagram took.
  uint8_t path = family == 6 && isV4Mapped(e.sentTo.v6) ? 4 : family;
  bool relayable = false;
  switch (ee.ee_origin) {
    case SO_EE_ORIGIN_ICMP:
      relayable = kindOf4(ee.ee_type, ee.ee_code, &e.kind);
      path = 4;
      break;
    case SO_EE_ORIGIN_ICMP6:
      if (family != 6) return IcmpErrorDecode::kBadAddress;
      relayable = kindOf6(ee.ee_type, ee.ee_code, &e.kind);
      path = 6;
      break;
    case SO_EE_ORIGIN_LOCAL:
      relayable = ee.ee_errno == EMSGSIZE;
      e.kind = IcmpErrorKind::kPacketTooBig;
      break;
    default:
      break;
  }
  if (!relayable) return IcmpErrorDecode::kNotRelayable;
  if (ee.ee_origin == SO_EE_ORIGIN_LOCAL) {
    e.offender = e.sentTo;
  } else if (!addressOf(offender, offenderLength, family, &e.offender, nullptr)) {
    return IcmpErrorDecode::kBadAddress;
  }
  if (e.kind == IcmpErrorKind::kPacketTooBig) {
    e.mtu = ee.ee_info;
    if (path == 4 && family == 6)
      e.mtu = std::min<uint32_t>(e.mtu, UINT32_MAX - FAMILY_HEADER_DIFFERENCE) +
              FAMILY_HEADER_DIFFERENCE;
  }
  *error = e;
  return IcmpErrorDecode::kRelayable;
}

bool quoteErrorData(const unsigned char* data, unsigned int length, QuotedDatagram* quote) {
  if (quote->protocol != PROTO_ICMP && quote->protocol != PROTO_ICMPV6) {
    quote->data = data;
    quote->dataLength = length;
    quote->sentLength = std::max(quote->sentLength, length);
    return true;
  }
  if (length < TRANSPORT_HEADER) return false;
  if (quote->protocol == PROTO_ICMP) {
    // The relay's request: its checksum covers its socket's identifier, the application's
    // covered the application's, over the same other bytes. (An ICMPv6 checksum covers the
    // source address too, which differs and is not in the data.)
    unsigned char field[2] = {data[2], data[3]};
    unsigned char appId[2];
    write16(appId, quote->appPort);
    kpx::updateChecksum(field, data + 4, appId, 2);
    quote->checksumKnown = true;
    quote->checksum = read16(field);
  }
  quote->sequence = read16(data + 6);
  quote->data = data + TRANSPORT_HEADER;
  quote->dataLength = length - TRANSPORT_HEADER;
  quote->sentLength = std::max(quote->sentLength, quote->dataLength);
  return true;
}

unsigned int buildIcmpError(const IcmpError& error, unsigned char* out, unsigned int capacity) {
  if (!quotable(error)) return 0;
  const QuotedDatagram& q = error.quote;
  const uint8_t family = error.family;
  const unsigned int ipHeader = family == 4 ? IPV4_HEADER_SIZE : IPV6_HEADER_SIZE;
  // The outer header, the ICMP header, the inner IP header and the UDP or echo header.
  const unsigned int headers = 2 * ipHeader + ICMP_HEADER_SIZE + TRANSPORT_HEADER;
  const unsigned int room =
      std::min(capacity, family == 4 ? ICMP_ERROR_MAX_PACKET : ICMPV6_ERROR_MAX_PACKET);
  if (room < headers) return 0;
  const unsigned int quoted = std::min(q.dataLength, room - headers);
  const unsigned int total = headers + quoted;

  // The headers of the quote first, in a buffer of their own: the data may lie where they
  // go, and the checksum is taken over all of it.
  unsigned char inner[IPV6_HEADER_SIZE + TRANSPORT_HEADER];
  writeInnerHeader(q, family, TRANSPORT_HEADER + q.sentLength, inner);
  unsigned char* transport = inner + ipHeader;
  writeTransportHeader(q, family, transport);
  const unsigned int checksumAt = q.protocol == PROTO_UDP ? 6 : 2;
  write16(transport + checksumAt, transportChecksum(q, family, inner, transport));

  unsigned char* icmp = out + ipHeader;
  if (quoted > 0)
    std::memmove(icmp + ICMP_HEADER_SIZE + ipHeader + TRANSPORT_HEADER, q.data, quoted);
  std::memcpy(icmp + ICMP_HEADER_SIZE, inner, ipHeader + TRANSPORT_HEADER);
  const WireHeader wire = wireHeader(family, error.kind, error.mtu);
  icmp[0] = wire.type;
  icmp[1] = wire.code;
  icmp[2] = 0;
  icmp[3] = 0;
  write32(icmp + 4, wire.rest);
  const unsigned int message = total - ipHeader;
  if (family == 4) {
    kpx::storeChecksum(icmp + 2, kpx::checksum(icmp, message));
    Packet::buildIPv4Header(out, static_cast<unsigned short>(total), PROTO_ICMP, error.offender.v4,
                            q.app.v4);
    return total;
  }
  writeIpv6Header(out, static_cast<uint16_t>(message), PROTO_ICMPV6, IPV6_HOP_LIMIT,
                  error.offender.v6, q.app.v6);
  kpx::storeChecksum(icmp + 2, Packet6(out, total).transportChecksum(message));
  return total;
}

namespace {

// FNV-1a over the offender's address: the key of its bucket.
uint32_t sourceKey(const IcmpError& error) {
  uint32_t hash = 2166136261u;
  const auto mix = [&hash](unsigned char b) { hash = (hash ^ b) * 16777619u; };
  if (error.family == 4) {
    for (int shift = 24; shift >= 0; shift -= 8)
      mix(static_cast<unsigned char>(error.offender.v4 >> shift));
  } else {
    for (unsigned char b : error.offender.v6.bytes) mix(b);
  }
  mix(error.family);
  return hash;
}

}  // namespace

bool IcmpErrorRateLimiter::globalCredit(int64_t nowMs) {
  // The time since the last refill counts until it is worth a credit.
  const int64_t delta = std::min<int64_t>(std::max<int64_t>(nowMs - m_stampMs, 0), 1000);
  if (delta >= ICMP_ERRORS_REFILL_MS) {
    const auto refill = static_cast<unsigned int>(m_limits.perSecond * delta / 1000);
    if (refill > 0) {
      m_stampMs = nowMs;
      m_credit = std::min(m_credit + refill, m_limits.globalBurst);
    }
  }
  return m_credit > 0;
}

bool IcmpErrorRateLimiter::sourceAllows(uint32_t key, int64_t nowMs) {
  static_assert(ICMP_RATE_SLOTS == 64, "the slot is the top 6 bits of the hash");
  Slot& slot = m_slots[(key * 2654435761u) >> 26];
  const int64_t full = m_limits.burst * m_limits.intervalMs;
  const auto refilled = [&slot, nowMs, full] {
    return std::min(slot.tokensMs + std::max<int64_t>(nowMs - slot.lastMs, 0), full);
  };
  // A slot another source holds is taken over once its bucket is full again: nothing that
  // limits that source is lost.
  if (!slot.used || (slot.key != key && refilled() == full)) {
    slot.used = true;
    slot.key = key;
    slot.lastMs = nowMs;
    slot.tokensMs = full;
  }
  int64_t tokens = refilled();
  slot.lastMs = std::max(slot.lastMs, nowMs);
  const bool allowed = tokens >= m_limits.intervalMs;
  if (allowed) tokens -= m_limits.intervalMs;
  slot.tokensMs = tokens;
  return allowed;
}

bool IcmpErrorRateLimiter::allow(const IcmpError& error, int64_t nowMs) {
  if (!globalCredit(nowMs)) return false;
  if (error.kind != IcmpErrorKind::kPacketTooBig && !sourceAllows(sourceKey(error), nowMs))
    return false;
  --m_credit;
  return true;
}
