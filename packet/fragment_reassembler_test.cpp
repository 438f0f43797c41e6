// Reassembly of IPv4 and IPv6 fragments: whole datagrams out of fragments in any order, and
// every way in which fragments can disagree, overflow or go stale dropped and counted by its
// reason, the same for both families; the checks that decide what a UDP fragment is.
#include "packet/fragment_reassembler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/support/fragments.h"
#include "tests/support/packets.h"

namespace {

using kpxtest::Bytes;
using kpxtest::get16;
using kpxtest::get32;
using kpxtest::put16;
using kpxtest::put32;

constexpr uint32_t APP = 0xAC15275B;
constexpr uint32_t SERVER = 0xC6336407;
// fd6b:7078::1 and 2001:db8:5::7; the application's address grows by `app` in its last byte.
constexpr uint8_t APP6[16] = {0xfd, 0x6b, 0x70, 0x78, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
constexpr uint8_t SERVER6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x07};

// What differs between the families for these tests: the header in front of the whole
// datagram, the most data it holds, and the data of a fragment at MTU 1500.
struct Family {
  const char* name;
  int version;
  size_t wholeHeader;  // in front of the whole datagram's data
  size_t maxData;      // REASSEMBLED_MAX less the shortest header
  size_t atMtu1500;    // the data of each fragment but the last at MTU 1500
};
const Family IPV4{"IPv4", 4, 20, 65515, 1480};
const Family IPV6{"IPv6", 6, 40, 65495, 1448};
const Family FAMILIES[] = {IPV4, IPV6};

// A UDP datagram of `data` bytes to the server's port 7007 as its payload (the UDP header
// included).
Bytes udpPayload(size_t data, uint8_t seed = 1) {
  Bytes p(8 + data);
  put16(p, 0, 40000);
  put16(p, 2, 7007);
  put16(p, 4, static_cast<uint16_t>(8 + data));
  for (size_t i = 0; i < data; ++i) p[8 + i] = static_cast<uint8_t>(seed + i * 7);
  return p;
}

// The whole packet of the payload from the application's address plus `app`: IPv4 with the
// options (a multiple of 4 bytes) in its header, or IPv6.
Bytes wholeOf(const Family& family, const Bytes& payload, uint32_t app, const Bytes& options) {
  Bytes p;
  if (family.version == 6) {
    p.assign(40, 0);
    p[0] = 0x60;
    p[6] = 17;
    p[7] = 64;
    std::memcpy(p.data() + 8, APP6, 16);
    p[23] = static_cast<uint8_t>(p[23] + app);
    std::memcpy(p.data() + 24, SERVER6, 16);
  } else {
    p = kpxtest::ipHeader(17, APP + app, SERVER, 20 + options.size(), options);
  }
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

// One fragment: bytes [offset, offset + length) of the payload, from the application's
// address plus `app`; IPv4 options go into its header.
Bytes fragment(const Family& family, const Bytes& payload, size_t offset, size_t length, bool more,
               uint32_t id = 0x1234, uint32_t app = 0, const Bytes& options = {}) {
  return kpxtest::fragmentOf(wholeOf(family, payload, app, options), offset, length, more, id);
}

// The payload cut into fragments of `size` bytes (a multiple of 8) but the last.
std::vector<Bytes> cut(const Family& family, const Bytes& payload, size_t size,
                       uint32_t id = 0x1234) {
  return kpxtest::fragmentsOf(wholeOf(family, payload, 0, {}), size, id);
}

struct Outcome {
  FragmentReassembler::Result result;
  Bytes whole;
};

Outcome add(FragmentReassembler& r, const Bytes& p, uint64_t now = 1000) {
  const unsigned char* whole = nullptr;
  unsigned int length = 0;
  const auto result = r.add(p.data(), static_cast<unsigned>(p.size()), now, &whole, &length);
  Outcome o{result, {}};
  if (result == FragmentReassembler::Result::kComplete) o.whole.assign(whole, whole + length);
  return o;
}

// The whole datagram: its family's header for the payload, then the payload.
void expectWhole(const Family& family, const Bytes& whole, const Bytes& payload,
                 size_t headerLength = 0) {
  if (headerLength == 0) headerLength = family.wholeHeader;
  ASSERT_EQ(whole.size(), headerLength + payload.size()) << family.name;
  if (family.version == 4) {
    EXPECT_TRUE(kpxtest::ipChecksumOk(whole));
    EXPECT_EQ(get16(whole, 2), whole.size());
    EXPECT_EQ(get16(whole, 6) & 0x3FFF, 0) << "no fragment bits";
  } else {
    EXPECT_EQ(whole[0] >> 4, 6);
    EXPECT_EQ(get16(whole, 4), payload.size()) << "the payload length of the whole";
    EXPECT_EQ(whole[6], 17) << "UDP behind the fixed header, the fragment header gone";
    EXPECT_EQ(0, std::memcmp(whole.data() + 8, APP6, 16));
    EXPECT_EQ(0, std::memcmp(whole.data() + 24, SERVER6, 16));
  }
  EXPECT_TRUE(
      std::equal(payload.begin(), payload.end(), whole.begin() + static_cast<long>(headerLength)))
      << family.name;
}

using R = FragmentReassembler::Result;

TEST(FragmentReassembler, AWholeIpv4DatagramIsNoFragment) {
  FragmentReassembler r;
  const Bytes payload = udpPayload(100);
  EXPECT_EQ(add(r, fragment(IPV4, payload, 0, payload.size(), false)).result, R::kNotFragment);
  EXPECT_EQ(r.pendingDatagrams(), 0u);
}

// An IPv6 fragment header of offset 0 without more fragments holds a whole datagram: it
// comes out at once, as a plain UDP packet, holds no slot, and leaves a datagram in
// reassembly with the same identification alone.
TEST(FragmentReassembler, AnAtomicIpv6FragmentIsAWholeDatagram) {
  FragmentReassembler r;
  const Bytes payload = udpPayload(100);
  Outcome o = add(r, fragment(IPV6, payload, 0, payload.size(), false));
  ASSERT_EQ(o.result, R::kComplete);
  expectWhole(IPV6, o.whole, payload);
  EXPECT_EQ(r.pendingDatagrams(), 0u);
  EXPECT_EQ(r.pendingBytes(), 0u);

  const Bytes other = udpPayload(2000, 3);
  EXPECT_EQ(add(r, fragment(IPV6, other, 0, 1448, true)).result, R::kPending);
  o = add(r, fragment(IPV6, payload, 0, payload.size(), false));
  ASSERT_EQ(o.result, R::kComplete);
  expectWhole(IPV6, o.whole, payload);
  EXPECT_EQ(r.pendingDatagrams(), 1u);
  o = add(r, fragment(IPV6, other, 1448, other.size() - 1448, false));
  ASSERT_EQ(o.result, R::kComplete);
  expectWhole(IPV6, o.whole, other);
  EXPECT_EQ(r.drops(ReassemblyDrop::kOverlap) + r.drops(ReassemblyDrop::kInconsistent), 0u);
}

TEST(FragmentReassembler, FragmentsInAnyOrderMakeTheDatagram) {
  std::mt19937 rng(7);
  for (const Family& family : FAMILIES) {
    for (size_t data : {size_t{1473}, size_t{20000}, family.maxData - 8}) {
      const Bytes payload = udpPayload(data, static_cast<uint8_t>(data));
      std::vector<Bytes> parts = cut(family, payload, family.atMtu1500);
      for (int order = 0; order < 3; ++order) {
        if (order == 1) std::reverse(parts.begin(), parts.end());
        if (order == 2) std::shuffle(parts.begin(), parts.end(), rng);
        FragmentReassembler r;
        for (size_t i = 0; i + 1 < parts.size(); ++i)
          ASSERT_EQ(add(r, parts[i]).result, R::kPending)
              << family.name << " " << data << " order " << order;
        const Outcome o = add(r, parts.back());
        ASSERT_EQ(o.result, R::kComplete) << family.name << " " << data << " order " << order;
        expectWhole(family, o.whole, payload);
        EXPECT_EQ(r.pendingDatagrams(), 0u);
        EXPECT_EQ(r.pendingBytes(), 0u);
      }
    }
  }
}

TEST(FragmentReassembler, TheFirstFragmentsHeaderWithItsOptions) {
  const Bytes payload = udpPayload(3000);
  const Bytes options = {0x94, 0x04, 0, 0};  // router alert
  FragmentReassembler r;
  EXPECT_EQ(add(r, fragment(IPV4, payload, 1480, payload.size() - 1480, false)).result,
            R::kPending);
  const Outcome o = add(r, fragment(IPV4, payload, 0, 1480, true, 0x1234, 0, options));
  ASSERT_EQ(o.result, R::kComplete);
  expectWhole(IPV4, o.whole, payload, 24);
  EXPECT_EQ(o.whole[20], 0x94);
}

// The first fragment's fixed header goes in front, whatever the others' say: its hop limit,
// not theirs.
TEST(FragmentReassembler, TheFirstIpv6FragmentsFixedHeader) {
  const Bytes payload = udpPayload(3000);
  FragmentReassembler r;
  Bytes last = fragment(IPV6, payload, 1448, payload.size() - 1448, false);
  last[7] = 9;
  EXPECT_EQ(add(r, last).result, R::kPending);
  Bytes first = fragment(IPV6, payload, 0, 1448, true);
  first[7] = 33;
  const Outcome o = add(r, first);
  ASSERT_EQ(o.result, R::kComplete);
  expectWhole(IPV6, o.whole, payload);
  EXPECT_EQ(o.whole[7], 33);
}

TEST(FragmentReassembler, DatagramsAreToldApartByAddressIdAndFamily) {
  for (const Family& family : FAMILIES) {
    const Bytes a = udpPayload(2000, 1), b = udpPayload(2000, 2);
    FragmentReassembler r;
    EXPECT_EQ(add(r, fragment(family, a, 0, 1440, true, 1)).result, R::kPending);
    EXPECT_EQ(add(r, fragment(family, b, 0, 1440, true, 2)).result, R::kPending);
    EXPECT_EQ(add(r, fragment(family, b, 0, 1440, true, 1, 1)).result, R::kPending);
    EXPECT_EQ(r.pendingDatagrams(), 3u);
    Outcome o = add(r, fragment(family, b, 1440, 568, false, 2));
    ASSERT_EQ(o.result, R::kComplete) << family.name;
    expectWhole(family, o.whole, b);
    o = add(r, fragment(family, a, 1440, 568, false, 1));
    ASSERT_EQ(o.result, R::kComplete) << family.name;
    expectWhole(family, o.whole, a);
    EXPECT_EQ(r.pendingDatagrams(), 1u);
  }
  // The same addresses' bytes and id in both families are two datagrams.
  FragmentReassembler r;
  const Bytes a = udpPayload(2000, 1);
  EXPECT_EQ(add(r, fragment(IPV4, a, 0, 1440, true, 5)).result, R::kPending);
  EXPECT_EQ(add(r, fragment(IPV6, a, 0, 1440, true, 5)).result, R::kPending);
  EXPECT_EQ(r.pendingDatagrams(), 2u);
  // The IPv6 identification has 32 bits: ids that agree in their low 16 bits differ.
  EXPECT_EQ(add(r, fragment(IPV6, a, 0, 1440, true, 0x10005)).result, R::kPending);
  EXPECT_EQ(r.pendingDatagrams(), 3u);
  EXPECT_EQ(r.drops(ReassemblyDrop::kOverlap), 0u);
}

TEST(FragmentReassembler, DisagreeingFragmentsDropTheDatagram) {
  const Bytes payload = udpPayload(4000);
  struct Case {
    const char* name;
    std::vector<std::vector<size_t>> before;  // kept: {offset, length, more}
    std::vector<size_t> offending;
    ReassemblyDrop reason;
  };
  const Case cases[] = {
      {"a duplicate", {{0, 1480, 1}}, {0, 1480, 1}, ReassemblyDrop::kOverlap},
      {"a fragment over the end of another",
       {{0, 1480, 1}},
       {1472, 1480, 1},
       ReassemblyDrop::kOverlap},
      {"a fragment inside another", {{0, 2960, 1}}, {1480, 8, 1}, ReassemblyDrop::kOverlap},
      {"a last fragment over held data",
       {{1480, 1480, 1}},
       {8, 1480, 0},
       ReassemblyDrop::kInconsistent},
      {"a second last fragment", {{2960, 1048, 0}}, {1480, 1480, 0}, ReassemblyDrop::kInconsistent},
      {"a last fragment short of held data",
       {{2960, 1040, 1}},
       {1480, 800, 0},
       ReassemblyDrop::kInconsistent},
      {"data past the end", {{1480, 1000, 0}}, {2960, 8, 1}, ReassemblyDrop::kInconsistent},
      {"data not in 8s though more follow",
       {{0, 1480, 1}},
       {1480, 1001, 1},
       ReassemblyDrop::kInconsistent},
      {"an empty fragment with more to follow",
       {{0, 1480, 1}},
       {1480, 0, 1},
       ReassemblyDrop::kInconsistent},
  };
  for (const Family& family : FAMILIES) {
    for (const Case& c : cases) {
      FragmentReassembler r;
      for (const auto& k : c.before)
        ASSERT_EQ(add(r, fragment(family, payload, k[0], k[1], k[2] != 0)).result, R::kPending)
            << family.name << ": " << c.name;
      const auto& k = c.offending;
      EXPECT_EQ(add(r, fragment(family, payload, k[0], k[1], k[2] != 0)).result, R::kDropped)
          << family.name << ": " << c.name;
      EXPECT_EQ(r.drops(c.reason), 1u) << family.name << ": " << c.name;
      EXPECT_EQ(r.pendingDatagrams(), 0u)
          << family.name << ": " << c.name << ": the whole datagram is gone";
      EXPECT_EQ(r.pendingBytes(), 0u) << family.name << ": " << c.name;
    }
  }
  // An empty IPv6 datagram: no UDP header fits in it.
  FragmentReassembler r;
  EXPECT_EQ(add(r, fragment(IPV6, payload, 0, 0, false)).result, R::kDropped);
  EXPECT_EQ(r.drops(ReassemblyDrop::kInconsistent), 1u);
  EXPECT_EQ(r.pendingDatagrams(), 0u);
}

TEST(FragmentReassembler, NothingPastTheLargestPacket) {
  Bytes big(65536 + 8, 0x5A);
  for (const Family& family : FAMILIES) {
    FragmentReassembler r;
    // 8 bytes at the largest offset reach 65,528 + 8 bytes of data: no whole packet holds that.
    EXPECT_EQ(add(r, fragment(family, big, 65528, 8, false)).result, R::kDropped);
    EXPECT_EQ(r.drops(ReassemblyDrop::kTooLarge), 1u) << family.name;
    // Exactly the largest: REASSEMBLED_MAX bytes with the family's header.
    Bytes payload(family.maxData);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 13);
    Outcome o{R::kPending, {}};
    for (const Bytes& p : cut(family, payload, 8192, 7)) o = add(r, p);
    ASSERT_EQ(o.result, R::kComplete) << family.name;
    expectWhole(family, o.whole, payload);
    EXPECT_EQ(o.whole.size(), REASSEMBLED_MAX);
    // One byte more no longer fits.
    const Bytes longer(family.maxData + 8, 0x11);
    EXPECT_EQ(add(r, fragment(family, longer, 8192, 8192, true, 9)).result, R::kPending);
    const size_t lastOffset = family.maxData & ~size_t{7};  // the last ends 1 byte too far
    EXPECT_EQ(
        add(r, fragment(family, longer, lastOffset, family.maxData + 1 - lastOffset, false, 9))
            .result,
        R::kDropped)
        << family.name;
    EXPECT_EQ(r.drops(ReassemblyDrop::kTooLarge), 2u) << family.name;
  }
  // IPv4: with a 24-byte header in front, the largest data no longer fits.
  FragmentReassembler r;
  Bytes payload(IPV4.maxData);
  const Bytes options = {0x94, 0x04, 0, 0};
  EXPECT_EQ(add(r, fragment(IPV4, payload, 8192, 8192, true, 9)).result, R::kPending);
  EXPECT_EQ(add(r, fragment(IPV4, payload, 65512, 3, false, 9)).result, R::kPending);
  EXPECT_EQ(add(r, fragment(IPV4, payload, 0, 8192, true, 9, 0, options)).result, R::kDropped);
  EXPECT_EQ(r.drops(ReassemblyDrop::kTooLarge), 1u);
}

TEST(FragmentReassembler, StaleDatagramsTimeOut) {
  for (const Family& family : FAMILIES) {
    const Bytes payload = udpPayload(2000);
    FragmentReassembler r(ReassemblyLimits{8, 3 * 65535, 5000});
    EXPECT_EQ(add(r, fragment(family, payload, 0, 1440, true), 1000).result, R::kPending);
    r.expire(5999);
    EXPECT_EQ(r.pendingDatagrams(), 1u);
    // The rest arrives too late: the first part has gone, and the rest cannot make it whole.
    EXPECT_EQ(add(r, fragment(family, payload, 1440, 568, false), 6000).result, R::kDropped);
    EXPECT_EQ(r.drops(ReassemblyDrop::kTimeout), 1u) << family.name;
    EXPECT_EQ(r.drops(ReassemblyDrop::kLate), 1u) << family.name;
    EXPECT_EQ(r.pendingDatagrams(), 0u);
    EXPECT_EQ(r.pendingBytes(), 0u);
    // Another datagram of the same key, once the dropped one's time is over, is one anew.
    EXPECT_EQ(add(r, fragment(family, payload, 0, 1440, true), 11000).result, R::kPending);
    r.expire(16000);
    EXPECT_EQ(r.pendingDatagrams(), 0u);
    EXPECT_EQ(r.drops(ReassemblyDrop::kTimeout), 2u) << family.name;
  }
}

// A dropped datagram can never be made whole. Whatever dropped it, its late fragments are
// dropped at once and counted as late: they take no slot and no bytes, and evict nothing. Its
// key is remembered for the timeout after the drop; then it names a new datagram.
TEST(FragmentReassembler, LateFragmentsOfADroppedDatagramAreDroppedAtOnce) {
  const Bytes big(65536 + 8, 0x5A);
  struct Piece {
    size_t offset, length;
    bool more;
    uint32_t id;
  };
  struct Case {
    const char* name;
    unsigned int slots;
    std::vector<Piece> pieces;  // at 1000; the last drops the datagram of id 1
    uint64_t lateAt;            // when its late fragment comes
    uint64_t forgottenAt;       // the drop plus the timeout
    ReassemblyDrop reason;
  };
  const Case cases[] = {
      {"a duplicate", 8, {{0, 1480, 1, 1}, {0, 1480, 1, 1}}, 1000, 6000, ReassemblyDrop::kOverlap},
      {"a second last fragment",
       8,
       {{2960, 1048, 0, 1}, {1480, 1480, 0, 1}},
       1000,
       6000,
       ReassemblyDrop::kInconsistent},
      {"past the largest packet", 8, {{65528, 8, 0, 1}}, 1000, 6000, ReassemblyDrop::kTooLarge},
      {"a newer datagram in the only slot",
       1,
       {{0, 1480, 1, 1}, {0, 1480, 1, 2}},
       1000,
       6000,
       ReassemblyDrop::kEvicted},
      {"not complete in time", 8, {{0, 1480, 1, 1}}, 6000, 11000, ReassemblyDrop::kTimeout},
  };
  for (const Family& family : FAMILIES) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(family.name) + ": " + c.name);
      FragmentReassembler r(ReassemblyLimits{c.slots, 3 * 65535, 5000});
      for (const Piece& p : c.pieces)
        add(r, fragment(family, big, p.offset, p.length, p.more, p.id), 1000);
      ASSERT_EQ(r.drops(c.reason), c.reason == ReassemblyDrop::kTimeout ? 0u : 1u);
      const unsigned int pending = r.pendingDatagrams(), bytes = r.pendingBytes();
      const Bytes late = fragment(family, big, 4440, 1480, true, 1);
      EXPECT_EQ(add(r, late, c.lateAt).result, R::kDropped);
      EXPECT_EQ(r.drops(c.reason), 1u);
      EXPECT_EQ(r.drops(ReassemblyDrop::kLate), 1u);
      EXPECT_EQ(r.droppedDatagrams(c.lateAt), 1u);
      EXPECT_EQ(r.pendingDatagrams(), c.lateAt == 1000 ? pending : 0u);
      EXPECT_EQ(r.pendingBytes(), c.lateAt == 1000 ? bytes : 0u);
      EXPECT_EQ(add(r, late, c.forgottenAt - 1).result, R::kDropped) << "still its fragment";
      EXPECT_EQ(r.drops(ReassemblyDrop::kLate), 2u);
      EXPECT_EQ(r.droppedDatagrams(c.forgottenAt), 0u);
      EXPECT_EQ(add(r, late, c.forgottenAt).result, R::kPending) << "a new datagram";
    }
  }
}

