// Reassembly of IPv4 fragments: whole datagrams out of fragments in any order, and every way
// in which fragments can disagree, overflow or go stale dropped and counted by its reason.
#include "packet/ipv4_reassembler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "tests/support/packets.h"

namespace {

using kpxtest::Bytes;
using kpxtest::get16;
using kpxtest::put16;

constexpr uint32_t APP = 0xAC15275B;
constexpr uint32_t SERVER = 0xC6336407;

// A UDP datagram of `data` bytes to SERVER:7007 as its IP payload (the UDP header included).
Bytes udpPayload(size_t data, uint8_t seed = 1) {
  Bytes p(8 + data);
  put16(p, 0, 40000);
  put16(p, 2, 7007);
  put16(p, 4, static_cast<uint16_t>(8 + data));
  for (size_t i = 0; i < data; ++i) p[8 + i] = static_cast<uint8_t>(seed + i * 7);
  return p;
}

// One fragment: bytes [offset, offset + length) of the payload.
Bytes fragment(const Bytes& payload, size_t offset, size_t length, bool more, uint16_t id = 0x1234,
               uint32_t src = APP, const Bytes& options = {}) {
  Bytes p = kpxtest::ipHeader(17, src, SERVER, 20 + options.size() + length, options);
  put16(p, 4, id);
  put16(p, 6, static_cast<uint16_t>((more ? 0x2000 : 0) | (offset / 8)));
  const size_t h = kpxtest::ipHeaderLength(p);
  std::copy(payload.begin() + static_cast<long>(offset),
            payload.begin() + static_cast<long>(offset + length), p.begin() + static_cast<long>(h));
  kpxtest::fixIpHeaderChecksum(p);
  return p;
}

// The payload cut into fragments of `size` bytes (a multiple of 8) but the last.
std::vector<Bytes> cut(const Bytes& payload, size_t size, uint16_t id = 0x1234) {
  std::vector<Bytes> out;
  for (size_t at = 0; at < payload.size(); at += size) {
    const size_t length = std::min(size, payload.size() - at);
    out.push_back(fragment(payload, at, length, at + length < payload.size(), id));
  }
  return out;
}

struct Outcome {
  Ipv4Reassembler::Result result;
  Bytes whole;
};

Outcome add(Ipv4Reassembler& r, const Bytes& p, uint64_t now = 1000) {
  const unsigned char* whole = nullptr;
  unsigned int length = 0;
  const auto result = r.add(p.data(), static_cast<unsigned>(p.size()), now, &whole, &length);
  Outcome o{result, {}};
  if (result == Ipv4Reassembler::Result::kComplete) o.whole.assign(whole, whole + length);
  return o;
}

void expectWhole(const Bytes& whole, const Bytes& payload, size_t headerLength = 20) {
  ASSERT_EQ(whole.size(), headerLength + payload.size());
  EXPECT_TRUE(kpxtest::ipChecksumOk(whole));
  EXPECT_EQ(get16(whole, 2), whole.size());
  EXPECT_EQ(get16(whole, 6) & 0x3FFF, 0) << "no fragment bits";
  EXPECT_TRUE(
      std::equal(payload.begin(), payload.end(), whole.begin() + static_cast<long>(headerLength)));
}

using R = Ipv4Reassembler::Result;

TEST(Ipv4Reassembler, AWholeDatagramIsNoFragment) {
  Ipv4Reassembler r;
  const Bytes payload = udpPayload(100);
  EXPECT_EQ(add(r, fragment(payload, 0, payload.size(), false)).result, R::kNotFragment);
  EXPECT_EQ(r.pendingDatagrams(), 0u);
}

TEST(Ipv4Reassembler, FragmentsInAnyOrderMakeTheDatagram) {
  std::mt19937 rng(7);
  for (size_t data : {1473u, 20000u, 65507u}) {
    const Bytes payload = udpPayload(data, static_cast<uint8_t>(data));
    std::vector<Bytes> parts = cut(payload, 1480);
    for (int order = 0; order < 3; ++order) {
      if (order == 1) std::reverse(parts.begin(), parts.end());
      if (order == 2) std::shuffle(parts.begin(), parts.end(), rng);
      Ipv4Reassembler r;
      for (size_t i = 0; i + 1 < parts.size(); ++i)
        ASSERT_EQ(add(r, parts[i]).result, R::kPending) << data << " order " << order;
      const Outcome o = add(r, parts.back());
      ASSERT_EQ(o.result, R::kComplete) << data << " order " << order;
      expectWhole(o.whole, payload);
      EXPECT_EQ(r.pendingDatagrams(), 0u);
      EXPECT_EQ(r.pendingBytes(), 0u);
    }
  }
}

TEST(Ipv4Reassembler, TheFirstFragmentsHeaderWithItsOptions) {
  const Bytes payload = udpPayload(3000);
  const Bytes options = {0x94, 0x04, 0, 0};  // router alert
  Ipv4Reassembler r;
  EXPECT_EQ(add(r, fragment(payload, 1480, payload.size() - 1480, false)).result, R::kPending);
  const Outcome o = add(r, fragment(payload, 0, 1480, true, 0x1234, APP, options));
  ASSERT_EQ(o.result, R::kComplete);
  expectWhole(o.whole, payload, 24);
  EXPECT_EQ(o.whole[20], 0x94);
}

TEST(Ipv4Reassembler, DatagramsAreToldApartByAddressIdAndProtocol) {
  const Bytes a = udpPayload(2000, 1), b = udpPayload(2000, 2);
  Ipv4Reassembler r;
  EXPECT_EQ(add(r, fragment(a, 0, 1480, true, 1)).result, R::kPending);
  EXPECT_EQ(add(r, fragment(b, 0, 1480, true, 2)).result, R::kPending);
  EXPECT_EQ(add(r, fragment(b, 0, 1480, true, 1, APP + 1)).result, R::kPending);
  EXPECT_EQ(r.pendingDatagrams(), 3u);
  Outcome o = add(r, fragment(b, 1480, 528, false, 2));
  ASSERT_EQ(o.result, R::kComplete);
  expectWhole(o.whole, b);
  o = add(r, fragment(a, 1480, 528, false, 1));
  ASSERT_EQ(o.result, R::kComplete);
  expectWhole(o.whole, a);
  EXPECT_EQ(r.pendingDatagrams(), 1u);
}

TEST(Ipv4Reassembler, DisagreeingFragmentsDropTheDatagram) {
  const Bytes payload = udpPayload(4000);
  struct Case {
    const char* name;
    std::vector<Bytes> before;  // kept
    Bytes offending;
    ReassemblyDrop reason;
  };
  const Case cases[] = {
      {"a duplicate",
       {fragment(payload, 0, 1480, true)},
       fragment(payload, 0, 1480, true),
       ReassemblyDrop::kOverlap},
      {"a fragment over the end of another",
       {fragment(payload, 0, 1480, true)},
       fragment(payload, 1472, 1480, true),
       ReassemblyDrop::kOverlap},
      {"a fragment inside another",
       {fragment(payload, 0, 2960, true)},
       fragment(payload, 1480, 8, true),
       ReassemblyDrop::kOverlap},
      {"a last fragment over held data",
       {fragment(payload, 1480, 1480, true)},
       fragment(payload, 8, 1480, false),
       ReassemblyDrop::kInconsistent},
      {"a second last fragment",
       {fragment(payload, 2960, 1048, false)},
       fragment(payload, 1480, 1480, false),
       ReassemblyDrop::kInconsistent},
      {"data past the end",
       {fragment(payload, 1480, 1000, false)},
       fragment(payload, 2960, 8, true),
       ReassemblyDrop::kInconsistent},
      {"data not in 8s though more follow",
       {fragment(payload, 0, 1480, true)},
       fragment(payload, 1480, 1001, true),
       ReassemblyDrop::kInconsistent},
      {"an empty fragment with more to follow",
       {fragment(payload, 0, 1480, true)},
       fragment(payload, 1480, 0, true),
       ReassemblyDrop::kInconsistent},
  };
  for (const Case& c : cases) {
    Ipv4Reassembler r;
    for (const Bytes& p : c.before) ASSERT_EQ(add(r, p).result, R::kPending) << c.name;
    EXPECT_EQ(add(r, c.offending).result, R::kDropped) << c.name;
    EXPECT_EQ(r.drops(c.reason), 1u) << c.name;
    EXPECT_EQ(r.pendingDatagrams(), 0u) << c.name << ": the whole datagram is gone";
    EXPECT_EQ(r.pendingBytes(), 0u) << c.name;
  }
}

TEST(Ipv4Reassembler, NothingPastTheLargestPacket) {
  Bytes big(65536, 0x5A);
  Ipv4Reassembler r;
  // 8 bytes at the largest offset reach 65,528 + 8 bytes of data: no IPv4 packet holds that.
  EXPECT_EQ(add(r, fragment(big, 65528, 8, false)).result, R::kDropped);
  EXPECT_EQ(r.drops(ReassemblyDrop::kTooLarge), 1u);
  // Exactly the largest: 65,515 bytes of data behind a 20-byte header.
  Bytes payload(65515);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 13);
  Outcome o{R::kPending, {}};
  for (const Bytes& p : cut(payload, 8192)) o = add(r, p);
  ASSERT_EQ(o.result, R::kComplete);
  expectWhole(o.whole, payload);
  // With a 24-byte header in front, the same data no longer fits.
  const Bytes options = {0x94, 0x04, 0, 0};
  EXPECT_EQ(add(r, fragment(payload, 8192, 8192, true, 9)).result, R::kPending);
  EXPECT_EQ(add(r, fragment(payload, 65512, 3, false, 9)).result, R::kPending);
  EXPECT_EQ(add(r, fragment(payload, 0, 8192, true, 9, APP, options)).result, R::kDropped);
  EXPECT_EQ(r.drops(ReassemblyDrop::kTooLarge), 2u);
}

