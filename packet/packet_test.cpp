#include "packet/packet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/net_constants.h"
#include "log/log.h"
#include "log/log_capture.h"
#include "log/rate_limit.h"
#include "packet/checksum.h"
#include "tests/support/packet_reference.h"
#include "tests/support/packets.h"

namespace {

using kpxtest::Bytes;
using kpxtest::get16;
using kpxtest::put16;

const char* const TAG = "[NDK] Packet";

Bytes fromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Packets that the kernel sent into a TUN device, with the checksums it computed
// (fuzz/capture_corpus.py): from 172.21.39.91 to 198.51.100.7 or 9.9.9.9.
const Bytes& tcpSyn() {  // port 40000 to 443, options MSS, SACK, timestamps, window scale
  static const Bytes b = fromHex(
      "4500003c2d86400040060f8bac15275bc63364079c4001bb7163e14e00000000a002faf0da6a0000020405b4"
      "0402080a461c3e2c000000000103030a");
  return b;
}
const Bytes& tcpDataWithOptions() {  // 37 bytes of data behind a 32-byte TCP header
  static const Bytes b = fromHex(
      "450000592d88400040060f6cac15275bc63364079c4001bb7163e14f000003e98018003fb71800000101080a"
      "461c3e2d00000007474554202f20485454502f312e310d0a486f73743a206578616d706c652e636f6d0d0a0d"
      "0a");
  return b;
}
const Bytes& udpDatagram() {  // port 40001 to 5000, "hello through the tunnel"
  static const Bytes b = fromHex(
      "450000340fa1400040112d6dac15275bc63364079c4113880020280e68656c6c6f207468726f756768207468"
      "652074756e6e656c");
  return b;
}
const Bytes& dnsQuery() {  // port 40001 to 9.9.9.9:53, example.com A
  static const Bytes b = fromHex(
      "45000039ee1740004011671aac15275b090909099c41003500259c09123401000001000000000000076578616d"
      "706c6503636f6d0000010001");
  return b;
}
const Bytes& udpIhl15() {  // 40 bytes of record-route option, port 40001 to 5001
  static const Bytes b = fromHex(
      "4f00004b0fa240004011a35aac15275bc6336407072708ac15275b0000000000000000000000000000000000"
      "0000000000000000000000000000000089251389000f9f2d6f7074696f6e73");
  return b;
}
const Bytes& icmpEcho() {
  static const Bytes b = fromHex(
      "450000549d66400040019f97ac15275bc633640708007ec1822a0001000102030405060708090a0b0c0d0e0f"
      "101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f3031323334353637");
  return b;
}

// A buffer whose packet starts at an odd address, with room behind it.
class OddBuffer {
 public:
  explicit OddBuffer(const Bytes& packet, size_t room = 0, unsigned int offset = 3)
      : m_storage(offset + packet.size() + room, 0xA5), m_offset(offset) {
    std::copy(packet.begin(), packet.end(), m_storage.begin() + offset);
  }
  unsigned char* data() { return m_storage.data() + m_offset; }
  Bytes bytes(size_t n) const {
    return Bytes(m_storage.begin() + m_offset, m_storage.begin() + m_offset + n);
  }