// The record holds the last maxDropped drops: a fragment of a datagram dropped before them
// starts a new datagram, which times out as any other.
TEST(FragmentReassembler, TheRecordOfDroppedDatagramsIsBounded) {
  const Bytes payload = udpPayload(4000);
  for (const Family& family : FAMILIES) {
    SCOPED_TRACE(family.name);
    FragmentReassembler r(ReassemblyLimits{8, 3 * 65535, 5000, 4});
    for (uint32_t id = 1; id <= 6; ++id) {
      ASSERT_EQ(add(r, fragment(family, payload, 0, 1480, true, id)).result, R::kPending);
      ASSERT_EQ(add(r, fragment(family, payload, 0, 1480, true, id)).result, R::kDropped);
    }
    EXPECT_EQ(r.droppedDatagrams(1000), 4u);
    for (uint32_t id = 3; id <= 6; ++id)
      EXPECT_EQ(add(r, fragment(family, payload, 1480, 1480, true, id)).result, R::kDropped) << id;
    for (uint32_t id = 1; id <= 2; ++id)
      EXPECT_EQ(add(r, fragment(family, payload, 1480, 1480, true, id)).result, R::kPending) << id;
    EXPECT_EQ(r.drops(ReassemblyDrop::kLate), 4u);
    EXPECT_EQ(r.pendingDatagrams(), 2u);
  }
  // Without a record, every late fragment starts a new datagram.
  FragmentReassembler none(ReassemblyLimits{8, 3 * 65535, 5000, 0});
  EXPECT_EQ(add(none, fragment(IPV4, payload, 0, 1480, true)).result, R::kPending);
  EXPECT_EQ(add(none, fragment(IPV4, payload, 0, 1480, true)).result, R::kDropped);
  EXPECT_EQ(add(none, fragment(IPV4, payload, 1480, 1480, true)).result, R::kPending);
  EXPECT_EQ(none.droppedDatagrams(1000), 0u);
}