TEST(Ipv4Reassembler, StaleDatagramsTimeOut) {
  const Bytes payload = udpPayload(2000);
  Ipv4Reassembler r(ReassemblyLimits{8, 3 * 65535, 5000});
  EXPECT_EQ(add(r, fragment(payload, 0, 1480, true), 1000).result, R::kPending);
  r.expire(5999);
  EXPECT_EQ(r.pendingDatagrams(), 1u);
  // The rest arrives too late: the first part has gone, so this starts a new datagram.
  EXPECT_EQ(add(r, fragment(payload, 1480, 528, false), 6000).result, R::kPending);
  EXPECT_EQ(r.drops(ReassemblyDrop::kTimeout), 1u);
  EXPECT_EQ(r.pendingDatagrams(), 1u);
  EXPECT_EQ(r.pendingBytes(), 528u);
  r.expire(11000);
  EXPECT_EQ(r.pendingDatagrams(), 0u);
  EXPECT_EQ(r.drops(ReassemblyDrop::kTimeout), 2u);
}

TEST(Ipv4Reassembler, DatagramsAndBytesAreCapped) {
  Ipv4Reassembler r(ReassemblyLimits{4, 10000, 5000});
  const Bytes payload = udpPayload(20000);
  // Four datagrams fill the slots; a fifth evicts the oldest.
  for (uint16_t id = 1; id <= 4; ++id)
    EXPECT_EQ(add(r, fragment(payload, 0, 1480, true, id), 1000 + id).result, R::kPending);
  EXPECT_EQ(add(r, fragment(payload, 0, 1480, true, 5), 1010).result, R::kPending);
  EXPECT_EQ(r.pendingDatagrams(), 4u);
  EXPECT_EQ(r.drops(ReassemblyDrop::kEvicted), 1u);
  EXPECT_EQ(r.pendingBytes(), 4u * 1480);
  // Id 1 went: its next fragment starts a new datagram, which evicts id 2.
  EXPECT_EQ(add(r, fragment(payload, 1480, 1480, true, 1), 1011).result, R::kPending);
  EXPECT_EQ(r.drops(ReassemblyDrop::kEvicted), 2u);
  // Bytes: 10,000 at most. Id 5 grows until older datagrams make room for it.
  for (size_t at = 1480; at < 6 * 1480; at += 1480)
    EXPECT_EQ(add(r, fragment(payload, at, 1480, true, 5), 1020).result, R::kPending);
  EXPECT_LE(r.pendingBytes(), 10000u);
  EXPECT_EQ(r.pendingDatagrams(), 1u) << "every other datagram made room";
  // A datagram larger than the cap on its own is dropped.
  EXPECT_EQ(r.pendingBytes(), 6u * 1480);
  EXPECT_EQ(add(r, fragment(payload, 6 * 1480, 1480, true, 5), 1021).result, R::kDropped);
  EXPECT_EQ(r.pendingBytes(), 0u);
  EXPECT_EQ(r.pendingDatagrams(), 0u);
  EXPECT_EQ(r.drops(ReassemblyDrop::kEvicted), 6u);
}

// A flood of fragments that never complete leaves the reassembler within its bounds, and a
// datagram sent after it still arrives whole.
TEST(Ipv4Reassembler, AFloodStaysBounded) {
  Ipv4Reassembler r;
  const Bytes junk = udpPayload(1480);
  for (uint32_t i = 0; i < 20000; ++i) {
    add(r, fragment(junk, 0, 1480, true, static_cast<uint16_t>(i), APP + (i >> 16)),
        1000 + i / 100);
    ASSERT_LE(r.pendingDatagrams(), 8u);
    ASSERT_LE(r.pendingBytes(), 3u * 65535);
  }
  const Bytes payload = udpPayload(20000, 9);
  Outcome o{R::kPending, {}};
  for (const Bytes& p : cut(payload, 1480, 0xFFFF)) o = add(r, p, 2000);
  ASSERT_EQ(o.result, R::kComplete);
  expectWhole(o.whole, payload);
}

}  // namespace
