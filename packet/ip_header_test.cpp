// The IP header checks of both families, one case per result in the order the checks run,
// against headers built by the test support (its own RFC 1071 checksum), and the IPv6
// header writer against the test support's decoding.
#include "packet/ip_header.h"

#include <gtest/gtest.h>

#include "common/net_constants.h"
#include "tests/support/packets.h"
#include "tests/support/packets6.h"
#include "tests/support/sockets6.h"

namespace {

using namespace kpxtest;

// A UDP packet of 28 bytes: a 20-byte header and 8 bytes behind it.
Bytes sound4() {
  return udpPacket(ip(10, 0, 0, 2), 40000, ip(198, 51, 100, 7), 53, Bytes{});
}

TEST(IpHeader, Ipv4ChecksInOrder) {
  struct Case {
    const char* name;
    void (*spoil)(Bytes&);
    bool refix;      // the header checksum made right again after the spoil
    unsigned int n;  // bytes held; 0 for all of them
    Ipv4HeaderCheck expected;
  };
  const Case cases[] = {
      {"sound", [](Bytes&) {}, false, 0, Ipv4HeaderCheck::kSound},
      {"bytes behind the total length", [](Bytes& p) { p.push_back(0); }, false, 0,
       Ipv4HeaderCheck::kSound},
      {"19 bytes", [](Bytes&) {}, false, 19, Ipv4HeaderCheck::kShort},
      {"version 6", [](Bytes& p) { p[0] = 0x65; }, true, 0, Ipv4HeaderCheck::kNotIpv4},
      {"a total length past the bytes", [](Bytes& p) { put16(p, 2, 29); }, true, 0,
       Ipv4HeaderCheck::kTruncated},
      {"a header past the bytes", [](Bytes& p) { p[0] = 0x4F; }, false, 0,
       Ipv4HeaderCheck::kTruncated},
      {"a wrong checksum", [](Bytes& p) { p[8] ^= 1; }, false, 0, Ipv4HeaderCheck::kBadChecksum},
      {"IHL 0: the sum of no bytes", [](Bytes& p) { p[0] = 0x40; }, false, 0,
       Ipv4HeaderCheck::kBadChecksum},
      {"a total length below the header", [](Bytes& p) { put16(p, 2, 19); }, true, 0,
       Ipv4HeaderCheck::kBadLength},
  };
  for (const Case& c : cases) {
    Bytes p = sound4();
    c.spoil(p);
    if (c.refix) fixIpHeaderChecksum(p);
    const unsigned int n = c.n ? c.n : static_cast<unsigned int>(p.size());
    EXPECT_EQ(checkIpv4Header(p.data(), n), c.expected) << c.name;
  }
  // IHL 4: a 16-byte header whose checksum verifies, which only Packet::validate tolerates.
  Bytes p(28, 0);
  p[0] = 0x44;
  put16(p, 2, 28);
  put16(p, 4, 0);
  const uint16_t sum = internetChecksum(p.data(), 16);
  put16(p, 10, sum);
  ASSERT_EQ(internetChecksum(p.data(), 16), 0);
  EXPECT_EQ(checkIpv4Header(p.data(), 28), Ipv4HeaderCheck::kShortHeader);
}

TEST(IpHeader, Ipv6ChecksInOrder) {
  const Bytes sound = udp6Packet(APP_ADDRESS6, 40000, PEER_ADDRESS6, 53, Bytes(4, 7));
  const auto n = static_cast<unsigned int>(sound.size());
  EXPECT_EQ(checkIpv6Header(sound.data(), n), Ipv6HeaderCheck::kSound);
  EXPECT_EQ(checkIpv6Header(sound.data(), 39), Ipv6HeaderCheck::kShort);
  EXPECT_EQ(checkIpv6Header(sound.data(), n - 1), Ipv6HeaderCheck::kTruncated);
  Bytes v4 = sound;
  v4[0] = 0x45;
  EXPECT_EQ(checkIpv6Header(v4.data(), n), Ipv6HeaderCheck::kNotIpv6);
  Bytes longer = sound;
  longer.push_back(0);
  EXPECT_EQ(checkIpv6Header(longer.data(), n + 1), Ipv6HeaderCheck::kSound)
      << "bytes behind the payload length";
}

TEST(IpHeader, TheIpv6HeaderWritten) {
  Bytes out(48, 0xAA);
  writeIpv6Header(out.data(), 8, PROTO_UDP, 17, APP_ADDRESS6, PEER_ADDRESS6);
  const Tun6Packet t = decode6(out);
  EXPECT_EQ(t.version, 6);
  EXPECT_EQ(get32(out, 0), 0x60000000u) << "traffic class and flow label 0";
  EXPECT_EQ(t.payloadLength, 8u);
  EXPECT_EQ(t.nextHeader, PROTO_UDP);
  EXPECT_EQ(t.hopLimit, 17);
  EXPECT_EQ(t.src, APP_ADDRESS6);
  EXPECT_EQ(t.dst, PEER_ADDRESS6);
  EXPECT_EQ(Bytes(out.begin() + 40, out.end()), Bytes(8, 0xAA)) << "nothing behind the header";
}

}  // namespace
