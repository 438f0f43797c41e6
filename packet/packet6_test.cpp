#include "packet/packet6.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "common/net_constants6.h"
#include "log/log_capture.h"
#include "tests/support/packets.h"
#include "tests/support/packets6.h"

namespace {

using kpxtest::Bytes;
using kpxtest::get16;
using kpxtest::put16;

const Ipv6Address APP = {{0xfd, 0x6b, 0x70, 0x78, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}};
const Ipv6Address SERVER = {{0x20, 0x01, 0x0d, 0xb8, 0, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x07}};

// The reference sum: the pseudo-header of RFC 8200 section 8.1 written out in full, then
// the segment, summed as big-endian words apart from the library's checksum code.
uint16_t referenceChecksum(const Bytes& p, unsigned segmentLength) {
  Bytes pseudo(p.begin() + 8, p.begin() + 40);
  const uint8_t tail[8] = {static_cast<uint8_t>(segmentLength >> 24),
                           static_cast<uint8_t>(segmentLength >> 16),
                           static_cast<uint8_t>(segmentLength >> 8),
                           static_cast<uint8_t>(segmentLength),
                           0,
                           0,
                           0,
                           p[6]};
  pseudo.insert(pseudo.end(), tail, tail + 8);
  const uint32_t sum = kpxtest::sum16(pseudo.data(), pseudo.size());
  return kpxtest::internetChecksum(p.data() + 40, segmentLength, sum);
}

Bytes ipv6Header(uint8_t next, const Ipv6Address& src, const Ipv6Address& dst, size_t payload) {
  Bytes p = kpxtest::ipv6Header(next, src, dst, payload);
  p[1] = 0x0a;  // traffic class and flow label, kept through every rewrite
  p[2] = 0xbc;
  p[3] = 0xde;
  return p;
}

Bytes tcp6(uint16_t sport, uint16_t dport, uint8_t flags, size_t data, const Ipv6Address& src = APP,
           const Ipv6Address& dst = SERVER) {
  Bytes p = ipv6Header(6, src, dst, 20 + data);
  put16(p, 40, sport);
  put16(p, 42, dport);
  p[52] = 0x50;
  p[53] = flags;
  put16(p, 54, 0xffff);
  for (size_t i = 0; i < data; ++i) p[60 + i] = static_cast<uint8_t>(i * 7 + 3);
  put16(p, 56, referenceChecksum(p, static_cast<unsigned>(20 + data)));
  return p;
}

Bytes udp6(uint16_t sport, uint16_t dport, size_t data) {
  Bytes p = ipv6Header(17, APP, SERVER, 8 + data);
  put16(p, 40, sport);
  put16(p, 42, dport);
  put16(p, 44, static_cast<uint16_t>(8 + data));
  for (size_t i = 0; i < data; ++i) p[48 + i] = static_cast<uint8_t>(i * 5 + 1);
  uint16_t sum = referenceChecksum(p, static_cast<unsigned>(8 + data));
  put16(p, 46, sum == 0 ? 0xffff : sum);
  return p;
}

Packet6Check check(Bytes& p, size_t length) {
  return Packet6(p.data(), static_cast<unsigned>(length)).validate();
}
Packet6Check check(Bytes& p) {
  return check(p, p.size());
}

TEST(Packet6, FieldsReadAndWrittenInNetworkOrder) {
  Bytes p = tcp6(40000, 443, 0x12, 5);
  Packet6 v(p.data(), static_cast<unsigned>(p.size()));
  EXPECT_EQ(v.getNextHeader(), 6);
  EXPECT_EQ(v.getPayloadLength(), 25);
  EXPECT_EQ(v.getPacketSize(), 65u);
  EXPECT_TRUE(v.getSrc() == APP);
  EXPECT_TRUE(v.getDst() == SERVER);
  EXPECT_EQ(v.getSrcPort(), 40000);
  EXPECT_EQ(v.getDstPort(), 443);
  EXPECT_EQ(v.getTCPHeaderLength(), 20u);
  EXPECT_EQ(v.getTCPFlags(), 0x12);
  v.setSrc(REDIRECT_ADDRESS6);
  v.setSrcPort(0x1234);
  EXPECT_EQ(0, std::memcmp(&p[8], REDIRECT_ADDRESS6.bytes, 16));
  EXPECT_EQ(p[40], 0x12);
  EXPECT_EQ(p[41], 0x34);
  EXPECT_TRUE(v.srcIs(REDIRECT_ADDRESS6));
  EXPECT_FALSE(v.dstIs(REDIRECT_ADDRESS6));
}

TEST(Packet6, ValidPacketsOfEveryLength) {
  for (size_t data : {0u, 1u, 2u, 3u, 17u, 1000u, 1441u}) {
    Bytes t = tcp6(40000, 443, 0x18, data);
    EXPECT_EQ(check(t), Packet6Check::kValid) << "TCP with " << data;
    Bytes u = udp6(40001, 53, data);
    EXPECT_EQ(check(u), Packet6Check::kValid) << "UDP with " << data;
  }
}

TEST(Packet6, EveryFlippedBitOfTheSumIsCaught) {
  const Bytes good = tcp6(40000, 443, 0x18, 33);
  kpxlog::Capture capture;
  // Every byte that the checksum covers: addresses, the length (by way of the payload
  // length field it would be malformed, so only transport bytes and addresses here).
  for (size_t at = 8; at < good.size(); ++at) {
    Bytes p = good;
    p[at] ^= 0x01;
    const Packet6Check c = check(p);
    if (at == 52) continue;  // the data offset: may become malformed instead
    EXPECT_EQ(c, Packet6Check::kBadChecksum) << "byte " << at;
  }
}

TEST(Packet6, FixedChecksumsMatchTheReference) {
  for (size_t data : {0u, 1u, 6u, 101u}) {
    Bytes t = tcp6(40000, 443, 0x18, data);
    const uint16_t expected = get16(t, 56);
    put16(t, 56, 0x1357);
    Packet6(t.data(), static_cast<unsigned>(t.size())).fixTcpUdpChecksum();
    EXPECT_EQ(get16(t, 56), expected) << data;
    Bytes u = udp6(1, 2, data);
    const uint16_t expectedUdp = get16(u, 46);
    put16(u, 46, 0);
    Packet6(u.data(), static_cast<unsigned>(u.size())).fixTcpUdpChecksum();
    EXPECT_EQ(get16(u, 46), expectedUdp) << data;
  }
}

TEST(Packet6, UdpSumOfZeroIsSentAsAllOnes) {
  // Find a payload whose checksum computes to 0 by choosing its last word.
  Bytes u = udp6(1000, 2000, 2);
  put16(u, 48, 0);
  put16(u, 46, 0);
  const uint16_t sum = referenceChecksum(u, 10);
  // Adding the complement of the current sum makes the new sum 0xFFFF (complement 0).
  put16(u, 48, static_cast<uint16_t>(sum));
  ASSERT_EQ(kpxtest::fold(kpxtest::sum16(u.data() + 48, 2)), sum);
  Packet6(u.data(), static_cast<unsigned>(u.size())).fixTcpUdpChecksum();
  EXPECT_EQ(get16(u, 46), 0xffff);
  EXPECT_EQ(check(u), Packet6Check::kValid);
}

TEST(Packet6, RefusedPackets) {
  kpxlog::Capture capture;
  struct Case {
    const char* name;
    void (*spoil)(Bytes&);
    Packet6Check expected;
  };
  const Case cases[] = {
      {"version 4", [](Bytes& p) { p[0] = 0x45; }, Packet6Check::kMalformed},
      {"payload past the bytes", [](Bytes& p) { put16(p, 4, get16(p, 4) + 1); },
       Packet6Check::kMalformed},
      {"payload length 19 for TCP", [](Bytes& p) { put16(p, 4, 19); }, Packet6Check::kMalformed},
      {"data offset 16", [](Bytes& p) { p[52] = 0x40; }, Packet6Check::kMalformed},
      {"data offset past the payload", [](Bytes& p) { p[52] = 0xf0; }, Packet6Check::kMalformed},
      {"hop-by-hop options", [](Bytes& p) { p[6] = 0; }, Packet6Check::kNotCarried},
      {"fragment header", [](Bytes& p) { p[6] = 44; }, Packet6Check::kNotCarried},
      {"ICMPv6", [](Bytes& p) { p[6] = 58; }, Packet6Check::kNotCarried},
  };
  for (const Case& c : cases) {
    Bytes p = tcp6(40000, 443, 0x10, 30);
    c.spoil(p);
    EXPECT_EQ(check(p), c.expected) << c.name;
  }
  Bytes shortHeader = tcp6(1, 2, 0x10, 0);
  EXPECT_EQ(check(shortHeader, 39), Packet6Check::kMalformed);
}

TEST(Packet6, UdpLengthsAndTheMandatoryChecksum) {
  kpxlog::Capture capture;
  Bytes zero = udp6(1, 2, 10);
  put16(zero, 46, 0);
  EXPECT_EQ(check(zero), Packet6Check::kBadChecksum) << "no checksum is not allowed in IPv6";
  Bytes below = udp6(1, 2, 10);
  put16(below, 44, 7);
  EXPECT_EQ(check(below), Packet6Check::kMalformed);
  Bytes beyond = udp6(1, 2, 10);
  put16(beyond, 44, 19);
  EXPECT_EQ(check(beyond), Packet6Check::kMalformed);
  // A UDP length below the payload: the bytes behind it are padding, not summed.
  Bytes padded = udp6(1, 2, 10);
  padded.insert(padded.end(), {0xaa, 0xbb, 0xcc});
  put16(padded, 4, static_cast<uint16_t>(get16(padded, 4) + 3));
  EXPECT_EQ(check(padded), Packet6Check::kValid);
  // Bytes behind the payload length are not part of the packet.
  Bytes trailer = udp6(1, 2, 10);
  trailer.push_back(0x55);
  EXPECT_EQ(check(trailer), Packet6Check::kValid);
}

// Answers are built in front of data already in place, at the lengths a relay writes:
// empty, odd, and the largest packet that a 65,535-byte buffer holds.
TEST(Packet6, BuiltUdpPacketsCarryTheirDataBehindCorrectHeaders) {
  for (size_t data : {0u, 1u, 2u, 1452u, 65535u - 48u}) {
    SCOPED_TRACE(data);
    Bytes p(48 + data, 0xEE);
    for (size_t i = 48; i < p.size(); ++i) p[i] = static_cast<uint8_t>((i - 48) * 11 + 2);
    const Bytes before = p;
    ASSERT_TRUE(
        Packet6::buildUDPPacket(p.data(), static_cast<unsigned>(p.size()), SERVER, 53, APP, 40001));
    EXPECT_EQ(p[0], 0x60);
    EXPECT_EQ(p[1], 0);
    EXPECT_EQ(get16(p, 2), 0);
    EXPECT_EQ(get16(p, 4), 8 + data);
    EXPECT_EQ(p[6], 17);
    EXPECT_EQ(p[7], 64);
    EXPECT_EQ(0, std::memcmp(&p[8], SERVER.bytes, 16));
    EXPECT_EQ(0, std::memcmp(&p[24], APP.bytes, 16));
    EXPECT_EQ(get16(p, 40), 53);
    EXPECT_EQ(get16(p, 42), 40001);
    EXPECT_EQ(get16(p, 44), 8 + data);
    EXPECT_NE(get16(p, 46), 0);
    EXPECT_EQ(referenceChecksum(p, static_cast<unsigned>(8 + data)), 0);
    EXPECT_TRUE(std::equal(p.begin() + 48, p.end(), before.begin() + 48));
    EXPECT_EQ(check(p), Packet6Check::kValid);
  }
}

TEST(Packet6, BuiltUdpPacketWhoseSumIsZeroCarriesAllOnes) {
  Bytes p(50, 0);
  ASSERT_TRUE(Packet6::buildUDPPacket(p.data(), 50, SERVER, 1000, APP, 2000));
  // The data word that cancels the sum of everything else makes the checksum compute to 0.
  put16(p, 46, 0);
  put16(p, 48, referenceChecksum(p, 10));
  ASSERT_TRUE(Packet6::buildUDPPacket(p.data(), 50, SERVER, 1000, APP, 2000));
  EXPECT_EQ(get16(p, 46), 0xffff);
  EXPECT_EQ(check(p), Packet6Check::kValid);
}

TEST(Packet6, NoUdpPacketIsBuiltOutsideItsLengths) {
  const unsigned tooLong = IPV6_MAX_PACKET + 1;
  for (unsigned length : {0u, 47u, tooLong}) {
    Bytes p(tooLong, 0xEE);
    EXPECT_FALSE(Packet6::buildUDPPacket(p.data(), length, SERVER, 1, APP, 2)) << length;
    EXPECT_EQ(p, Bytes(tooLong, 0xEE)) << "nothing written for " << length;
  }
}

}  // namespace