TEST(FragmentReassembler, DatagramsAndBytesAreCapped) {
  for (const Family& family : FAMILIES) {
    SCOPED_TRACE(family.name);
    FragmentReassembler r(ReassemblyLimits{4, 10000, 5000});
    const Bytes payload = udpPayload(20000);
    // Four datagrams fill the slots; a fifth evicts the oldest.
    for (uint16_t id = 1; id <= 4; ++id)
      EXPECT_EQ(add(r, fragment(family, payload, 0, 1480, true, id), 1000 + id).result,
                R::kPending);
    EXPECT_EQ(add(r, fragment(family, payload, 0, 1480, true, 5), 1010).result, R::kPending);
    EXPECT_EQ(r.pendingDatagrams(), 4u);
    EXPECT_EQ(r.drops(ReassemblyDrop::kEvicted), 1u);
    EXPECT_EQ(r.pendingBytes(), 4u * 1480);
    // Id 1 went: its next fragment is dropped at once. A new datagram evicts id 2.
    EXPECT_EQ(add(r, fragment(family, payload, 1480, 1480, true, 1), 1011).result, R::kDropped);
    EXPECT_EQ(r.drops(ReassemblyDrop::kLate), 1u);
    EXPECT_EQ(add(r, fragment(family, payload, 0, 1480, true, 6), 1011).result, R::kPending);
    EXPECT_EQ(r.drops(ReassemblyDrop::kEvicted), 2u);
    // Bytes: 10,000 at most. Id 5 grows until older datagrams make room for it.
    for (size_t at = 1480; at < 6 * 1480; at += 1480)
      EXPECT_EQ(add(r, fragment(family, payload, at, 1480, true, 5), 1020).result, R::kPending);
    EXPECT_LE(r.pendingBytes(), 10000u);
    EXPECT_EQ(r.pendingDatagrams(), 1u) << "every other datagram made room";
    // A datagram larger than the cap on its own is dropped.
    EXPECT_EQ(r.pendingBytes(), 6u * 1480);
    EXPECT_EQ(add(r, fragment(family, payload, 6 * 1480, 1480, true, 5), 1021).result, R::kDropped);
    EXPECT_EQ(r.pendingBytes(), 0u);
    EXPECT_EQ(r.pendingDatagrams(), 0u);
    EXPECT_EQ(r.drops(ReassemblyDrop::kEvicted), 6u);
  }
}

