#include "packet/fragment_reassembler.h"

#include <cstring>
#include <new>

#include "common/byte_order.h"
#include "common/net_constants.h"
#include "errors/error_storage.h"
#include "packet/ip_header.h"
#include "packet/packet.h"

namespace {

constexpr unsigned int MAX_HEADER = IPV4_MAX_HEADER_SIZE;              // the longest header: IPv4's
constexpr unsigned int MAX_DATA = REASSEMBLED_MAX - IPV4_HEADER_SIZE;  // behind the shortest
// Each slot's buffer: room for the longest header in front of the longest data.
constexpr unsigned int SLOT_BYTES = MAX_HEADER + MAX_DATA;
constexpr unsigned int BLOCKS = (MAX_DATA + 7) / 8;  // 8-byte blocks of the longest data
constexpr uint8_t NEXT_FRAGMENT = 44;

using kpx::read16;

}  // namespace

// What tells one datagram's fragments apart from every other datagram's.
struct FragmentReassembler::Key {
  uint8_t family;  // 4 or 6
  uint8_t protocol;
  uint32_t id;
  unsigned char src[16];  // IPv4 in the first 4 bytes, zeros behind
  unsigned char dst[16];

  bool operator==(const Key& o) const {
    return id == o.id && family == o.family && protocol == o.protocol &&
           std::memcmp(src, o.src, sizeof src) == 0 && std::memcmp(dst, o.dst, sizeof dst) == 0;
  }
};

// What the family's layer reads of one fragment.
struct FragmentReassembler::Fragment {
  Key key;
  unsigned int offset;  // of the data in the whole datagram, in bytes
  bool more;
  const unsigned char* header;  // goes in front of the whole datagram, from offset 0
  unsigned int headerLength;
  const unsigned char* data;
  unsigned int length;
};

namespace {

using Fragment = FragmentReassembler::Fragment;

// IPv4: the fragment's own header goes in front; its data is what the total length covers.
Fragment ipv4Fragment(const unsigned char* p) {
  Fragment f{};
  const uint16_t fragment = read16(p + 6);
  const unsigned int h = ipv4HeaderLength(p);
  f.key.family = 4;
  f.key.protocol = p[9];
  f.key.id = read16(p + 4);
  std::memcpy(f.key.src, p + 12, 4);
  std::memcpy(f.key.dst, p + 16, 4);
  f.offset = (fragment & 0x1FFFu) * 8u;
  f.more = (fragment & 0x2000u) != 0;
  f.header = p;
  f.headerLength = h;
  f.data = p + h;
  f.length = read16(p + 2) - h;
  return f;
}

// IPv6: the fixed header goes in front; the fragment header behind it gives the offset, the
// identification and the next header of the whole; the data is the rest of the payload.
Fragment ipv6Fragment(const unsigned char* p) {
  Fragment f{};
  const unsigned char* fh = p + IPV6_HEADER_SIZE;
  const uint16_t fragment = read16(fh + 2);
  f.key.family = 6;
  f.key.protocol = fh[0];
  f.key.id = kpx::read32(fh + 4);
  std::memcpy(f.key.src, p + 8, 16);
  std::memcpy(f.key.dst, p + 24, 16);
  f.offset = (fragment >> 3) * 8u;
  f.more = (fragment & 1u) != 0;
  f.header = p;
  f.headerLength = IPV6_HEADER_SIZE;
  f.data = fh + IPV6_FRAGMENT_HEADER_SIZE;
  f.length = read16(p + 4) - IPV6_FRAGMENT_HEADER_SIZE;
  return f;
}

// The header of the whole datagram of `data` bytes, in place at start.
void finishIpv4Header(unsigned char* start, unsigned int headerLength, unsigned int data) {
  Packet view(start, headerLength + data);
  view.setPacketSize(static_cast<unsigned short>(headerLength + data));
  start[6] &= 0x40;  // keeps DF, clears MF and the offset
  start[7] = 0;
  view.fixIpChecksum();
}

void finishIpv6Header(unsigned char* start, unsigned int data, uint8_t nextHeader) {
  kpx::write16(start + 4, static_cast<uint16_t>(data));
  start[6] = nextHeader;
}

}  // namespace

bool isIpv4UdpFragment(const unsigned char* p, unsigned int n) {
  if (n < IPV4_HEADER_SIZE || p[9] != PROTO_UDP || (read16(p + 6) & 0x3FFF) == 0) return false;
  return checkIpv4Header(p, n) == Ipv4HeaderCheck::kSound;
}

bool isIpv6UdpFragment(const unsigned char* p, unsigned int n) {
  if (n < IPV6_HEADER_SIZE + IPV6_FRAGMENT_HEADER_SIZE || p[6] != NEXT_FRAGMENT) return false;
  return checkIpv6Header(p, n) == Ipv6HeaderCheck::kSound &&
         read16(p + 4) >= IPV6_FRAGMENT_HEADER_SIZE && p[IPV6_HEADER_SIZE] == PROTO_UDP;
}

