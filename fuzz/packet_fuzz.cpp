// Arbitrary bytes as one packet, as the TUN loop reads it (at most PACKET_BUFFER_SIZE bytes;
// the length is the input's): validate() must agree with its plainest form, and a packet it
// accepts goes through what the loops do with it: the TCP rewrite in both directions with
// both checksum repairs, and for UDP the relay's payload handling and its reply built from
// fresh headers. Every packet lies at the very end of an allocation of exactly its length,
// so ASan reports any byte read or written beyond it. After each repair the checksums must
// verify, the bytes must equal those of the plainest repair, and no other byte may change.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "common/net_constants.h"
#include "packet/checksum.h"
#include "packet/packet.h"
#include "tests/support/packet_reference.h"

namespace {

constexpr uint32_t PEER = 0xC6336407;  // 198.51.100.7
constexpr unsigned short PEER_PORT = 443;
// The relay's answer buffer holds the data behind 28 bytes of fresh headers.
constexpr unsigned int MAX_REPLY_DATA = PACKET_BUFFER_SIZE - 28;

void check(bool condition) {
  if (!condition) std::abort();
}

// A heap copy of exactly n bytes.
struct Exact {
  explicit Exact(const unsigned char* bytes, unsigned int n)
      : storage(new unsigned char[n ? n : 1]), length(n) {
    if (n) std::memcpy(storage.get(), bytes, n);
  }
  unsigned char* data() { return storage.get(); }
  bool operator==(const Exact& o) const {
    return length == o.length && std::memcmp(storage.get(), o.storage.get(), length) == 0;
  }
  std::unique_ptr<unsigned char[]> storage;
  unsigned int length;
};

// Bytes that may differ between two versions of a packet, as a mask over its first bytes.
bool onlyTheseDiffer(const unsigned char* a, const unsigned char* b, unsigned int n,
                     const unsigned int* offsets, unsigned int count) {
  for (unsigned int i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    bool allowed = false;
    for (unsigned int k = 0; k < count; ++k) allowed |= i == offsets[k];
    if (!allowed) return false;
  }
  return true;
}

// The loop's rewrite of an application's packet (toProxy) or of the proxy's answer, then
// both repairs; the same steps in their plainest form on a second copy.
void rewriteTcp(const Exact& original, bool toProxy) {
  Exact fast(original.storage.get(), original.length);
  Exact plain(original.storage.get(), original.length);
  for (Exact* copy : {&fast, &plain}) {
    Packet view(copy->data(), copy->length);
    if (toProxy) {
      view.setSrcIP(REDIRECT_ADDRESS);
      view.setDstIP(TUN_LOCAL_ADDRESS);
      view.setDstPort(TCP_PROXY_PORT);
    } else {
      view.setSrcIP(PEER);
      view.setSrcPort(PEER_PORT);
      view.setDstIP(TUN_LOCAL_ADDRESS);
    }
  }
  Packet view(fast.data(), fast.length);
  view.fixIpChecksum();
  view.fixTcpUdpChecksum();
  kpxtest::referenceFixIpChecksum(plain.data());
  kpxtest::referenceFixTcpUdpChecksum(plain.data(), plain.length);
  check(fast == plain);

  const unsigned int h = view.getHeaderLength();
  if (h < 20) return;  // the TCP header overlaps the IP header: nothing more holds
  check(view.cksum(fast.data(), h) == 0);
  const unsigned int rewritten[] = {10, 11, 12, 13,    14,    15,    16,     17,
                                    18, 19, h,  h + 1, h + 2, h + 3, h + 16, h + 17};
  check(onlyTheseDiffer(fast.data(), original.storage.get(), fast.length, rewritten, 16));
  // With the checksum field inside the segment, the repaired packet is valid again.
  if (view.getPacketSize() >= h + 18) {
    check(view.calculateTcpUdpChecksum() == 0);
    check(view.validate());
  }
}

// A repair of an accepted UDP packet changes nothing but a checksum of -0 into +0.
void repairUdp(const Exact& original) {
  Exact fast(original.storage.get(), original.length);
  Exact plain(original.storage.get(), original.length);
  Packet view(fast.data(), fast.length);
  view.fixIpChecksum();
  view.fixTcpUdpChecksum();
  kpxtest::referenceFixIpChecksum(plain.data());
  kpxtest::referenceFixTcpUdpChecksum(plain.data(), plain.length);
  check(fast == plain);
  const unsigned int h = view.getHeaderLength();
  if (h < 20 || view.getPacketSize() < h + 8) return;
  const unsigned int checksums[] = {10, 11, h + 6, h + 7};
  check(onlyTheseDiffer(fast.data(), original.storage.get(), fast.length, checksums, 4));
  // The repair sums the whole IP payload, which is the datagram when no padding follows it.
  if (view.getUDPLength() == view.getPacketSize() - h) check(view.validate());
}

// What the relay does with a packet from the TUN loop: the data that its UDP length gives
// (none included), which validation keeps inside the packet, and a reply carrying the same
// data back behind fresh headers.
void relayUdp(Exact& packet) {
  Packet view(packet.data(), packet.length);
  unsigned int length = 0;
  const unsigned char* payload = view.getPayload(length);
  const unsigned int udpLength = view.getUDPLength();
  check(udpLength >= 8 && udpLength <= length);
  const unsigned char* data = payload + 8;
  const unsigned int dataLength = udpLength - 8;
  check(data + dataLength <= packet.data() + packet.length);

  const unsigned int replyData = dataLength < MAX_REPLY_DATA ? dataLength : MAX_REPLY_DATA;
  const unsigned int n = replyData + 28;
  std::unique_ptr<unsigned char[]> reply(new unsigned char[n]);
  std::memset(reply.get(), 0, 28);
  std::memcpy(reply.get() + 28, data, replyData);
  const unsigned short total = static_cast<unsigned short>(n);
  check(Packet::buildIPv4Header(reply.get(), total, 17, view.getDstIP(), view.getSrcIP()));
  check(Packet::buildUDPHeader(reply.get(), total, view.getDstPort(), view.getSrcPort()));
  Packet answer(reply.get(), n);
  check(answer.validate());
  check(answer.getSrcIP() == view.getDstIP() && answer.getDstIP() == view.getSrcIP());
  check(answer.getSrcPort() == view.getDstPort() && answer.getDstPort() == view.getSrcPort());
  check(answer.getPacketSize() == n);
  check(std::memcmp(reply.get() + 28, data, replyData) == 0);
}

void handle(Exact& packet) {
  Packet view(packet.data(), packet.length);
  const bool valid = view.validate();
  check(valid == kpxtest::referenceValidate(packet.data(), packet.length));
  if (!valid) return;
  if (view.getProtocol() == 6) {
    rewriteTcp(packet, true);
    rewriteTcp(packet, false);
  } else {
    check(view.getProtocol() == 17);
    repairUdp(packet);
    relayUdp(packet);
  }
}

// Random bytes seldom carry a right checksum, and the fuzzer cannot find one by itself, so
// every input is also tried with both checksums set, where the bytes the repair touches exist.
bool repairable(const unsigned char* p, unsigned int n) {
  if (n < 20) return false;
  const unsigned int h = kpxtest::referenceHeaderLength(p);
  const unsigned int total = (p[2] << 8) | p[3];
  const unsigned int field = p[9] == 6 ? h + 16 : h + 6;
  return h <= n && total <= n && field + 2 <= n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // validate() logs every rejection; the fuzzer would spend its time writing them.
  setenv("KPX_LOG_LEVEL", "S", 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  const unsigned int n =
      static_cast<unsigned int>(size < PACKET_BUFFER_SIZE ? size : PACKET_BUFFER_SIZE);
  Exact packet(input, n);
  handle(packet);
  if (repairable(input, n)) {
    Exact repaired(input, n);
    kpxtest::referenceFixIpChecksum(repaired.data());
    kpxtest::referenceFixTcpUdpChecksum(repaired.data(), repaired.length);
    handle(repaired);
  }
  return 0;
}
