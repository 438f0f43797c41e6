// ICMP errors for the applications: the packets written for every kind, family, protocol and
// quoted length, read back by hand and checked by the test support's own RFC 1071 sums
// against the datagram that the application sent; the error queue records decoded; the quote
// taken from an error queue message's data; the rate limiter's buckets.
#include "icmp/icmp_error.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <time.h>
// After time.h: linux/errqueue.h uses struct timespec without declaring it.
#include <linux/errqueue.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/net_constants.h"
#include "tests/support/netns.h"
#include "tests/support/packets.h"
#include "tests/support/packets6.h"
#include "tests/support/sockets.h"
#include "tests/support/sockets6.h"
#include "tests/support/wait.h"

namespace {

using namespace kpxtest;
using Kind = IcmpErrorKind;

constexpr uint32_t ROUTER = ip(192, 0, 2, 1);
constexpr Ipv6Address ROUTER6 = {{0x20, 0x01, 0x0d, 0xb8, 0, 0x09, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
constexpr uint16_t APP_PORT = 40123;
constexpr uint16_t DST_PORT = 5353;
constexpr uint16_t APP_ID = 0x4B50;
constexpr uint16_t SEQUENCE = 7;
// The test support's IPv4 header: its identification and TTL, with DF.
constexpr uint16_t APP_IP_ID = 0x1C46;
constexpr uint8_t APP_TTL = 64;

const Kind kAllKinds[] = {Kind::kNetUnreachable,      Kind::kHostUnreachable,
                          Kind::kProtocolUnreachable, Kind::kPortUnreachable,
                          Kind::kAdminProhibited,     Kind::kPacketTooBig,
                          Kind::kTimeExceeded,        Kind::kReassemblyTimeExceeded};

// The type, code and the 32 bits behind the checksum that each kind is written with.
struct Wire {
  uint8_t type, code;
  uint32_t rest;
};
Wire expectedWire(uint8_t family, Kind kind, uint32_t mtu) {
  const bool v4 = family == 4;
  switch (kind) {
    case Kind::kNetUnreachable:
      return v4 ? Wire{3, 0, 0} : Wire{1, 0, 0};
    case Kind::kHostUnreachable:
      return v4 ? Wire{3, 1, 0} : Wire{1, 3, 0};
    case Kind::kProtocolUnreachable:
      return v4 ? Wire{3, 2, 0} : Wire{4, 1, 6};
    case Kind::kPortUnreachable:
      return v4 ? Wire{3, 3, 0} : Wire{1, 4, 0};
    case Kind::kAdminProhibited:
      return v4 ? Wire{3, 13, 0} : Wire{1, 1, 0};
    case Kind::kPacketTooBig:
      return v4 ? Wire{3, 4, mtu & 0xFFFF} : Wire{2, 0, mtu};
    case Kind::kTimeExceeded:
      return v4 ? Wire{11, 0, 0} : Wire{3, 0, 0};
    case Kind::kReassemblyTimeExceeded:
      return v4 ? Wire{11, 1, 0} : Wire{3, 1, 0};
  }
  return {0, 0, 0};
}

const char* kindName(Kind kind) {
  static const char* const kNames[] = {"net",   "host",           "protocol", "port",
                                       "admin", "packet too big", "time",     "reassembly"};
  return kNames[static_cast<int>(kind)];
}

IcmpAddress v4(uint32_t a) {
  IcmpAddress out{};
  out.v4 = a;
  return out;
}
IcmpAddress v6(const Ipv6Address& a) {
  IcmpAddress out{};
  out.v6 = a;
  return out;
}

// The datagram that the application sent, built by the test support, and the quote of it
// that the relay would rebuild from its flow: the first dataLength bytes of its data in hand.
struct AppDatagram {
  Bytes packet;
  Bytes data;  // the bytes behind the UDP or echo header
};
AppDatagram appDatagram(uint8_t family, bool echo, size_t dataLength) {
  AppDatagram d;
  d.data = payloadOf(dataLength, echo ? static_cast<uint8_t>(SEQUENCE) : 3);
  if (family == 4) {
    d.packet = echo ? icmpEcho(TUN_LOCAL_ADDRESS, PEER_ADDRESS, APP_ID, SEQUENCE, dataLength)
                    : udpPacket(TUN_LOCAL_ADDRESS, APP_PORT, PEER_ADDRESS, DST_PORT, d.data);
  } else {
    d.packet = echo ? icmp6Echo(APP_ADDRESS6, PEER_ADDRESS6, APP_ID, SEQUENCE, dataLength)
                    : udp6Packet(APP_ADDRESS6, APP_PORT, PEER_ADDRESS6, DST_PORT, d.data);
  }
  return d;
}

IcmpError errorFor(uint8_t family, Kind kind, bool echo, const Bytes& data, size_t inHand) {
  IcmpError e{};
  e.family = family;
  e.kind = kind;
  e.mtu = 1400;
  e.offender = family == 4 ? v4(ROUTER) : v6(ROUTER6);
  QuotedDatagram& q = e.quote;
  q.protocol = echo ? (family == 4 ? PROTO_ICMP : PROTO_ICMPV6) : PROTO_UDP;
  q.app = family == 4 ? v4(TUN_LOCAL_ADDRESS) : v6(APP_ADDRESS6);
  q.dst = family == 4 ? v4(PEER_ADDRESS) : v6(PEER_ADDRESS6);
  q.appPort = echo ? APP_ID : APP_PORT;
  q.dstPort = echo ? 0 : DST_PORT;
  q.sequence = echo ? SEQUENCE : 0;
  q.ttl = APP_TTL;
  q.ipId = APP_IP_ID;
  q.dontFragment = true;
  q.sentLength = static_cast<unsigned>(data.size());
  q.data = data.data();
  q.dataLength = static_cast<unsigned>(inHand);
  return e;
}

unsigned int build(const IcmpError& e, Bytes& out, size_t capacity = 2000) {
  out.assign(capacity, 0xAA);
  const unsigned n = buildIcmpError(e, out.data(), static_cast<unsigned>(capacity));
  out.resize(n);
  return n;
}

// The outer header and the ICMP or ICMPv6 header of p, read by hand: the addresses, the
// lengths and both checksums (the ICMPv6 one over the pseudo-header) by the test support's
// sums. Returns the offset of the quote.
size_t checkOuter(const Bytes& p, uint8_t family, const Wire& wire) {
  if (family == 4) {
    EXPECT_EQ(p[0], 0x45);
    EXPECT_EQ(get16(p, 2), p.size());
    EXPECT_EQ(p[9], PROTO_ICMP);
    EXPECT_EQ(get32(p, 12), ROUTER);
    EXPECT_EQ(get32(p, 16), TUN_LOCAL_ADDRESS);
    EXPECT_TRUE(ipChecksumOk(p));
    EXPECT_EQ(internetChecksum(p.data() + 20, p.size() - 20), 0) << "ICMP checksum";
  } else {
    EXPECT_EQ(get32(p, 0), 0x60000000u);
    EXPECT_EQ(get16(p, 4), p.size() - 40);
    EXPECT_EQ(p[6], PROTO_ICMPV6);
    EXPECT_EQ(p[7], 64);
    EXPECT_EQ(0, std::memcmp(&p[8], ROUTER6.bytes, 16));
    EXPECT_EQ(0, std::memcmp(&p[24], APP_ADDRESS6.bytes, 16));
    EXPECT_EQ(fold(transportSum6(p, p.size() - 40)), 0xFFFF) << "ICMPv6 checksum";
  }
  const size_t icmp = family == 4 ? 20 : 40;
  EXPECT_EQ(p[icmp], wire.type);
  EXPECT_EQ(p[icmp + 1], wire.code);
  EXPECT_EQ(get32(p, icmp + 4), wire.rest);
  return icmp + 8;
}

// Every kind, family and protocol, with no data, 8 bytes, and more than the largest error
// packet holds; all of it in hand, or only the start. The quote is the application's
// datagram byte for byte, its transport checksum aside when the data is not all there.
TEST(IcmpErrorBuild, EveryKindQuotesTheDatagramAsTheApplicationSentIt) {
  for (uint8_t family : {4, 6}) {
    const size_t limit = family == 4 ? ICMP_ERROR_MAX_PACKET : ICMPV6_ERROR_MAX_PACKET;
    const size_t headers = family == 4 ? 56 : 96;
    const size_t checksumAt = family == 4 ? 20 : 40;
    for (bool echo : {false, true}) {
      for (size_t length : {0, 8, 1400}) {
        for (bool whole : {true, false}) {
          if (!whole && length == 0) continue;
          const AppDatagram app = appDatagram(family, echo, length);
          const size_t inHand = whole ? length : length / 2;
          for (Kind kind : kAllKinds) {
            SCOPED_TRACE(std::string("IPv") + std::to_string(family) + (echo ? " echo" : " UDP") +
                         ", " + std::to_string(length) + " bytes" + (whole ? "" : " (half)") +
                         ", " + kindName(kind));
            const IcmpError e = errorFor(family, kind, echo, app.data, inHand);
            Bytes out;
            const unsigned n = build(e, out);
            ASSERT_EQ(n, std::min(limit, headers + inHand));
            const size_t quote = checkOuter(out, family, expectedWire(family, kind, 1400));
            Bytes want(app.packet.begin(), app.packet.begin() + (n - quote));
            // Without all the data the transport checksum is not known: 0.
            const size_t sumAt = checksumAt + (echo ? 2 : 6);
            if (!whole) put16(want, sumAt, 0);
            EXPECT_EQ(Bytes(out.begin() + quote, out.end()), want);
          }
        }
      }
    }
  }
}

// A checksum that the caller knows is written as it is, even when the data is cut.
TEST(IcmpErrorBuild, AKnownChecksumIsQuotedWithCutData) {
  for (uint8_t family : {4, 6}) {
    for (bool echo : {false, true}) {
      const AppDatagram app = appDatagram(family, echo, 300);
      IcmpError e = errorFor(family, Kind::kPortUnreachable, echo, app.data, 20);
      const size_t sumAt = (family == 4 ? 20 : 40) + (echo ? 2 : 6);
      e.quote.checksumKnown = true;
      e.quote.checksum = get16(app.packet, sumAt);
      Bytes out;
      const unsigned n = build(e, out);
      const size_t quote = family == 4 ? 28 : 48;
      ASSERT_GT(n, quote);
      EXPECT_EQ(Bytes(out.begin() + quote, out.end()),
                Bytes(app.packet.begin(), app.packet.begin() + (n - quote)))
          << "IPv" << int(family) << (echo ? " echo" : " UDP");
    }
  }
}

// A UDP checksum that sums to 0 goes out as 0xFFFF, as the application's kernel sent it.
TEST(IcmpErrorBuild, AZeroUdpChecksumIsWrittenAsAllOnes) {
  for (uint8_t family : {4, 6}) {
    // Two bytes of data chosen so that the sum with them is 0xFFFF.
    Bytes data(2, 0);
    Bytes p = family == 4 ? udpPacket(TUN_LOCAL_ADDRESS, APP_PORT, PEER_ADDRESS, DST_PORT, data)
                          : udp6Packet(APP_ADDRESS6, APP_PORT, PEER_ADDRESS6, DST_PORT, data);
    const size_t h = family == 4 ? 20 : 40;
    put16(p, h + 6, 0);
    const uint16_t rest = fold(family == 4 ? transportSum(p) : transportSum6(p, 10));
    put16(data.data(), static_cast<uint16_t>(0xFFFF - rest));
    const AppDatagram app{family == 4
                              ? udpPacket(TUN_LOCAL_ADDRESS, APP_PORT, PEER_ADDRESS, DST_PORT, data)
                              : udp6Packet(APP_ADDRESS6, APP_PORT, PEER_ADDRESS6, DST_PORT, data),
                          data};
    ASSERT_EQ(get16(app.packet, h + 6), 0xFFFF);
    Bytes out;
    const unsigned n = build(errorFor(family, Kind::kPortUnreachable, false, data, 2), out);
    ASSERT_EQ(n, 2 * h + 18);
    EXPECT_EQ(get16(out, h + 8 + h + 6), 0xFFFF) << "IPv" << int(family);
    EXPECT_EQ(Bytes(out.begin() + h + 8, out.end()), app.packet);
  }
}

// The fields that the relay keeps of the application's header go into the quote; an IPv4
// MTU above 65535 is written as 65535.
TEST(IcmpErrorBuild, TheKeptHeaderFieldsAndTheMtuAreWritten) {
  const AppDatagram app = appDatagram(4, false, 16);
  IcmpError e = errorFor(4, Kind::kPacketTooBig, false, app.data, 16);
  e.quote.ttl = 3;
  e.quote.ipId = 0x8001;
  e.quote.dontFragment = false;
  e.mtu = 70000;
  Bytes out;
  ASSERT_EQ(build(e, out), 72u);
  EXPECT_EQ(get32(out, 24), 0xFFFFu);
  EXPECT_EQ(get16(out, 32), 0x8001);
  EXPECT_EQ(get16(out, 34), 0) << "no DF";
  EXPECT_EQ(out[36], 3);
  EXPECT_EQ(internetChecksum(out.data() + 28, 20), 0) << "the inner header's checksum";

  const AppDatagram app6 = appDatagram(6, false, 16);
  IcmpError e6 = errorFor(6, Kind::kPacketTooBig, false, app6.data, 16);
  e6.quote.ttl = 2;
  e6.mtu = 70000;
  ASSERT_EQ(build(e6, out), 112u);
  EXPECT_EQ(get32(out, 44), 70000u);
  EXPECT_EQ(out[48 + 7], 2) << "the hop limit";
}

// The data may already lie where the quote puts it, or anywhere else in the buffer.
TEST(IcmpErrorBuild, DataInsideTheOutputBuffer) {
  for (uint8_t family : {4, 6}) {
    const AppDatagram app = appDatagram(family, false, 200);
    Bytes want;
    const unsigned n = build(errorFor(family, Kind::kHostUnreachable, false, app.data, 200), want);
    const size_t headers = family == 4 ? 56 : 96;
    for (size_t at : {headers, size_t{0}, headers - 7, headers + 13}) {
      Bytes out(2000, 0x55);
      std::copy(app.data.begin(), app.data.end(), out.begin() + at);
      IcmpError e = errorFor(family, Kind::kHostUnreachable, false, app.data, 200);
      e.quote.data = out.data() + at;
      ASSERT_EQ(buildIcmpError(e, out.data(), 2000), n) << at;
      out.resize(n);
      EXPECT_EQ(out, want) << "IPv" << int(family) << ", data at " << at;
    }
  }
}

TEST(IcmpErrorBuild, WhatCannotBeBuiltGivesZero) {
  const AppDatagram app = appDatagram(4, false, 40);
  const AppDatagram app6 = appDatagram(6, false, 40);
  struct Case {
    const char* name;
    uint8_t family;
    void (*spoil)(IcmpError&);
    unsigned capacity;
  };
  const Case cases[] = {
      {"family 5", 4, [](IcmpError& e) { e.family = 5; }, 2000},
      {"TCP", 4, [](IcmpError& e) { e.quote.protocol = PROTO_TCP; }, 2000},
      {"ICMPv6 echo in IPv4", 4, [](IcmpError& e) { e.quote.protocol = PROTO_ICMPV6; }, 2000},
      {"ICMP echo in IPv6", 6, [](IcmpError& e) { e.quote.protocol = PROTO_ICMP; }, 2000},
      {"more in hand than sent", 4, [](IcmpError& e) { e.quote.sentLength = 39; }, 2000},
      {"no data pointer", 6, [](IcmpError& e) { e.quote.data = nullptr; }, 2000},
      {"IPv4 datagram too long", 4, [](IcmpError& e) { e.quote.sentLength = 65508; }, 2000},
      {"IPv6 datagram too long", 6, [](IcmpError& e) { e.quote.sentLength = 65528; }, 2000},
      {"IPv4 headers do not fit", 4, [](IcmpError&) {}, 55},
      {"IPv6 headers do not fit", 6, [](IcmpError&) {}, 95},
  };
  for (const Case& c : cases) {
    IcmpError e =
        errorFor(c.family, Kind::kPortUnreachable, false, c.family == 4 ? app.data : app6.data, 40);
    c.spoil(e);
    Bytes out(c.capacity);
    EXPECT_EQ(buildIcmpError(e, out.data(), c.capacity), 0u) << c.name;
  }
  // The longest datagrams that the length fields hold, and the headers alone in room just
  // for them.
  for (uint8_t family : {4, 6}) {
    IcmpError e =
        errorFor(family, Kind::kPortUnreachable, false, family == 4 ? app.data : app6.data, 40);
    e.quote.sentLength = family == 4 ? 65507 : 65527;
    Bytes out;
    EXPECT_EQ(build(e, out, family == 4 ? 56 : 96), family == 4 ? 56u : 96u);
    EXPECT_EQ(get16(out, family == 4 ? 52 : 92), family == 4 ? 65515 : 65535) << "UDP length";
  }
}

// Error queue records made by hand, as the kernel writes them.
struct Record {
  sock_extended_err ee;
  sockaddr_in6 offender;  // a sockaddr_in in its first bytes for IPv4
  socklen_t offenderLength;
  sockaddr_in6 name;
  socklen_t nameLength;
};

Record record(uint8_t origin, uint8_t type, uint8_t code, uint32_t info = 0, uint32_t err = 0) {
  Record r{};
  r.ee.ee_errno = err;
  r.ee.ee_origin = origin;
  r.ee.ee_type = type;
  r.ee.ee_code = code;
  r.ee.ee_info = info;
  return r;
}

void setV4(sockaddr_in6& storage, socklen_t& length, uint32_t address, uint16_t port) {
  const sockaddr_in a = endpoint(address, port);
  storage = sockaddr_in6{};
  std::memcpy(&storage, &a, sizeof a);
  length = sizeof a;
}

// An IPv4 record from the router about a datagram to PEER_ADDRESS:DST_PORT.
Record record4(uint8_t origin, uint8_t type, uint8_t code, uint32_t info = 0, uint32_t err = 0) {
  Record r = record(origin, type, code, info, err);
  if (origin == SO_EE_ORIGIN_ICMP) setV4(r.offender, r.offenderLength, ROUTER, 0);
  setV4(r.name, r.nameLength, PEER_ADDRESS, DST_PORT);
  return r;
}

Record record6(uint8_t origin, uint8_t type, uint8_t code, uint32_t info = 0, uint32_t err = 0) {
  Record r = record(origin, type, code, info, err);
  if (origin == SO_EE_ORIGIN_ICMP6) {
    r.offender = endpoint6(ROUTER6, 0);
    r.offenderLength = sizeof r.offender;
  }
  r.name = endpoint6(PEER_ADDRESS6, DST_PORT);
  r.nameLength = sizeof r.name;
  return r;
}

IcmpErrorDecode decode(const Record& r, IcmpError* e) {
  return decodeIcmpError(r.ee, reinterpret_cast<const sockaddr*>(&r.offender), r.offenderLength,
                         reinterpret_cast<const sockaddr*>(&r.name), r.nameLength, e);
}

constexpr int NONE = -1;  // not relayable

// Every type and code of both families, to its kind or to none.
TEST(IcmpErrorDecode, EveryTypeAndCodeMapsToItsKind) {
  struct Case {
    uint8_t family, type, code;
    int kind;
  };
  const auto k = [](Kind kind) { return static_cast<int>(kind); };
  const Case cases[] = {
      {4, 3, 0, k(Kind::kNetUnreachable)},
      {4, 3, 1, k(Kind::kHostUnreachable)},
      {4, 3, 2, k(Kind::kProtocolUnreachable)},
      {4, 3, 3, k(Kind::kPortUnreachable)},
      {4, 3, 4, k(Kind::kPacketTooBig)},
      {4, 3, 5, NONE},
      {4, 3, 6, k(Kind::kNetUnreachable)},
      {4, 3, 7, k(Kind::kHostUnreachable)},
      {4, 3, 8, k(Kind::kHostUnreachable)},
      {4, 3, 9, k(Kind::kAdminProhibited)},
      {4, 3, 10, k(Kind::kAdminProhibited)},
      {4, 3, 11, k(Kind::kNetUnreachable)},
      {4, 3, 12, k(Kind::kHostUnreachable)},
      {4, 3, 13, k(Kind::kAdminProhibited)},
      {4, 3, 14, k(Kind::kHostUnreachable)},
      {4, 3, 15, k(Kind::kAdminProhibited)},
      {4, 3, 16, NONE},
      {4, 11, 0, k(Kind::kTimeExceeded)},
      {4, 11, 1, NONE},
      {4, 11, 2, NONE},
      {4, 0, 0, NONE},
      {4, 4, 0, NONE},
      {4, 5, 1, NONE},
      {4, 12, 0, NONE},
      {6, 1, 0, k(Kind::kNetUnreachable)},
      {6, 1, 1, k(Kind::kAdminProhibited)},
      {6, 1, 2, k(Kind::kHostUnreachable)},
      {6, 1, 3, k(Kind::kHostUnreachable)},
      {6, 1, 4, k(Kind::kPortUnreachable)},
      {6, 1, 5, k(Kind::kAdminProhibited)},
      {6, 1, 6, k(Kind::kAdminProhibited)},
      {6, 1, 7, NONE},
      {6, 2, 0, k(Kind::kPacketTooBig)},
      {6, 2, 1, NONE},
      {6, 3, 0, k(Kind::kTimeExceeded)},
      {6, 3, 1, k(Kind::kReassemblyTimeExceeded)},
      {6, 3, 2, NONE},
      {6, 4, 0, NONE},
      {6, 4, 1, k(Kind::kProtocolUnreachable)},
      {6, 4, 2, NONE},
      {6, 128, 0, NONE},
      {6, 137, 0, NONE},
  };
  for (const Case& c : cases) {
    const Record r = c.family == 4 ? record4(SO_EE_ORIGIN_ICMP, c.type, c.code, 1400)
                                   : record6(SO_EE_ORIGIN_ICMP6, c.type, c.code, 1400);
    IcmpError e{};
    const IcmpErrorDecode got = decode(r, &e);
    SCOPED_TRACE(testing::Message()
                 << "IPv" << int(c.family) << " " << int(c.type) << "/" << int(c.code));
    if (c.kind == NONE) {
      EXPECT_EQ(got, IcmpErrorDecode::kNotRelayable);
      continue;
    }
    ASSERT_EQ(got, IcmpErrorDecode::kRelayable);
    EXPECT_EQ(e.family, c.family);
    EXPECT_EQ(static_cast<int>(e.kind), c.kind);
    EXPECT_EQ(e.mtu, e.kind == Kind::kPacketTooBig ? 1400u : 0u);
    EXPECT_EQ(e.sentToPort, DST_PORT);
    if (c.family == 4) {
      EXPECT_EQ(e.offender.v4, ROUTER);
      EXPECT_EQ(e.sentTo.v4, PEER_ADDRESS);
    } else {
      EXPECT_EQ(e.offender.v6, ROUTER6);
      EXPECT_EQ(e.sentTo.v6, PEER_ADDRESS6);
    }
  }
}

// The records that the issue names, one by one, and what they become.
TEST(IcmpErrorDecode, TheRecordsOfTheRelaysSockets) {
  IcmpError e{};
  // Port unreachable: from the destination itself.
  Record r = record4(SO_EE_ORIGIN_ICMP, 3, 3, 0, ECONNREFUSED);
  setV4(r.offender, r.offenderLength, PEER_ADDRESS, 0);
  ASSERT_EQ(decode(r, &e), IcmpErrorDecode::kRelayable);
  EXPECT_EQ(e.kind, Kind::kPortUnreachable);
  EXPECT_EQ(e.offender.v4, PEER_ADDRESS);

  ASSERT_EQ(decode(record4(SO_EE_ORIGIN_ICMP, 3, 4, 1280, EMSGSIZE), &e),
            IcmpErrorDecode::kRelayable);
  EXPECT_EQ(e.kind, Kind::kPacketTooBig);
  EXPECT_EQ(e.mtu, 1280u);

  ASSERT_EQ(decode(record6(SO_EE_ORIGIN_ICMP6, 2, 0, 1300, EMSGSIZE), &e),
            IcmpErrorDecode::kRelayable);
  EXPECT_EQ(e.kind, Kind::kPacketTooBig);
  EXPECT_EQ(e.mtu, 1300u);
  EXPECT_EQ(e.offender.v6, ROUTER6);

  // An echo socket's record: its name has no port.
  r = record4(SO_EE_ORIGIN_ICMP, 11, 0, 0, EHOSTUNREACH);
  setV4(r.name, r.nameLength, PEER_ADDRESS, 0);
  ASSERT_EQ(decode(r, &e), IcmpErrorDecode::kRelayable);
  EXPECT_EQ(e.kind, Kind::kTimeExceeded);
  EXPECT_EQ(e.sentToPort, 0);

  // The relay's own kernel refused a datagram above the path MTU: packet too big from the
  // destination, the record having no offender (AF_UNSPEC).
  for (uint8_t family : {4, 6}) {
    r = family == 4 ? record4(SO_EE_ORIGIN_LOCAL, 0, 0, 1492, EMSGSIZE)
                    : record6(SO_EE_ORIGIN_LOCAL, 0, 0, 1480, EMSGSIZE);
    r.offenderLength = family == 4 ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    ASSERT_EQ(decode(r, &e), IcmpErrorDecode::kRelayable) << int(family);
    EXPECT_EQ(e.kind, Kind::kPacketTooBig);
    EXPECT_EQ(e.mtu, family == 4 ? 1492u : 1480u);
    if (family == 4) {
      EXPECT_EQ(e.offender.v4, PEER_ADDRESS);
    } else {
      EXPECT_EQ(e.offender.v6, PEER_ADDRESS6);
    }
    // Without any offender bytes at all.
    EXPECT_EQ(decodeIcmpError(r.ee, nullptr, 0, reinterpret_cast<const sockaddr*>(&r.name),
                              r.nameLength, &e),
              IcmpErrorDecode::kRelayable);
  }
}

TEST(IcmpErrorDecode, OriginsAndAddressesThatDoNotMap) {
  struct Case {
    const char* name;
    Record r;
    IcmpErrorDecode want;
  };
  Record shortName = record4(SO_EE_ORIGIN_ICMP, 3, 3);
  shortName.nameLength = sizeof(sockaddr_in) - 1;
  Record unixName = record4(SO_EE_ORIGIN_ICMP, 3, 3);
  unixName.name.sin6_family = AF_UNIX;
  Record noOffender = record4(SO_EE_ORIGIN_ICMP, 3, 3);
  noOffender.offenderLength = 0;
  Record unspecOffender = record4(SO_EE_ORIGIN_ICMP, 3, 3);
  unspecOffender.offender.sin6_family = AF_UNSPEC;
  Record v4OffenderOn6 = record6(SO_EE_ORIGIN_ICMP6, 1, 4);
  setV4(v4OffenderOn6.offender, v4OffenderOn6.offenderLength, ROUTER, 0);
  Record icmp6On4 = record4(SO_EE_ORIGIN_ICMP6, 1, 4);
  setV4(icmp6On4.offender, icmp6On4.offenderLength, ROUTER, 0);
  const Case cases[] = {
      {"a local error other than EMSGSIZE", record4(SO_EE_ORIGIN_LOCAL, 0, 0, 0, ENOBUFS),
       IcmpErrorDecode::kNotRelayable},
      {"no origin", record4(SO_EE_ORIGIN_NONE, 3, 3), IcmpErrorDecode::kNotRelayable},
      {"a timestamp", record4(SO_EE_ORIGIN_TIMESTAMPING, 0, 0), IcmpErrorDecode::kNotRelayable},
      {"zero copy", record6(SO_EE_ORIGIN_ZEROCOPY, 0, 0), IcmpErrorDecode::kNotRelayable},
      {"a name too short", shortName, IcmpErrorDecode::kBadAddress},
      {"a Unix name", unixName, IcmpErrorDecode::kBadAddress},
      {"no offender", noOffender, IcmpErrorDecode::kBadAddress},
      {"an AF_UNSPEC offender", unspecOffender, IcmpErrorDecode::kBadAddress},
      {"an IPv4 offender of an IPv6 error", v4OffenderOn6, IcmpErrorDecode::kBadAddress},
      {"an ICMPv6 error about an IPv4 datagram", icmp6On4, IcmpErrorDecode::kBadAddress},
  };
  for (const Case& c : cases) {
    IcmpError e{};
    e.mtu = 77;
    EXPECT_EQ(decode(c.r, &e), c.want) << c.name;
    EXPECT_EQ(e.mtu, 77u) << c.name << ": the error is left alone";
  }
  Record r = record4(SO_EE_ORIGIN_ICMP, 3, 3);
  IcmpError e{};
  EXPECT_EQ(decodeIcmpError(r.ee, reinterpret_cast<const sockaddr*>(&r.offender), r.offenderLength,
                            nullptr, 0, &e),
            IcmpErrorDecode::kBadAddress);
}

// An IPv4 error on an IPv6 socket, about a datagram to an IPv4-mapped address: an error of
// the IPv6 application, its MTU 20 bytes larger, as its packets' headers are.
TEST(IcmpErrorDecode, AnIpv4ErrorAboutAMappedDestination) {
  Ipv6Address mapped{};
  mapped.bytes[10] = mapped.bytes[11] = 0xff;
  put32(mapped.bytes + 12, LOOPBACK_ADDRESS);
  Ipv6Address mappedRouter = mapped;
  put32(mappedRouter.bytes + 12, ROUTER);
  for (uint8_t origin : {SO_EE_ORIGIN_ICMP, SO_EE_ORIGIN_LOCAL}) {
    Record r = record(origin, 3, 4, 1400, EMSGSIZE);
    r.offender = endpoint6(mappedRouter, 0);
    r.offenderLength = sizeof r.offender;
    r.name = endpoint6(mapped, DNS_PORT);
    r.nameLength = sizeof r.name;
    IcmpError e{};
    ASSERT_EQ(decode(r, &e), IcmpErrorDecode::kRelayable) << int(origin);
    EXPECT_EQ(e.family, 6);
    EXPECT_EQ(e.kind, Kind::kPacketTooBig);
    EXPECT_EQ(e.mtu, 1420u);
    EXPECT_EQ(e.offender.v6, origin == SO_EE_ORIGIN_ICMP ? mappedRouter : mapped);
    EXPECT_EQ(e.sentTo.v6, mapped);
  }
  Record r = record(SO_EE_ORIGIN_ICMP, 3, 3);
  r.offender = endpoint6(mappedRouter, 0);
  r.offenderLength = sizeof r.offender;
  r.name = endpoint6(mapped, DNS_PORT);
  r.nameLength = sizeof r.name;
  IcmpError e{};
  ASSERT_EQ(decode(r, &e), IcmpErrorDecode::kRelayable);
  EXPECT_EQ(e.kind, Kind::kPortUnreachable);
  Bytes out;
  const AppDatagram app = appDatagram(6, false, 10);
  IcmpError full = errorFor(6, e.kind, false, app.data, 10);
  ASSERT_GT(build(full, out), 0u);
  EXPECT_EQ(out[40], 1);
  EXPECT_EQ(out[41], 4) << "ICMPv6 port unreachable";
}

// The data of an error queue message: a UDP socket's is the payload behind the UDP header,
// an echo socket's starts with the request's header as the relay's socket sent it, with the
// socket's identifier.
TEST(IcmpErrorQuote, TheErrorQueueDataBecomesTheQuote) {
  QuotedDatagram q{};
  q.protocol = PROTO_UDP;
  const Bytes data = payloadOf(30);
  ASSERT_TRUE(quoteErrorData(data.data(), 30, &q));
  EXPECT_EQ(q.data, data.data());
  EXPECT_EQ(q.dataLength, 30u);
  EXPECT_EQ(q.sentLength, 30u) << "at least what came back";
  q.sentLength = 500;
  ASSERT_TRUE(quoteErrorData(data.data(), 30, &q));
  EXPECT_EQ(q.sentLength, 500u) << "a length kept of the datagram stays";
  EXPECT_FALSE(q.checksumKnown);

  for (uint8_t family : {4, 6}) {
    // The application's request, and the same message as the relay's socket sent it: with
    // the socket's identifier and the checksum over it (IPv4: no pseudo-header).
    const AppDatagram app = appDatagram(family, true, 56);
    const size_t h = family == 4 ? 20 : 40;
    Bytes relayed(app.packet.begin() + h, app.packet.end());
    put16(relayed, 4, 0x9999);
    put16(relayed, 2, 0);
    put16(relayed, 2, internetChecksum(relayed.data(), relayed.size()));
    for (size_t length : {relayed.size(), size_t{8}, size_t{20}}) {
      QuotedDatagram e{};
      e.protocol = family == 4 ? PROTO_ICMP : PROTO_ICMPV6;
      e.appPort = APP_ID;
      ASSERT_TRUE(quoteErrorData(relayed.data(), static_cast<unsigned>(length), &e));
      EXPECT_EQ(e.sequence, SEQUENCE);
      EXPECT_EQ(e.data, relayed.data() + 8);
      EXPECT_EQ(e.dataLength, length - 8);
      EXPECT_EQ(e.sentLength, length - 8);
      EXPECT_EQ(e.checksumKnown, family == 4);
      if (family == 4) {
        EXPECT_EQ(e.checksum, get16(app.packet, h + 2)) << "the application's";
      }
    }
    QuotedDatagram e{};
    e.protocol = family == 4 ? PROTO_ICMP : PROTO_ICMPV6;
    EXPECT_FALSE(quoteErrorData(relayed.data(), 7, &e));
    EXPECT_EQ(e.data, nullptr);
  }
}

IcmpError fromSource(uint8_t family, uint32_t n, Kind kind = Kind::kHostUnreachable) {
  IcmpError e{};
  e.family = family;
  e.kind = kind;
  e.offender.v4 = ip(198, 18, n >> 8 & 0xFF, n & 0xFF);
  e.offender.v6 = ROUTER6;
  put16(e.offender.v6.bytes + 14, static_cast<uint16_t>(n));
  return e;
}

// How many of count messages the limiter lets through at nowMs.
unsigned allowed(IcmpErrorRateLimiter& limiter, const IcmpError& e, int64_t nowMs, unsigned count) {
  unsigned n = 0;
  for (unsigned i = 0; i < count; ++i) n += limiter.allow(e, nowMs) ? 1 : 0;
  return n;
}

constexpr int64_t T0 = 5000000;

TEST(IcmpErrorRate, EachSourceHasABurstThenOnePerInterval) {
  for (uint8_t family : {4, 6}) {
    IcmpErrorRateLimiter limiter;
    const IcmpError a = fromSource(family, 1);
    const IcmpError b = fromSource(family, 2);
    EXPECT_EQ(allowed(limiter, a, T0, 10), ICMP_ERROR_BURST);
    EXPECT_EQ(allowed(limiter, b, T0, 10), ICMP_ERROR_BURST) << "another source, its own bucket";
    EXPECT_EQ(allowed(limiter, a, T0 + ICMP_ERROR_INTERVAL_MS - 1, 1), 0u);
    EXPECT_EQ(allowed(limiter, a, T0 + ICMP_ERROR_INTERVAL_MS, 5), 1u);
    EXPECT_EQ(allowed(limiter, a, T0 + 3 * ICMP_ERROR_INTERVAL_MS, 5), 2u);
    // A long pause fills the bucket up to the burst, no more.
    EXPECT_EQ(allowed(limiter, a, T0 + 100 * ICMP_ERROR_INTERVAL_MS, 10), ICMP_ERROR_BURST);
    // A time before the last one counts as none passed.
    EXPECT_EQ(allowed(limiter, a, T0, 1), 0u);
    EXPECT_EQ(allowed(limiter, a, T0 + 101 * ICMP_ERROR_INTERVAL_MS, 5), 1u);
  }
}

TEST(IcmpErrorRate, PacketTooBigIsNotLimitedPerSource) {
  IcmpErrorRateLimiter limiter;
  const IcmpError a = fromSource(4, 1, Kind::kPacketTooBig);
  EXPECT_EQ(allowed(limiter, a, T0, 20), 20u);
  EXPECT_EQ(allowed(limiter, fromSource(4, 1), T0, 10), ICMP_ERROR_BURST)
      << "the source's bucket untouched";
}

TEST(IcmpErrorRate, AllSourcesShareTheGlobalCredit) {
  IcmpErrorRateLimiter limiter;
  // A source refused on its own takes no credit.
  EXPECT_EQ(allowed(limiter, fromSource(4, 0), T0, 20), ICMP_ERROR_BURST);
  unsigned through = ICMP_ERROR_BURST;
  for (uint32_t n = 1; n < 100; ++n) through += allowed(limiter, fromSource(4, n), T0, 1);
  EXPECT_EQ(through, ICMP_ERRORS_BURST);
  EXPECT_EQ(allowed(limiter, fromSource(4, 300, Kind::kPacketTooBig), T0, 1), 0u)
      << "packet too big within the global bound";
  // Spent, the credit comes back no sooner than ICMP_ERRORS_REFILL_MS, at the rate per second.
  EXPECT_EQ(
      allowed(limiter, fromSource(6, 1, Kind::kPacketTooBig), T0 + ICMP_ERRORS_REFILL_MS - 1, 100),
      0u);
  EXPECT_EQ(
      allowed(limiter, fromSource(6, 1, Kind::kPacketTooBig), T0 + ICMP_ERRORS_REFILL_MS, 100),
      ICMP_ERRORS_PER_SECOND * ICMP_ERRORS_REFILL_MS / 1000);
  // After a second or more, the burst and no more.
  EXPECT_EQ(allowed(limiter, fromSource(6, 1, Kind::kPacketTooBig), T0 + 5000, 100),
            ICMP_ERRORS_BURST);
}

// More busy sources than slots: those that collide share one bucket, so that none gets more
// than its burst and the table as a whole no more than a burst a slot; once their buckets are
// full again, new sources take the slots over.
TEST(IcmpErrorRate, SourcesThatCollideShareABucket) {
  IcmpRateLimits limits;
  limits.globalBurst = 1000000;
  IcmpErrorRateLimiter limiter(limits);
  const unsigned sources = IcmpErrorRateLimiter::ICMP_RATE_SLOTS + 40;
  unsigned total = 0;
  unsigned most = 0;
  for (uint32_t n = 0; n < sources; ++n) {
    const unsigned got = allowed(limiter, fromSource(4, n), T0, 10);
    most = std::max(most, got);
    total += got;
  }
  EXPECT_EQ(most, ICMP_ERROR_BURST);
  EXPECT_LE(total, IcmpErrorRateLimiter::ICMP_RATE_SLOTS * ICMP_ERROR_BURST);
  EXPECT_LT(total, sources * ICMP_ERROR_BURST);
  const int64_t later = T0 + ICMP_ERROR_BURST * ICMP_ERROR_INTERVAL_MS;
  unsigned fresh = 0;
  for (uint32_t n = 1000; n < 1000 + sources; ++n)
    fresh += allowed(limiter, fromSource(6, n), later, 1);
  EXPECT_GT(fresh, IcmpErrorRateLimiter::ICMP_RATE_SLOTS / 2) << "the full buckets taken over";
}

// A TUN device in the test's namespace, as the tunnel's: the applications' addresses on it,
// the destinations and routers behind it.
constexpr uint32_t TUN_APP = ip(10, 77, 0, 2);
constexpr uint32_t TUN_PEER = ip(10, 77, 0, 9);
constexpr uint32_t TUN_ROUTER = ip(10, 77, 0, 1);
constexpr Ipv6Address TUN_APP6 = {{0xfd, 0, 0, 0x77, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}};
constexpr Ipv6Address TUN_PEER6 = {{0xfd, 0, 0, 0x77, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}};
constexpr Ipv6Address TUN_ROUTER6 = {{0xfd, 0, 0, 0x77, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};

class TunDevice {
 public:
  TunDevice() {
    m_fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (m_fd < 0) return;
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::snprintf(ifr.ifr_name, IFNAMSIZ, "kpxerr0");
    if (::ioctl(m_fd, TUNSETIFF, &ifr) != 0 ||
        std::system("ip link set kpxerr0 up && ip addr add 10.77.0.2/24 dev kpxerr0 && "
                    "ip -6 addr add fd00:77::2/64 dev kpxerr0 nodad") != 0 ||
        // The kernel's worker adds the local route of the IPv6 address a little later:
        // until then what comes in for it is dropped.
        !waitUntil([] {
          return std::system("ip -6 route show table local | grep -q 'local fd00:77::2 '") == 0;
        })) {
      ::close(m_fd);
      m_fd = -1;
    }
  }
  ~TunDevice() {
    if (m_fd >= 0) ::close(m_fd);
  }
  int fd() const { return m_fd; }

  // The next packet that the kernel writes to the peer, whole, with the protocol (IPv4) or
  // next header (IPv6), skipping the rest (router solicitations, ...).
  bool readPacket(uint8_t family, uint8_t protocol, Bytes& out) {
    for (int i = 0; i < 100; ++i) {
      pollfd pfd{m_fd, POLLIN, 0};
      if (::poll(&pfd, 1, kWaitMs) != 1) return false;
      out.assign(2000, 0);
      const ssize_t n = ::read(m_fd, out.data(), out.size());
      if (n <= 0) return false;
      out.resize(static_cast<size_t>(n));
      if (family == 4 && out.size() >= 28 && (out[0] >> 4) == 4 && out[9] == protocol &&
          get32(out, 16) == TUN_PEER && (get16(out, 6) & 0x3FFF) == 0)
        return true;
      if (family == 6 && out.size() >= 48 && (out[0] >> 4) == 6 && out[6] == protocol &&
          std::memcmp(&out[24], TUN_PEER6.bytes, 16) == 0)
        return true;
    }
    return false;
  }
  bool write(const Bytes& packet) {
    return ::write(m_fd, packet.data(), packet.size()) == static_cast<ssize_t>(packet.size());
  }

 private:
  int m_fd = -1;
};

// What a socket's error queue gave back.
struct Queued {
  sock_extended_err ee{};
  sockaddr_in6 offender{};
  socklen_t offenderLength = 0;
  sockaddr_in6 name{};
  socklen_t nameLength = 0;
  Bytes data;
};

bool readErrorQueue(int fd, Queued& q) {
  pollfd pfd{fd, 0, 0};  // POLLERR is always reported
  if (::poll(&pfd, 1, kWaitMs) != 1 || !(pfd.revents & POLLERR)) return false;
  q.data.assign(2000, 0);
  alignas(cmsghdr) unsigned char control[512];
  iovec iov{q.data.data(), q.data.size()};
  msghdr m{};
  m.msg_name = &q.name;
  m.msg_namelen = sizeof q.name;
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(fd, &m, MSG_ERRQUEUE);
  if (n < 0) return false;
  q.data.resize(static_cast<size_t>(n));
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
    if ((c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR) ||
        (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_RECVERR)) {
      std::memcpy(&q.ee, CMSG_DATA(c), sizeof q.ee);
      const size_t rest = std::min(c->cmsg_len - CMSG_LEN(sizeof q.ee), sizeof q.offender);
      std::memcpy(&q.offender, CMSG_DATA(c) + sizeof q.ee, rest);
      q.offenderLength = static_cast<socklen_t>(rest);
      q.nameLength = m.msg_namelen;
      return true;
    }
  }
  return false;
}

// The quote of the packet p that the kernel wrote for an application's socket, rebuilt from
// its fields as the relay keeps them, with what came back of its data.
IcmpError errorAbout(const Bytes& p, uint8_t family, Kind kind, IcmpAddress offender) {
  IcmpError e{};
  e.family = family;
  e.kind = kind;
  // Above every datagram sent here, so that the path MTU that the kernel learns cuts none.
  e.mtu = 1480;
  e.offender = offender;
  QuotedDatagram& q = e.quote;
  const size_t h = family == 4 ? 20 : 40;
  q.protocol = family == 4 ? p[9] : p[6];
  if (family == 4) {
    q.app = v4(get32(p, 12));
    q.dst = v4(get32(p, 16));
    q.ipId = get16(p, 4);
    q.dontFragment = (p[6] & 0x40) != 0;
    q.ttl = p[8];
  } else {
    std::memcpy(q.app.v6.bytes, &p[8], 16);
    std::memcpy(q.dst.v6.bytes, &p[24], 16);
    q.ttl = p[7];
  }
  const unsigned char* transport = p.data() + h;
  const auto length = static_cast<unsigned>(p.size() - h);
  if (q.protocol == PROTO_UDP) {
    q.appPort = get16(transport);
    q.dstPort = get16(transport + 2);
    EXPECT_TRUE(quoteErrorData(transport + 8, length - 8, &q));
  } else {
    // The data as an echo socket's error queue gives it: from the echo header on.
    q.appPort = get16(transport + 4);
    EXPECT_TRUE(quoteErrorData(transport, length, &q));
  }
  return e;
}

class IcmpErrorKernel : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(m_tun.fd(), 0) << "no TUN device: " << std::strerror(errno);
    ASSERT_TRUE(allowPingSockets()) << "net.ipv4.ping_group_range cannot be set";
  }
  // An application's socket of the family: UDP, or an echo socket, with its errors queued.
  int appSocket(uint8_t family, bool echo) {
    const int protocol = !echo         ? static_cast<int>(IPPROTO_UDP)
                         : family == 4 ? static_cast<int>(IPPROTO_ICMP)
                                       : static_cast<int>(IPPROTO_ICMPV6);
    const int fd = ::socket(family == 4 ? AF_INET : AF_INET6, SOCK_DGRAM, protocol);
    const int on = 1;
    if (fd < 0 || (family == 4 ? ::setsockopt(fd, SOL_IP, IP_RECVERR, &on, sizeof on)
                               : ::setsockopt(fd, SOL_IPV6, IPV6_RECVERR, &on, sizeof on)) != 0)
      ADD_FAILURE() << "socket: " << std::strerror(errno);
    return fd;
  }

  // The application sends through the TUN device; the error about what it sent, written back
  // into the device, comes out of its socket's error queue as that error from the offender,
  // about the datagram to its destination.
  // length: the bytes of data sent, of which the relay has inHand (all when -1).
  void roundTrip(uint8_t family, bool echo, Kind kind, bool fromRouter, uint8_t type, uint8_t code,
                 size_t length = 100, int inHand = -1) {
    SCOPED_TRACE(std::string("IPv") + std::to_string(family) + (echo ? " echo, " : " UDP, ") +
                 kindName(kind) + ", " + std::to_string(length) + " bytes, " +
                 std::to_string(inHand) + " in hand");
    const int fd = appSocket(family, echo);
    ASSERT_GE(fd, 0);
    Bytes message = echo ? echoMessage(family == 4 ? 8 : 128, 0, 3, length) : payloadOf(length);
    const sockaddr_in to4 = endpoint(TUN_PEER, echo ? 0 : DST_PORT);
    const sockaddr_in6 to6 = endpoint6(TUN_PEER6, echo ? 0 : DST_PORT);
    const ssize_t sent = family == 4
                             ? ::sendto(fd, message.data(), message.size(), 0,
                                        reinterpret_cast<const sockaddr*>(&to4), sizeof to4)
                             : ::sendto(fd, message.data(), message.size(), 0,
                                        reinterpret_cast<const sockaddr*>(&to6), sizeof to6);
    ASSERT_EQ(sent, static_cast<ssize_t>(message.size())) << std::strerror(errno);
    Bytes p;
    const uint8_t protocol = echo ? (family == 4 ? PROTO_ICMP : PROTO_ICMPV6) : PROTO_UDP;
    ASSERT_TRUE(m_tun.readPacket(family, protocol, p)) << "the application's datagram";

    const IcmpAddress offender = family == 4 ? v4(fromRouter ? TUN_ROUTER : TUN_PEER)
                                             : v6(fromRouter ? TUN_ROUTER6 : TUN_PEER6);
    IcmpError e = errorAbout(p, family, kind, offender);
    if (inHand >= 0) e.quote.dataLength = static_cast<unsigned>(inHand);
    Bytes out;
    const unsigned n = build(e, out);
    ASSERT_GT(n, 0u);
    ASSERT_TRUE(m_tun.write(out));

    Queued q;
    ASSERT_TRUE(readErrorQueue(fd, q)) << "the error reached the application's socket";
    EXPECT_EQ(q.ee.ee_origin, family == 4 ? SO_EE_ORIGIN_ICMP : SO_EE_ORIGIN_ICMP6);
    EXPECT_EQ(q.ee.ee_type, type);
    EXPECT_EQ(q.ee.ee_code, code);
    if (kind == Kind::kPacketTooBig) {
      EXPECT_EQ(q.ee.ee_info, 1480u);
    }
    if (family == 4) {
      sockaddr_in name4;
      std::memcpy(&name4, &q.name, sizeof name4);
      EXPECT_EQ(ntohl(name4.sin_addr.s_addr), TUN_PEER);
      EXPECT_EQ(ntohs(name4.sin_port), echo ? 0 : DST_PORT);
    } else {
      EXPECT_EQ(addressOf(q.name), TUN_PEER6);
      EXPECT_EQ(ntohs(q.name.sin6_port), echo ? 0 : DST_PORT);
    }
#ifndef KPX_EMULATED
    // The application's record decodes to the error that was built, from its offender.
    IcmpError back{};
    ASSERT_EQ(
        decodeIcmpError(q.ee, reinterpret_cast<const sockaddr*>(&q.offender), q.offenderLength,
                        reinterpret_cast<const sockaddr*>(&q.name), q.nameLength, &back),
        IcmpErrorDecode::kRelayable);
    EXPECT_EQ(back.family, family);
    EXPECT_EQ(back.kind, kind);
    EXPECT_EQ(back.mtu, kind == Kind::kPacketTooBig ? e.mtu : 0u);
    EXPECT_EQ(back.sentToPort, echo ? 0 : DST_PORT);
    if (family == 4) {
      EXPECT_EQ(back.offender.v4, offender.v4);
    } else {
      EXPECT_EQ(back.offender.v6, offender.v6);
    }
#endif
    // What the application sent, behind its UDP header, or from its echo header on (with the
    // identifier that its kernel gave it).
    const size_t h = family == 4 ? 20 : 40;
    const size_t quoted = n - 2 * h - 16;
    Bytes want(p.begin() + h + (echo ? 0 : 8), p.begin() + h + 8 + quoted);
    // An ICMPv6 echo checksum is known only with all of the data.
    if (echo && family == 6 && inHand >= 0) put16(want, 2, 0);
    EXPECT_EQ(q.data, want);
    ::close(fd);
  }

  TunDevice m_tun;
};

TEST_F(IcmpErrorKernel, UdpErrorsReachTheApplicationsSocket) {
  // type4 0: none for IPv4 (Linux drops a reassembly time exceeded).
  struct Case {
    Kind kind;
    bool fromRouter;
    uint8_t type4, code4, type6, code6;
  };
  const Case cases[] = {
      {Kind::kPortUnreachable, false, 3, 3, 1, 4},
      {Kind::kHostUnreachable, true, 3, 1, 1, 3},
      {Kind::kNetUnreachable, true, 3, 0, 1, 0},
      {Kind::kAdminProhibited, true, 3, 13, 1, 1},
      {Kind::kProtocolUnreachable, false, 3, 2, 4, 1},
      {Kind::kPacketTooBig, true, 3, 4, 2, 0},
      {Kind::kTimeExceeded, true, 11, 0, 3, 0},
      {Kind::kReassemblyTimeExceeded, false, 0, 0, 3, 1},
  };
  for (const Case& c : cases) {
    if (c.type4 != 0) roundTrip(4, false, c.kind, c.fromRouter, c.type4, c.code4);
    roundTrip(6, false, c.kind, c.fromRouter, c.type6, c.code6);
  }
}

// Long datagrams, quoted up to the largest error packet, or with none of their data in hand.
TEST_F(IcmpErrorKernel, QuotesCutOrEmptyAreMatchedToo) {
  for (uint8_t family : {4, 6}) {
    roundTrip(family, false, Kind::kPortUnreachable, false, family == 4 ? 3 : 1,
              family == 4 ? 3 : 4, 1400);
    roundTrip(family, false, Kind::kPacketTooBig, true, family == 4 ? 3 : 2, family == 4 ? 4 : 0,
              1400, 0);
    roundTrip(family, true, Kind::kTimeExceeded, true, family == 4 ? 11 : 3, 0, 1400, 0);
  }
}

TEST_F(IcmpErrorKernel, EchoErrorsReachTheApplicationsPingSocket) {
  roundTrip(4, true, Kind::kTimeExceeded, true, 11, 0);
  roundTrip(6, true, Kind::kTimeExceeded, true, 3, 0);
  roundTrip(4, true, Kind::kHostUnreachable, true, 3, 1);
  roundTrip(6, true, Kind::kHostUnreachable, true, 1, 3);
}

}  // namespace