struct FragmentReassembler::Slot {
  bool used;
  Key key;
  uint64_t firstMs;
  unsigned int received;             // bytes of data held
  unsigned int total;                // the data's length, once the last fragment is in; 0 before
  unsigned int maxEnd;               // the end of the data held furthest out
  unsigned int headerLength;         // of the first fragment, once it is in; 0 before
  unsigned char* buffer;             // SLOT_BYTES: the header ends at MAX_HEADER, the data follows
  uint8_t blocks[(BLOCKS + 7) / 8];  // one bit per 8-byte block held
};

// A datagram dropped before it was whole, until its late fragments no longer count as its.
struct FragmentReassembler::DroppedDatagram {
  bool used;
  Key key;
  uint64_t untilMs;
};

FragmentReassembler::FragmentReassembler(const ReassemblyLimits& limits)
    : m_limits(limits),
      m_slots(new (std::nothrow) Slot[limits.maxDatagrams]()),
      m_memory(
          new (std::nothrow) unsigned char[static_cast<size_t>(limits.maxDatagrams) * SLOT_BYTES]),
      m_dropped(new (std::nothrow) DroppedDatagram[limits.maxDropped]()) {
  if (!m_slots || !m_memory || (limits.maxDropped > 0 && !m_dropped)) {
    m_slots.reset();
    m_memory.reset();
    m_dropped.reset();
    m_limits.maxDatagrams = 0;  // every fragment is dropped, as if evicted
    m_limits.maxDropped = 0;
    return;
  }
  for (unsigned int i = 0; i < limits.maxDatagrams; ++i) {
    m_slots[i].buffer = m_memory.get() + static_cast<size_t>(i) * SLOT_BYTES;
  }
}

FragmentReassembler::~FragmentReassembler() = default;

unsigned int FragmentReassembler::pendingDatagrams() const {
  unsigned int n = 0;
  for (unsigned int i = 0; i < m_limits.maxDatagrams; ++i) n += m_slots[i].used ? 1 : 0;
  return n;
}

FragmentReassembler::Slot* FragmentReassembler::find(const Fragment& f) {
  for (unsigned int i = 0; i < m_limits.maxDatagrams; ++i) {
    Slot& s = m_slots[i];
    if (s.used && s.key == f.key) return &s;
  }
  return nullptr;
}

unsigned int FragmentReassembler::droppedDatagrams(uint64_t nowMs) const {
  unsigned int n = 0;
  for (unsigned int i = 0; i < m_limits.maxDropped; ++i)
    n += m_dropped[i].used && nowMs < m_dropped[i].untilMs ? 1 : 0;
  return n;
}

void FragmentReassembler::remember(const Key& key, uint64_t nowMs) {
  if (m_limits.maxDropped == 0) return;
  DroppedDatagram& d = m_dropped[m_nextDropped];
  m_nextDropped = m_nextDropped + 1 == m_limits.maxDropped ? 0 : m_nextDropped + 1;
  d.used = true;
  d.key = key;
  d.untilMs = nowMs + m_limits.timeoutMs;
}

bool FragmentReassembler::wasDropped(const Key& key, uint64_t nowMs) {
  for (unsigned int i = 0; i < m_limits.maxDropped; ++i) {
    DroppedDatagram& d = m_dropped[i];
    if (!d.used || !(d.key == key)) continue;
    if (nowMs < d.untilMs) return true;
    d.used = false;  // its time is over: the key names a new datagram
  }
  return false;
}

FragmentReassembler::Slot* FragmentReassembler::oldest(const Slot* except) {
  Slot* found = nullptr;
  for (unsigned int i = 0; i < m_limits.maxDatagrams; ++i) {
    Slot& s = m_slots[i];
    if (s.used && &s != except && (found == nullptr || s.firstMs < found->firstMs)) found = &s;
  }
  return found;
}

FragmentReassembler::Slot* FragmentReassembler::take(uint64_t nowMs) {
  for (unsigned int i = 0; i < m_limits.maxDatagrams; ++i) {
    if (!m_slots[i].used) return &m_slots[i];
  }
  Slot* victim = oldest(nullptr);
  if (victim == nullptr) return nullptr;  // no slots at all
  drop(*victim,
       nowMs - victim->firstMs >= m_limits.timeoutMs ? ReassemblyDrop::kTimeout
                                                     : ReassemblyDrop::kEvicted,
       nowMs);
  return victim;
}

void FragmentReassembler::count(ReassemblyDrop reason) {
  ++m_drops[static_cast<int>(reason)];
  ErrorStorage::incrementCounter(ErrorStorage::ERR_FRAGMENT_DROPPED, static_cast<int>(reason));
}

void FragmentReassembler::drop(Slot& slot, ReassemblyDrop reason, uint64_t nowMs) {
  count(reason);
  m_pendingBytes -= slot.received;
  slot.used = false;
  remember(slot.key, nowMs);
}