 private:
  Bytes m_storage;
  unsigned int m_offset;
};

// ---- cksum ----------------------------------------------------------------------------

struct ChecksumVector {
  const char* name;
  const char* hex;
  unsigned short expected;  // the byte-swapped reading of the standard checksum
};

TEST(Cksum, PublishedVectors) {
  const ChecksumVector vectors[] = {
      {"empty range", "", 0xFFFF},
      {"abc", "616263", 0x9D3B},
      {"RFC 1071 example, sum ddf2, checksum 220d", "0001f203f4f5f6f7", 0x0D22},
      {"IPv4 header with its field cleared, checksum b861",
       "450000730000400040110000c0a80001c0a800c7", 0x61B8},
      {"IPv4 header holding its checksum", "45000073000040004011b861c0a80001c0a800c7", 0},
      {"only zeros", "00000000", 0xFFFF},
      {"only ones: a sum of -0", "ffffffff", 0},
  };
  Packet view(nullptr, 0);
  for (const ChecksumVector& v : vectors) {
    Bytes bytes = fromHex(v.hex);
    OddBuffer buffer(bytes, 0, 1);
    EXPECT_EQ(view.cksum(buffer.data(), static_cast<unsigned int>(bytes.size())), v.expected)
        << v.name;
    EXPECT_EQ(kpx::checksumReference(buffer.data(), static_cast<unsigned int>(bytes.size())),
              v.expected)
        << v.name;
  }
}

TEST(Cksum, StoredLowByteFirstItIsTheStandardChecksumOnTheWire) {
  Bytes header = fromHex("450000730000400040110000c0a80001c0a800c7");
  Packet view(header.data(), 20);
  view.fixIpChecksum();
  EXPECT_EQ(header[10], 0xB8);
  EXPECT_EQ(header[11], 0x61);
  EXPECT_EQ(view.cksum(header.data(), 20), 0);
}

struct Fill {
  const char* name;
  unsigned char (*byte)(std::mt19937&, size_t);
};

// Every vector loop that this machine runs, the fastest first (on x86-64 AVX2 where the
// processor has it, and SSE2; NEON on ARM, under qemu-arm and qemu-aarch64 too).
std::vector<kpx::ChecksumLoop> vectorLoops() {
  std::vector<kpx::ChecksumLoop> loops;
  for (kpx::ChecksumLoop loop :
       {kpx::ChecksumLoop::kAvx2, kpx::ChecksumLoop::kSse2, kpx::ChecksumLoop::kNeon})
    if (kpx::checksumLoopAvailable(loop)) loops.push_back(loop);
  return loops;
}

// Whether every vector loop gives want for the ranges.
bool vectorLoopsGive(unsigned short want, const kpx::ChecksumRange* ranges, unsigned int count) {
  for (kpx::ChecksumLoop loop : vectorLoops())
    if (kpx::checksumWithLoop(loop, ranges, count) != want) return false;
  return true;
}

// checksum() takes the fastest loop there is, and a vector loop on the machines that have one.
TEST(Cksum, TheFastestLoopIsTaken) {
  const std::vector<kpx::ChecksumLoop> loops = vectorLoops();
#if defined(__x86_64__)
  EXPECT_FALSE(loops.empty()) << "SSE2 is part of x86-64";
#elif defined(__aarch64__)
  EXPECT_EQ(loops, std::vector<kpx::ChecksumLoop>{kpx::ChecksumLoop::kNeon})
      << "NEON is part of AArch64";
#endif
  EXPECT_EQ(kpx::checksumLoop(), loops.empty() ? kpx::ChecksumLoop::kNativeWord : loops.front());
  EXPECT_TRUE(kpx::checksumLoopAvailable(kpx::ChecksumLoop::kNativeWord));
}

// Every length from 0 to 2000 at every start offset from 0 to 7, for each load width that
// some machine runs and each vector loop of this one: random bytes, and fills that drive every
// carry and fold to its edge.
TEST(Cksum, WideLoadsEqualThePlainLoopForEveryLengthAndOffset) {
  const Fill fills[] = {
      {"random", [](std::mt19937& r, size_t) { return static_cast<unsigned char>(r()); }},
      {"all ones", [](std::mt19937&, size_t) { return static_cast<unsigned char>(0xFF); }},
      {"all zeros", [](std::mt19937&, size_t) { return static_cast<unsigned char>(0); }},
      {"ones and zeros",
       [](std::mt19937&, size_t i) { return static_cast<unsigned char>(i & 1 ? 0 : 0xFF); }},
      {"mostly ones",
       [](std::mt19937& r, size_t) { return static_cast<unsigned char>(r() % 16 ? 0xFF : r()); }}};
  constexpr unsigned int MAX_LENGTH = 2000;
  std::mt19937 rng(20240601);
  Bytes storage(MAX_LENGTH + 16);
  for (const Fill& fill : fills) {
    for (size_t i = 0; i < storage.size(); ++i) storage[i] = fill.byte(rng, i);
    int mismatches = 0;
    for (unsigned int offset = 0; offset < 8; ++offset) {
      const unsigned char* p = storage.data() + offset;
      for (unsigned int length = 0; length <= MAX_LENGTH; ++length) {
        const unsigned short want = kpx::checksumReference(p, length);
        const kpx::ChecksumRange range{p, length};
        if (kpx::checksum(p, length) != want || kpx::checksumWords32(&range, 1) != want ||
            kpx::checksumWords64(&range, 1) != want || !vectorLoopsGive(want, &range, 1)) {
          if (++mismatches <= 5)
            ADD_FAILURE() << fill.name << ": offset " << offset << ", length " << length;
        }
      }
    }
    EXPECT_EQ(mismatches, 0) << fill.name;
  }
}

// Long ranges make the plain loop fold at bit 31, which the wide loops never do, and the
// vector loops empty their lanes (every 256 KiB).
TEST(Cksum, WideLoadsEqualThePlainLoopOverLongRanges) {
  std::mt19937 rng(7);
  for (size_t length : {65535u, 65536u + 12u, 262147u, 3u * 262144u + 47u}) {
    Bytes ones(length + 1, 0xFF);
    Bytes random(length + 1);
    for (unsigned char& b : random) b = static_cast<unsigned char>(rng());
    for (const Bytes* bytes : {&ones, &random}) {
      const unsigned char* p = bytes->data() + 1;
      const unsigned int n = static_cast<unsigned int>(length);
      const unsigned short want = kpx::checksumReference(p, n);
      const kpx::ChecksumRange range{p, n};
      EXPECT_EQ(kpx::checksum(p, n), want) << length;
      EXPECT_EQ(kpx::checksumWords32(&range, 1), want) << length;
      EXPECT_EQ(kpx::checksumWords64(&range, 1), want) << length;
      EXPECT_TRUE(vectorLoopsGive(want, &range, 1)) << length;
    }
  }
}

// Ranges of even length summed one after another, each from its own odd address, give the
// checksum of the bytes laid end to end.
TEST(Cksum, RangesSumAsIfTheyLayEndToEnd) {
  std::mt19937 rng(99);
  for (int round = 0; round < 3000; ++round) {
    const unsigned int count = 1 + rng() % 4;
    Bytes whole;
    std::vector<Bytes> pieces(count);
    std::vector<kpx::ChecksumRange> ranges;
    for (unsigned int k = 0; k < count; ++k) {
      unsigned int length = rng() % 300;
      if (k + 1 < count) length &= ~1u;
      pieces[k].resize(1 + length);
      for (unsigned int i = 0; i < length; ++i) {
        pieces[k][1 + i] = static_cast<unsigned char>(rng() % 3 ? rng() : 0xFF);
        whole.push_back(pieces[k][1 + i]);
      }
      ranges.push_back({pieces[k].data() + 1, length});
    }
    const unsigned short want =
        kpx::checksumReference(whole.data(), static_cast<unsigned int>(whole.size()));
    ASSERT_EQ(kpx::checksum(ranges.data(), count), want) << "round " << round;
    ASSERT_EQ(kpx::checksumWords32(ranges.data(), count), want) << "round " << round;
    ASSERT_EQ(kpx::checksumWords64(ranges.data(), count), want) << "round " << round;
    ASSERT_TRUE(vectorLoopsGive(want, ranges.data(), count)) << "round " << round;
  }
}

// The checksum updated from the changed words equals a full pass over the new bytes, over a
// table of lengths and of changed places, for a field that held its checksum as a pass
// stores it and for one holding 0xFFFF where the pass stores 0.
TEST(Cksum, AnUpdateFromTheChangedWordsIsTheFullPass) {
  constexpr unsigned int LAST = ~0u;  // the last whole word, wherever the length puts it
  struct Change {
    const char* name;
    unsigned int at;      // even offset of the first changed byte
    unsigned int length;  // even
    bool same;            // the words written again as they were
  };
  const Change changes[] = {{"first word", 0, 2, false},
                            {"an IPv4 address pair", 12, 8, false},
                            {"an IPv6 address pair", 8, 32, false},
                            {"addresses and ports", 8, 36, false},
                            {"the last word", LAST, 2, false},
                            {"words written unchanged", 8, 36, true}};
  const unsigned int lengths[] = {44, 45, 60, 61, 1500, 1501, 9000, 65535};
  constexpr unsigned int FIELD = 4;  // the checksum field, apart from every change
  std::mt19937 rng(1624);
  for (unsigned int length : lengths) {
    for (const Change& change : changes) {
      for (bool negativeZero : {false, true}) {
        SCOPED_TRACE(std::string(change.name) + ", " + std::to_string(length) + " bytes" +
                     (negativeZero ? ", field 0xFFFF" : ""));
        Bytes bytes(length);
        for (unsigned char& b : bytes) b = static_cast<unsigned char>(rng());
        put16(bytes, FIELD, 0);
        uint16_t sum = kpxtest::internetChecksum(bytes.data(), length);
        if (negativeZero) {
          // A data word that takes the checksum in makes the correct checksum 0.
          const uint32_t w = get16(bytes, FIELD + 2) + uint32_t{sum};
          put16(bytes, FIELD + 2, static_cast<uint16_t>((w & 0xFFFF) + (w >> 16)));
          ASSERT_EQ(kpxtest::internetChecksum(bytes.data(), length), 0);
          sum = 0xFFFF;
        }
        put16(bytes, FIELD, sum);
        const unsigned int at = change.at == LAST ? (length - 2) & ~1u : change.at;
        const Bytes before(bytes.begin() + at, bytes.begin() + at + change.length);
        if (!change.same)
          for (unsigned int i = at; i < at + change.length; ++i)
            bytes[i] = static_cast<unsigned char>(rng());
        kpx::updateChecksum(bytes.data() + FIELD, before.data(), bytes.data() + at, change.length);
        Bytes full = bytes;
        put16(full, FIELD, 0);
        EXPECT_EQ(get16(bytes, FIELD), kpxtest::internetChecksum(full.data(), length));
      }
    }
  }
}

// ---- field access ---------------------------------------------------------------------

TEST(PacketFields, HeaderLengths) {
  struct Case {
    unsigned char byte0;
    unsigned int ipHeader;
    unsigned char dataOffset;
    unsigned int tcpHeader;
  };
  const Case cases[] = {{0x45, 20, 0x50, 20},
                        {0x4F, 60, 0xF0, 60},
                        {0x40, 0, 0x80, 32},
                        {0x46, 24, 0x5F, 20},
                        {0xF5, 20, 0x0F, 0}};
  for (const Case& c : cases) {
    Bytes bytes(1 + 60 + 20, 0);
    unsigned char* p = bytes.data() + 1;
    p[0] = c.byte0;
    p[c.ipHeader + 12] = c.dataOffset;
    Packet view(p, 80);
    EXPECT_EQ(view.getHeaderLength(), c.ipHeader) << std::hex << int{c.byte0};
    EXPECT_EQ(view.getTCPHeaderLength(), c.tcpHeader) << std::hex << int{c.dataOffset};
  }
}

TEST(PacketFields, NetworkOrderOnTheWireHostOrderInTheView) {
  OddBuffer buffer(tcpSyn());
  unsigned char* p = buffer.data();
  Packet view(p, 60);
  EXPECT_EQ(view.getSrcIP(), 0xAC15275Bu);  // 172.21.39.91
  EXPECT_EQ(view.getDstIP(), 0xC6336407u);  // 198.51.100.7
  EXPECT_EQ(view.getSrcPort(), 40000);
  EXPECT_EQ(view.getDstPort(), 443);
  EXPECT_EQ(view.getPacketSize(), 60);
  EXPECT_EQ(view.getProtocol(), 6);
  EXPECT_EQ(view.getData(), p);

  view.setSrcIP(REDIRECT_ADDRESS);
  view.setDstIP(TUN_LOCAL_ADDRESS);
  view.setSrcPort(0x1234);
  view.setDstPort(TCP_PROXY_PORT);
  view.setPacketSize(0xABCD);
  view.setProtocol(17);
  view.setUDPLength(0x0102);
  EXPECT_EQ(buffer.bytes(26), fromHex("4500abcd2d86400040110f8bcb007125ac15275b123405390102"));
  EXPECT_EQ(view.getSrcIP(), 0xCB007125u);
  EXPECT_EQ(view.getDstIP(), 0xAC15275Bu);
  EXPECT_EQ(view.getPacketSize(), 0xABCD);
}

TEST(PacketFields, PayloadIsTheIpPayloadAndItsLengthWraps) {
  struct Case {
    unsigned char byte0;
    unsigned short totalLength;
    unsigned int offset;
    unsigned int length;
  };
  const Case cases[] = {
      {0x45, 28, 20, 8}, {0x45, 10, 20, 4294967286u}, {0x4F, 60, 60, 0}, {0x40, 5, 0, 5}};
  for (const Case& c : cases) {
    Bytes bytes(4 + 20, 0);
    unsigned char* p = bytes.data() + 1;
    p[0] = c.byte0;
    put16(p + 2, c.totalLength);
    Packet view(p, 20);
    unsigned int length = 0;
    EXPECT_EQ(view.getPayload(length), p + c.offset);
    EXPECT_EQ(length, c.length) << c.totalLength;
  }
}

// ---- packets the kernel built ---------------------------------------------------------

struct Captured {
  const char* name;
  const Bytes& (*bytes)();
  bool accepted;
  unsigned int transportChecksumAt;  // 0: no TCP or UDP checksum
};

const Captured CAPTURED[] = {
    {"TCP SYN", tcpSyn, true, 20 + 16},
    {"TCP data with options", tcpDataWithOptions, true, 20 + 16},
    {"UDP", udpDatagram, true, 20 + 6},
    {"DNS query", dnsQuery, true, 20 + 6},
    {"UDP behind 40 bytes of IP options", udpIhl15, true, 60 + 6},
    {"ICMP echo", icmpEcho, false, 0},
};

TEST(PacketChecksums, KernelPacketsVerifyAndRepairToTheKernelsBytes) {
  for (const Captured& c : CAPTURED) {
    const Bytes& original = c.bytes();
    const unsigned int n = static_cast<unsigned int>(original.size());
    for (unsigned int offset : {0u, 1u, 3u}) {
      OddBuffer buffer(original, 0, offset);
      Packet view(buffer.data(), n);
      EXPECT_EQ(view.cksum(buffer.data(), view.getHeaderLength()), 0) << c.name;
      if (c.transportChecksumAt != 0) {
        EXPECT_EQ(view.calculateTcpUdpChecksum(), 0) << c.name;
      }

      unsigned char* p = buffer.data();
      p[10] = p[11] = 0x77;
      if (c.transportChecksumAt != 0) p[c.transportChecksumAt] = p[c.transportChecksumAt + 1] = 0;
      view.fixIpChecksum();
      view.fixTcpUdpChecksum();
      EXPECT_EQ(buffer.bytes(n), original) << c.name << " at offset " << offset;
    }
  }
}

// The loop's rewrite of an application's SYN towards the proxy; the expected bytes and
// their checksums were computed apart from this code.
TEST(PacketChecksums, RedirectedSynCarriesTheChecksumsComputedElsewhere) {
  OddBuffer buffer(tcpSyn());
  Packet view(buffer.data(), 60);
  view.setSrcIP(REDIRECT_ADDRESS);
  view.setDstIP(TUN_LOCAL_ADDRESS);
  view.setDstPort(TCP_PROXY_PORT);
  view.fixIpChecksum();
  view.fixTcpUdpChecksum();
  const Bytes expected = fromHex(
      "4500003c2d8640004006fd9fcb007125ac15275b9c4005397163e14e00000000a002faf0c5010000020405b4"
      "0402080a461c3e2c000000000103030a");
  EXPECT_EQ(buffer.bytes(60), expected);
  EXPECT_TRUE(view.validate());
}

TEST(PacketChecksums, RewrittenChecksumsAgreeWithTheTextbookSum) {
  std::mt19937 rng(11);
  for (const Captured& c : CAPTURED) {
    if (c.transportChecksumAt == 0) continue;
    for (int round = 0; round < 50; ++round) {
      OddBuffer buffer(c.bytes());
      unsigned char* p = buffer.data();
      Packet view(p, static_cast<unsigned int>(c.bytes().size()));
      view.setSrcIP(rng());
      view.setDstIP(rng());
      view.setSrcPort(static_cast<unsigned short>(rng()));
      view.setDstPort(static_cast<unsigned short>(rng()));
      view.fixIpChecksum();
      view.fixTcpUdpChecksum();

      const unsigned int h = view.getHeaderLength();
      const unsigned int size = view.getPacketSize();
      Bytes header(p, p + h);
      put16(header.data() + 10, 0);
      EXPECT_EQ(get16(p + 10), kpxtest::internetChecksum(header.data(), header.size())) << c.name;
      Bytes pseudo(12 + size - h);
      std::memcpy(pseudo.data(), p + 12, 8);
      pseudo[9] = p[9];
      put16(pseudo.data() + 10, static_cast<uint16_t>(size - h));
      std::memcpy(pseudo.data() + 12, p + h, size - h);
      put16(pseudo.data() + 12 + (c.transportChecksumAt - h), 0);
      EXPECT_EQ(get16(p + c.transportChecksumAt),
                kpxtest::internetChecksum(pseudo.data(), pseudo.size()))
          << c.name;
    }
  }
}

// The repairs against their plainest form (clear the field, copy behind a pseudo-header,
// the 16-bit loop) on random bytes of every header length, with total lengths around the
// header and the transport checksum field, and some long ones.
TEST(PacketChecksums, RepairsEqualTheirPlainestFormForEveryGeometry) {
  std::mt19937 rng(5);
  Bytes fast(1 + PACKET_BUFFER_SIZE + 80);
  Bytes plain(fast.size());
  // The whole buffer is random once; each case draws its headers afresh.
  for (unsigned char& b : fast) b = static_cast<unsigned char>(rng());
  int mismatches = 0;
  for (unsigned int ihl = 0; ihl < 16; ++ihl) {
    const unsigned int h = ihl * 4;
    std::vector<unsigned int> totals;
    for (unsigned int t = 0; t <= h + 40; ++t) totals.push_back(t);
    for (unsigned int t : {h + 1400u, h + 2000u, h + 2001u, h + 9000u, 65507u, 65534u, 65535u})
      totals.push_back(t);
    for (unsigned int total : totals) {
      for (unsigned char protocol : {6, 17, 1}) {
        for (size_t i = 0; i < 160; ++i) fast[i] = static_cast<unsigned char>(rng());
        unsigned char* p = fast.data() + 1;
        p[0] = static_cast<unsigned char>(0x40 | ihl);
        put16(p + 2, static_cast<uint16_t>(total));
        p[9] = protocol;
        plain = fast;
        unsigned char* q = plain.data() + 1;
        Packet view(p, static_cast<unsigned int>(fast.size() - 1));
        const bool sameSum =
            view.calculateTcpUdpChecksum() ==
            kpxtest::referenceTcpUdpChecksum(q, static_cast<unsigned int>(plain.size() - 1));
        view.fixIpChecksum();
        view.fixTcpUdpChecksum();
        kpxtest::referenceFixIpChecksum(q);
        kpxtest::referenceFixTcpUdpChecksum(q, static_cast<unsigned int>(plain.size() - 1));
        if ((!sameSum || fast != plain) && ++mismatches <= 5) {
          ADD_FAILURE() << "IHL " << ihl << ", total length " << total << ", protocol "
                        << int{protocol};
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// A TUN device of any MTU up to 65535 hands over packets of every length: each repair and
// the validation cover the whole segment, to its last byte, at lengths on both sides of the
// old 2000-byte buffer and up to the largest IPv4 packet.
TEST(PacketChecksums, EveryLengthUpToTheLargestPacketIsSummedToItsLastByte) {
  std::mt19937 rng(65535);
  const unsigned int totals[] = {28,   40,   1500, 1999,  2000,  2001,  2013,  4000,
                                 8999, 9000, 9001, 16385, 32768, 65507, 65534, 65535};
  for (unsigned char protocol : {6, 17}) {
    for (unsigned int total : totals) {
      if (protocol == 6 && total < 40) continue;
      Bytes bytes(total);
      for (unsigned char& b : bytes) b = static_cast<unsigned char>(rng());
      unsigned char* p = bytes.data();
      p[0] = 0x45;
      put16(p + 2, static_cast<uint16_t>(total));
      p[9] = protocol;
      if (protocol == 6) p[20 + 12] = 0x50;
      if (protocol == 17) put16(p + 24, static_cast<uint16_t>(total - 20));
      Bytes plain = bytes;
      Packet view(p, total);
      view.fixIpChecksum();
      view.fixTcpUdpChecksum();
      kpxtest::referenceFixIpChecksum(plain.data());
      kpxtest::referenceFixTcpUdpChecksum(plain.data(), total);
      EXPECT_EQ(bytes, plain) << "protocol " << int{protocol} << ", total length " << total;
      kpxlog::Capture capture;
      EXPECT_TRUE(view.validate()) << "protocol " << int{protocol} << ", total length " << total;
      // One bit changed in the last byte must fail the transport checksum.
      p[total - 1] ^= 0x01;
      EXPECT_FALSE(view.validate()) << "protocol " << int{protocol} << ", total length " << total;
      p[total - 1] ^= 0x01;
    }
  }
}

TEST(PacketChecksums, OtherProtocolsAreLeftUntouched) {
  OddBuffer buffer(icmpEcho());
  Packet view(buffer.data(), static_cast<unsigned int>(icmpEcho().size()));
  view.fixTcpUdpChecksum();
  EXPECT_EQ(buffer.bytes(icmpEcho().size()), icmpEcho());
}

// ---- validate -------------------------------------------------------------------------

struct ValidateCase {
  const char* name;
  const Bytes& (*base)();
  void (*edit)(Packet&);  // null: the packet as captured
  unsigned int length;    // m_length; 0: the captured size
  bool valid;
  const char* line;  // the one ERROR line expected, or null for none
};

void noEdit(Packet&) {}

void setTotalLength(Packet& p, unsigned short n) {
  p.setPacketSize(n);
  p.fixIpChecksum();
}

// Another version nibble, the header checksum repaired: only the version is wrong.
void setVersion(Packet& p, unsigned int version) {
  p.getData()[0] = static_cast<unsigned char>((version << 4) | (p.getData()[0] & 0x0F));
  p.fixIpChecksum();
}

// Sets the total length to n and searches the 16-bit word at offset `word` (inside the
// shortened segment) for the value that makes the transport checksum come out right.
void shortenToZeroSum(Packet& p, unsigned short n, unsigned int word) {
  setTotalLength(p, n);
  for (unsigned int v = 0; v <= 0xFFFF; ++v) {
    put16(p.getData() + word, static_cast<uint16_t>(v));
    if (p.calculateTcpUdpChecksum() == 0) return;
  }
  ADD_FAILURE() << "no word value gives a zero sum";
}

// Writes the UDP length field and a checksum over the pseudo-header with summed as its
// length and the first summed bytes of the datagram, from the plain reference.
void setUdpLengthAndSum(Packet& p, unsigned short udpLength, unsigned int summed) {
  unsigned char* d = p.getData();
  put16(d + 24, udpLength);
  put16(d + 26, 0);
  const unsigned short sum = kpxtest::referenceUdpChecksum(d, summed);
  d[26] = static_cast<unsigned char>(sum);
  d[27] = static_cast<unsigned char>(sum >> 8);
}

const ValidateCase VALIDATE_CASES[] = {
    {"TCP SYN", tcpSyn, noEdit, 0, true, nullptr},
    {"TCP data with options", tcpDataWithOptions, noEdit, 0, true, nullptr},
    {"UDP", udpDatagram, noEdit, 0, true, nullptr},
    {"DNS query", dnsQuery, noEdit, 0, true, nullptr},
    {"IHL 15", udpIhl15, noEdit, 0, true, nullptr},
    {"bytes beyond the total length", tcpSyn, noEdit, 100, true, nullptr},
    {"19 bytes", tcpSyn, noEdit, 19, false, nullptr},
    {"fewer bytes than the total length", tcpSyn, noEdit, 59, false, nullptr},
    {"header longer than the bytes", udpIhl15, [](Packet& p) { setTotalLength(p, 40); }, 40, false,
     nullptr},
    {"IHL 0", tcpSyn, [](Packet& p) { p.getData()[0] = 0x40; }, 0, false,
     "Wrong IP checksum 0000ffff!"},
    // TTL one lower: the header sum drops from -0 to -1 in the low byte lane.
    {"IP checksum off by one", tcpSyn, [](Packet& p) { p.getData()[8] -= 1; }, 0, false,
     "Wrong IP checksum 00000001!"},
    {"IP checksum off in the high lane", tcpSyn, [](Packet& p) { p.getData()[9] -= 1; }, 0, false,
     "Wrong IP checksum 00000100!"},
    {"TCP of H + 19 bytes", tcpSyn, [](Packet& p) { setTotalLength(p, 39); }, 39, false,
     "Wrong TCP size or checksum!"},
    {"TCP of H + 20 bytes with a correct checksum", tcpSyn,
     [](Packet& p) {
       p.getData()[32] = 0x50;
       setTotalLength(p, 40);
       p.fixTcpUdpChecksum();
     },
     40, true, nullptr},
    {"TCP data offset past the bytes", tcpSyn,
     [](Packet& p) {
       p.getData()[32] = 0xF0;
       p.fixTcpUdpChecksum();
     },
     0, false, "Wrong TCP size or checksum!"},
    {"TCP data offset reaching the last byte", tcpDataWithOptions,
     [](Packet& p) {
       p.getData()[32] = 0xF0;
       setTotalLength(p, 80);
       p.fixTcpUdpChecksum();
     },
     80, true, nullptr},
    {"TCP data offset one byte past the last", tcpDataWithOptions,
     [](Packet& p) {
       p.getData()[32] = 0xF0;
       setTotalLength(p, 79);
       p.fixTcpUdpChecksum();
     },
     79, false, "Wrong TCP size or checksum!"},
    {"TCP data changed", tcpDataWithOptions, [](Packet& p) { p.getData()[60] ^= 0x20; }, 0, false,
     "Wrong TCP size or checksum!"},
    {"UDP of H + 7 bytes", udpDatagram, [](Packet& p) { setTotalLength(p, 27); }, 27, false,
     "Wrong UDP size or checksum!"},
    {"UDP data changed", dnsQuery, [](Packet& p) { p.getData()[40] ^= 1; }, 0, false,
     "Wrong UDP size or checksum!"},
    // IPv4 lets a sender leave the UDP checksum out: a field of 0 is not checked.
    {"UDP checksum field 0", udpDatagram, [](Packet& p) { put16(p.getData() + 26, 0); }, 0, true,
     nullptr},
    {"UDP checksum field 0, data changed", udpDatagram,
     [](Packet& p) {
       put16(p.getData() + 26, 0);
       p.getData()[30] ^= 1;
     },
     0, true, nullptr},
    // The datagram is what the UDP length says; the rest of the IP payload is padding.
    {"UDP length 14 in a payload of 32, summed over 14", udpDatagram,
     [](Packet& p) { setUdpLengthAndSum(p, 14, 14); }, 0, true, nullptr},
    {"UDP length 14 in a payload of 32, summed over 32", udpDatagram,
     [](Packet& p) { setUdpLengthAndSum(p, 14, 32); }, 0, false, "Wrong UDP size or checksum!"},
    {"UDP length 8, no data", udpDatagram, [](Packet& p) { setUdpLengthAndSum(p, 8, 8); }, 0, true,
     nullptr},
    {"UDP length 7", udpDatagram, [](Packet& p) { setUdpLengthAndSum(p, 7, 8); }, 0, false,
     "Wrong UDP size or checksum!"},
    {"UDP length 33 in a payload of 32", udpDatagram,
     [](Packet& p) { setUdpLengthAndSum(p, 33, 32); }, 0, false, "Wrong UDP size or checksum!"},
    {"UDP length 54 in a payload of 32, checksum field 0", udpDatagram,
     [](Packet& p) {
       put16(p.getData() + 24, 54);
       put16(p.getData() + 26, 0);
     },
     0, false, "Wrong UDP size or checksum!"},
    // The checksum's value moved into the data: the field may then hold 0 and verify.
    {"UDP whose correct checksum is 0, with field 0", udpDatagram,
     [](Packet& p) {
       unsigned char* d = p.getData();
       uint32_t word = get16(d + 28) + get16(d + 26);
       put16(d + 28, static_cast<uint16_t>((word & 0xFFFF) + (word >> 16)));
       put16(d + 26, 0);
     },
     0, true, nullptr},
    {"ICMP", icmpEcho, noEdit, 0, false, nullptr},
    {"protocol 0", udpDatagram,
     [](Packet& p) {
       p.setProtocol(0);
       p.fixIpChecksum();
     },
     0, false, nullptr},
    // A total length below the header length would wrap the segment length and skip the
    // transport checksum: rejected quietly, like the other length tests.
    {"UDP total length below H", udpDatagram, [](Packet& p) { setTotalLength(p, 16); }, 0, false,
     nullptr},
    {"TCP total length below H", tcpSyn, [](Packet& p) { setTotalLength(p, 19); }, 0, false,
     nullptr},
    {"IHL 15 with total length 40", udpIhl15, [](Packet& p) { setTotalLength(p, 40); }, 0, false,
     nullptr},
    // The bytes read hold a whole header, but the total length ends inside it; the short
    // segment is made to sum to zero, so only the size test can refuse it.
    {"TCP total length inside the TCP header", tcpSyn,
     [](Packet& p) { shortenToZeroSum(p, 36, 24); }, 0, false, "Wrong TCP size or checksum!"},
    {"TCP total length inside the TCP options", tcpDataWithOptions,
     [](Packet& p) { shortenToZeroSum(p, 48, 24); }, 0, false, "Wrong TCP size or checksum!"},
    {"UDP total length inside the UDP header", udpDatagram,
     [](Packet& p) { shortenToZeroSum(p, 27, 22); }, 0, false, "Wrong UDP size or checksum!"},
    // Every other version is refused before anything else is read, though the header sum,
    // the lengths and the transport checksum all verify as IPv4.
    {"version 6", tcpSyn, [](Packet& p) { setVersion(p, 6); }, 0, false,
     "Not an IPv4 packet: version 6!"},
    {"version 6 UDP", udpDatagram, [](Packet& p) { setVersion(p, 6); }, 0, false,
     "Not an IPv4 packet: version 6!"},
    {"version 0", tcpSyn, [](Packet& p) { setVersion(p, 0); }, 0, false,
     "Not an IPv4 packet: version 0!"},
    {"version 5", tcpSyn, [](Packet& p) { setVersion(p, 5); }, 0, false,
     "Not an IPv4 packet: version 5!"},
    {"version 7", tcpDataWithOptions, [](Packet& p) { setVersion(p, 7); }, 0, false,
     "Not an IPv4 packet: version 7!"},
    {"version 15", dnsQuery, [](Packet& p) { setVersion(p, 15); }, 0, false,
     "Not an IPv4 packet: version 15!"},
};

TEST(PacketValidate, OutcomesAndTheirLogLines) {
  for (const ValidateCase& c : VALIDATE_CASES) {
    const Bytes& base = c.base();
    const unsigned int length = c.length ? c.length : static_cast<unsigned int>(base.size());
    OddBuffer buffer(base, length > base.size() ? length - base.size() : 0);
    Packet editor(buffer.data(), static_cast<unsigned int>(base.size()));
    c.edit(editor);

    LogRateLimiter::resetAll();  // each case's line, however many came before
    kpxlog::Capture capture;
    EXPECT_EQ(Packet(buffer.data(), length).validate(), c.valid) << c.name;
    std::vector<kpxlog::Line> expected;
    if (c.line) expected.push_back({ANDROID_LOG_ERROR, TAG, c.line});
    EXPECT_EQ(capture.lines(), expected) << c.name;
  }
}

// Other native code may hand validate() a view of any length: a segment longer than the
// loop's buffer is summed like any other, so a wrong checksum in it is refused, and a
// repair stores the checksum that the textbook sum gives, never 0.
TEST(PacketValidate, SegmentsOfEveryLengthHaveTheirChecksumChecked) {
  for (unsigned int total : {1999u, 2000u, 2020u, 2021u, 4000u, 9000u, 65535u}) {
    Bytes packet = tcpSyn();
    packet.resize(total);
    for (size_t i = tcpSyn().size(); i < total; ++i) packet[i] = static_cast<unsigned char>(i * 7);
    OddBuffer buffer(packet);
    Packet view(buffer.data(), total);
    view.setPacketSize(static_cast<unsigned short>(total));
    view.fixIpChecksum();
    view.fixTcpUdpChecksum();
    unsigned char* p = buffer.data();
    Bytes pseudo(12 + total - 20);
    std::memcpy(pseudo.data(), p + 12, 8);
    pseudo[9] = 6;
    put16(pseudo.data() + 10, static_cast<uint16_t>(total - 20));
    std::memcpy(pseudo.data() + 12, p + 20, total - 20);
    put16(pseudo.data() + 12 + 16, 0);
    EXPECT_EQ(get16(p + 36), kpxtest::internetChecksum(pseudo.data(), pseudo.size())) << total;
    EXPECT_TRUE(view.validate()) << total;

    p[total - 1] ^= 0x01;        // one bit of the last data byte
    LogRateLimiter::resetAll();  // the refusal's line, however many cases came before
    kpxlog::Capture capture;
    EXPECT_FALSE(view.validate()) << total;
    EXPECT_EQ(capture.lines(),
              (std::vector<kpxlog::Line>{{ANDROID_LOG_ERROR, TAG, "Wrong TCP size or checksum!"}}))
        << total;
    // A view shorter than the total length neither validates nor sums past its end.
    EXPECT_FALSE(Packet(p, total - 1).validate()) << total;
    EXPECT_EQ(Packet(p, total - 1).calculateTcpUdpChecksum(), 0) << total;
  }
}

// ---- builders -------------------------------------------------------------------------

constexpr uint32_t PEER = 0xC6336407;  // 198.51.100.7

TEST(PacketBuild, IPv4HeaderNeedsTwentyBytes) {
  Bytes untouched(1 + 40, 0xA5);
  Bytes buffer = untouched;
  EXPECT_FALSE(Packet::buildIPv4Header(buffer.data() + 1, 19, 17, PEER, TUN_LOCAL_ADDRESS));
  EXPECT_EQ(buffer, untouched);

  EXPECT_TRUE(Packet::buildIPv4Header(buffer.data() + 1, 20, 17, PEER, TUN_LOCAL_ADDRESS));
  Bytes expected = {0xA5};
  Bytes header = fromHex("45000014beef000080117e3ec6336407ac15275b");
  expected.insert(expected.end(), header.begin(), header.end());
  expected.resize(untouched.size(), 0xA5);
  EXPECT_EQ(buffer, expected);
}

TEST(PacketBuild, UdpHeaderNeedsTwentyEightBytes) {
  Bytes buffer(1 + 40, 0);
  unsigned char* p = buffer.data() + 1;
  ASSERT_TRUE(Packet::buildIPv4Header(p, 27, 17, PEER, TUN_LOCAL_ADDRESS));
  const Bytes untouched = buffer;
  EXPECT_FALSE(Packet::buildUDPHeader(p, 27, DNS_PORT, 40001));
  EXPECT_EQ(buffer, untouched);

  ASSERT_TRUE(Packet::buildIPv4Header(p, 28, 17, PEER, TUN_LOCAL_ADDRESS));
  EXPECT_TRUE(Packet::buildUDPHeader(p, 28, DNS_PORT, 40001));
  EXPECT_EQ(Bytes(p, p + 28), fromHex("4500001cbeef000080117e36c6336407ac15275b00359c41000865bc"));
  EXPECT_TRUE(Packet(p, 28).validate());
}

// The relay's order: data at offset 28, then the two builders. The UDP header must be the
// one the kernel wrote for the same addresses, ports and data.
TEST(PacketBuild, BuiltDatagramMatchesTheKernelsUdpHeaderAndValidates) {
  for (const Bytes* captured : {&udpDatagram(), &dnsQuery()}) {
    const Bytes& c = *captured;
    const unsigned short n = static_cast<unsigned short>(c.size());
    Packet original(const_cast<unsigned char*>(c.data()), n);
    Bytes buffer(1 + PACKET_BUFFER_SIZE, 0);
    unsigned char* p = buffer.data() + 1;
    std::memcpy(p + 28, c.data() + 28, n - 28);
    ASSERT_TRUE(Packet::buildIPv4Header(p, n, 17, original.getSrcIP(), original.getDstIP()));
    ASSERT_TRUE(Packet::buildUDPHeader(p, n, original.getSrcPort(), original.getDstPort()));
    EXPECT_EQ(Bytes(p + 20, p + n), Bytes(c.begin() + 20, c.end()));
    const Bytes ipStart = {0x45,
                           0,
                           static_cast<unsigned char>(n >> 8),
                           static_cast<unsigned char>(n),
                           0xBE,
                           0xEF,
                           0,
                           0,
                           128,
                           17};
    EXPECT_EQ(Bytes(p, p + 10), ipStart);
    EXPECT_EQ(Bytes(p + 12, p + 20), Bytes(c.begin() + 12, c.begin() + 20));
    kpxlog::Capture capture;
    EXPECT_TRUE(Packet(p, n).validate());
    EXPECT_TRUE(capture.lines().empty());
  }
}

// When the correct UDP checksum computes to 0, both 0xFFFF and 0 verify, but 0 says that
// the sender computed none: the repair and the relay's header builder write 0xFFFF (RFC
// 768), so that a receiver checks the datagram.
TEST(PacketBuild, AUdpChecksumOfZeroIsSentAs0xFFFF) {
  // The first data word set to the checksum computed with that word 0 makes the sum 0.
  Bytes bytes = udpDatagram();
  unsigned char* d = bytes.data();
  const unsigned int n = static_cast<unsigned int>(bytes.size());
  Packet view(d, n);
  put16(d + 28, 0);
  put16(d + 26, 0);
  const unsigned short sum = kpxtest::referenceUdpChecksum(d, n - 20);
  d[28] = static_cast<unsigned char>(sum);  // low byte first, as the sum was read
  d[29] = static_cast<unsigned char>(sum >> 8);
  ASSERT_EQ(kpxtest::referenceUdpChecksum(d, n - 20), 0);
  for (const bool built : {false, true}) {
    put16(d + 26, 0x1234);
    if (built) {
      ASSERT_TRUE(Packet::buildUDPHeader(d, static_cast<unsigned short>(n), view.getSrcPort(),
                                         view.getDstPort()));
    } else {
      view.fixTcpUdpChecksum();
    }
    EXPECT_EQ(get16(d + 26), 0xFFFF) << (built ? "buildUDPHeader" : "fixTcpUdpChecksum");
    EXPECT_TRUE(view.validate());
  }
}

}  // namespace