// The slots and the byte cap are shared by both families: IPv6 datagrams make room for IPv4
// ones and the other way round.
TEST(FragmentReassembler, BothFamiliesShareTheBounds) {
  FragmentReassembler r(ReassemblyLimits{2, 10000, 5000});
  const Bytes payload = udpPayload(20000);
  EXPECT_EQ(add(r, fragment(IPV4, payload, 0, 1480, true, 1), 1001).result, R::kPending);
  EXPECT_EQ(add(r, fragment(IPV6, payload, 0, 1480, true, 1), 1002).result, R::kPending);
  EXPECT_EQ(add(r, fragment(IPV6, payload, 0, 1480, true, 2), 1003).result, R::kPending);
  EXPECT_EQ(r.pendingDatagrams(), 2u);
  EXPECT_EQ(r.drops(ReassemblyDrop::kEvicted), 1u) << "the IPv4 datagram, the oldest, made room";
  EXPECT_EQ(add(r, fragment(IPV4, payload, 1480, 1480, true, 3), 1004).result, R::kPending);
  EXPECT_EQ(r.drops(ReassemblyDrop::kEvicted), 2u) << "IPv6 id 1, now the oldest, made room";
  EXPECT_LE(r.pendingBytes(), 10000u);
}

// A flood of fragments that never complete, of both families, leaves the reassembler within
// its bounds, and a datagram of each family sent after it still arrives whole.
TEST(FragmentReassembler, AFloodStaysBounded) {
  FragmentReassembler r;
  const Bytes junk = udpPayload(1480);
  for (uint32_t i = 0; i < 20000; ++i) {
    const Family& family = FAMILIES[i % 2];
    add(r, fragment(family, junk, 0, 1480, true, i & 0xFFFF, i >> 16), 1000 + i / 100);
    ASSERT_LE(r.pendingDatagrams(), 8u);
    ASSERT_LE(r.pendingBytes(), 3u * 65535);
    ASSERT_LE(r.droppedDatagrams(1000 + i / 100), 16u);
  }
  for (const Family& family : FAMILIES) {
    const Bytes payload = udpPayload(20000, 9);
    Outcome o{R::kPending, {}};
    for (const Bytes& p : cut(family, payload, family.atMtu1500, 0xFFFFF)) o = add(r, p, 2000);
    ASSERT_EQ(o.result, R::kComplete) << family.name;
    expectWhole(family, o.whole, payload);
  }
}