void FragmentReassembler::expire(uint64_t nowMs) {
  for (unsigned int i = 0; i < m_limits.maxDatagrams; ++i) {
    Slot& s = m_slots[i];
    if (s.used && nowMs - s.firstMs >= m_limits.timeoutMs) drop(s, ReassemblyDrop::kTimeout, nowMs);
  }
}

FragmentReassembler::Result FragmentReassembler::add(const unsigned char* packet, unsigned int n,
                                                     uint64_t nowMs, const unsigned char** whole,
                                                     unsigned int* wholeLength) {
  (void)n;  // the caller has checked that the lengths lie within n
  const bool ipv6 = (packet[0] >> 4) == 6;
  const Fragment f = ipv6 ? ipv6Fragment(packet) : ipv4Fragment(packet);
  const bool atomic = !f.more && f.offset == 0;
  if (atomic && !ipv6) return Result::kNotFragment;

  expire(nowMs);
  // An atomic fragment stands apart from any datagram that shares its identification.
  Slot* slot = atomic ? nullptr : find(f);
  if (slot == nullptr) {
    // A late fragment of a datagram already dropped can never make it whole.
    if (!atomic && wasDropped(f.key, nowMs)) {
      count(ReassemblyDrop::kLate);
      return Result::kDropped;
    }
    slot = take(nowMs);
    if (slot == nullptr) {  // no memory at all
      count(ReassemblyDrop::kEvicted);
      return Result::kDropped;
    }
    slot->used = true;
    slot->key = f.key;
    slot->firstMs = nowMs;
    slot->received = 0;
    slot->total = 0;
    slot->maxEnd = 0;
    slot->headerLength = 0;
    std::memset(slot->blocks, 0, sizeof slot->blocks);
  }
  const Result result = keep(*slot, f, nowMs);
  if (result == Result::kComplete) finish(*slot, whole, wholeLength);
  return result;
}

// Checks the fragment against what its datagram holds and keeps its data: kPending,
// kComplete (every byte up to the end held, the header in) or kDropped.
FragmentReassembler::Result FragmentReassembler::keep(Slot& s, const Fragment& f, uint64_t nowMs) {
  const unsigned int end = f.offset + f.length;
  const unsigned int header = f.offset == 0 ? f.headerLength : s.headerLength;
  const unsigned int furthest = end > s.maxEnd ? end : s.maxEnd;
  const unsigned int shortestHeader = f.key.family == 6 ? IPV6_HEADER_SIZE : IPV4_HEADER_SIZE;
  if (end > REASSEMBLED_MAX - shortestHeader ||
      (header != 0 && header + furthest > REASSEMBLED_MAX)) {
    drop(s, ReassemblyDrop::kTooLarge, nowMs);
    return Result::kDropped;
  }
  if ((f.more && (f.length == 0 || f.length % 8 != 0)) || (s.total != 0 && end > s.total) ||
      (!f.more && (s.total != 0 || end < s.maxEnd || end == 0))) {
    drop(s, ReassemblyDrop::kInconsistent, nowMs);
    return Result::kDropped;
  }
  const unsigned int firstBlock = f.offset / 8, lastBlock = (end + 7) / 8;  // [first, last)
  for (unsigned int b = firstBlock; b < lastBlock; ++b) {
    if (s.blocks[b / 8] & (1u << (b % 8))) {
      drop(s, ReassemblyDrop::kOverlap, nowMs);
      return Result::kDropped;
    }
  }
  // Room within the byte cap, made by the oldest other datagrams.
  while (m_pendingBytes + f.length > m_limits.maxBytes) {
    Slot* victim = oldest(&s);
    if (victim == nullptr) {
      drop(s, ReassemblyDrop::kEvicted, nowMs);
      return Result::kDropped;
    }
    drop(*victim, ReassemblyDrop::kEvicted, nowMs);
  }
  for (unsigned int b = firstBlock; b < lastBlock; ++b) s.blocks[b / 8] |= 1u << (b % 8);
  std::memcpy(s.buffer + MAX_HEADER + f.offset, f.data, f.length);
  s.received += f.length;
  m_pendingBytes += f.length;
  if (end > s.maxEnd) s.maxEnd = end;
  if (!f.more) s.total = end;
  if (f.offset == 0) {
    s.headerLength = f.headerLength;
    std::memcpy(s.buffer + MAX_HEADER - f.headerLength, f.header, f.headerLength);
  }
  // Complete once the end and the header are in and no byte is missing (none overlaps).
  return s.total != 0 && s.headerLength != 0 && s.received == s.total ? Result::kComplete
                                                                      : Result::kPending;
}

void FragmentReassembler::finish(Slot& s, const unsigned char** whole, unsigned int* wholeLength) {
  unsigned char* start = s.buffer + MAX_HEADER - s.headerLength;
  if (s.key.family == 6) {
    finishIpv6Header(start, s.total, s.key.protocol);
  } else {
    finishIpv4Header(start, s.headerLength, s.total);
  }
  m_pendingBytes -= s.received;
  s.used = false;
  *whole = start;
  *wholeLength = s.headerLength + s.total;
}