// What the TUN loop hands the reassembler: UDP fragments with a sound header, nothing else.
TEST(FragmentChecks, OnlyUdpFragmentsWithSoundHeaders) {
  const Bytes payload = udpPayload(3000);
  struct Case {
    const char* name;
    Bytes packet;
    bool ipv4, ipv6;
  };
  std::vector<Case> cases;
  const Bytes v4 = fragment(IPV4, payload, 0, 1480, true);
  cases.push_back({"an IPv4 first fragment", v4, true, false});
  cases.push_back(
      {"an IPv4 last fragment", fragment(IPV4, payload, 1480, 1528, false), true, false});
  cases.push_back({"an IPv4 packet without fragment bits",
                   fragment(IPV4, payload, 0, payload.size(), false), false, false});
  Bytes badSum = v4;
  badSum[10] ^= 1;
  cases.push_back({"an IPv4 fragment with a wrong header checksum", badSum, false, false});
  Bytes tcp = v4;
  tcp[9] = 6;
  kpxtest::fixIpHeaderChecksum(tcp);
  cases.push_back({"an IPv4 TCP fragment", tcp, false, false});
  Bytes longer = v4;
  put16(longer, 2, static_cast<uint16_t>(v4.size() + 1));
  kpxtest::fixIpHeaderChecksum(longer);
  cases.push_back({"an IPv4 total length past the bytes", longer, false, false});
  Bytes shortIhl = v4;
  shortIhl[0] = 0x44;
  kpxtest::fixIpHeaderChecksum(shortIhl);
  cases.push_back({"an IPv4 header length below 20", shortIhl, false, false});
  cases.push_back(
      {"an IPv4 fragment cut to 19 bytes", Bytes(v4.begin(), v4.begin() + 19), false, false});

  const Bytes v6 = fragment(IPV6, payload, 0, 1440, true);
  cases.push_back({"an IPv6 first fragment", v6, false, true});
  cases.push_back({"an IPv6 atomic fragment", fragment(IPV6, payload, 0, 100, false), false, true});
  Bytes notUdp = v6;
  notUdp[40] = 6;
  cases.push_back({"an IPv6 TCP fragment", notUdp, false, false});
  Bytes chain = v6;
  chain[6] = 0;  // hop-by-hop in front: not walked
  cases.push_back({"an IPv6 fragment header behind another header", chain, false, false});
  Bytes past = v6;
  put16(past, 4, static_cast<uint16_t>(v6.size() - 40 + 1));
  cases.push_back({"an IPv6 payload length past the bytes", past, false, false});
  Bytes noRoom = v6;
  put16(noRoom, 4, 7);
  cases.push_back({"an IPv6 payload shorter than the fragment header", noRoom, false, false});
  cases.push_back(
      {"an IPv6 fragment header cut", Bytes(v6.begin(), v6.begin() + 47), false, false});
  Bytes v4InV6 = v6;
  v4InV6[0] = 0x45;
  cases.push_back({"version 4 in an IPv6 fragment", v4InV6, false, false});

  for (const Case& c : cases) {
    const auto n = static_cast<unsigned int>(c.packet.size());
    EXPECT_EQ(isIpv4UdpFragment(c.packet.data(), n), c.ipv4) << c.name;
    EXPECT_EQ(isIpv6UdpFragment(c.packet.data(), n), c.ipv6) << c.name;
  }
}

}  // namespace
