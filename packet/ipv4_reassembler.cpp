/*
 * Rebuilds IPv4 datagrams from their fragments in a fixed set of slots, allocated once at
 * construction. For each fragment, add() expires old datagrams, finds or takes a slot, tests the
 * fragment against what the slot holds and copies its data to its final offset. A bitmap of 8-byte
 * blocks rules out overlap, so a byte count equal to the total length proves the datagram
 * complete. m_pendingBytes is the sum of received over the used slots, so each path that frees a
 * slot subtracts its bytes.
 */
#include "packet/ipv4_reassembler.h"

#include <cstring>
#include <new>

#include "errors/error_storage.h"
#include "packet/packet.h"

namespace {

constexpr unsigned int MAX_PACKET = 65535;
constexpr unsigned int MAX_HEADER = 60;
// Each slot's buffer: room for the largest header in front of the data.
constexpr unsigned int SLOT_BYTES = MAX_HEADER + MAX_PACKET;
constexpr unsigned int BLOCKS = 8192;  // 8-byte blocks of the largest datagram's data
constexpr uint16_t MORE_FRAGMENTS = 0x2000;
constexpr uint16_t OFFSET_MASK = 0x1FFF;

uint16_t read16(const unsigned char* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

}  // namespace

// One datagram in progress. Clearing used frees the slot; the other fields then stay stale until
// add() resets them, while buffer keeps its share of m_memory for good.
struct Ipv4Reassembler::Slot {
  bool used;
  uint8_t protocol;
  uint16_t id;
  uint32_t src;
  uint32_t dst;
  uint64_t firstMs;
  unsigned int received;       // bytes of data held
  unsigned int total;          // the data's length, once the last fragment is in; 0 before
  unsigned int maxEnd;         // the end of the data held furthest out
  unsigned int headerLength;   // of the first fragment, once it is in; 0 before
  unsigned char* buffer;       // SLOT_BYTES: the header ends at MAX_HEADER, the data follows
  uint8_t blocks[BLOCKS / 8];  // one bit per 8-byte block held
};

// Both allocations succeed or neither is kept. The trailing () zeroes the slots, so they all start
// unused.
Ipv4Reassembler::Ipv4Reassembler(const ReassemblyLimits& limits)
    : m_limits(limits),
      m_slots(new (std::nothrow) Slot[limits.maxDatagrams]()),
      m_memory(
          new (std::nothrow) unsigned char[static_cast<size_t>(limits.maxDatagrams) * SLOT_BYTES]) {
  if (!m_slots || !m_memory) {
    m_slots.reset();
    m_memory.reset();
    m_limits.maxDatagrams = 0;  // every fragment is dropped, as if evicted
    return;
  }
  for (unsigned int i = 0; i < limits.maxDatagrams; ++i) {
    m_slots[i].buffer = m_memory.get() + static_cast<size_t>(i) * SLOT_BYTES;
  }
}

Ipv4Reassembler::~Ipv4Reassembler() = default;

unsigned int Ipv4Reassembler::pendingDatagrams() const {
  unsigned int n = 0;
  for (unsigned int i = 0; i < m_limits.maxDatagrams; ++i) n += m_slots[i].used ? 1 : 0;
  return n;
}

Ipv4Reassembler::Slot* Ipv4Reassembler::find(uint32_t src, uint32_t dst, uint16_t id,
                                             uint8_t protocol) {
  for (unsigned int i = 0; i < m_limits.maxDatagrams; ++i) {
    Slot& s = m_slots[i];
    if (s.used && s.id == id && s.src == src && s.dst == dst && s.protocol == protocol) return &s;
  }
  return nullptr;
}

// The used slot with the earliest first fragment, passing over except so that add() can spare the
// datagram it is filling; null if there is none.
Ipv4Reassembler::Slot* Ipv4Reassembler::oldest(const Slot* except) {
  Slot* found = nullptr;
  for (unsigned int i = 0; i < m_limits.maxDatagrams; ++i) {
    Slot& s = m_slots[i];
    if (s.used && &s != except && (found == nullptr || s.firstMs < found->firstMs)) found = &s;
  }
  return found;
}

// The slot returned is still marked unused and holds old values; add() must fill it in.
Ipv4Reassembler::Slot* Ipv4Reassembler::take(uint64_t nowMs) {
  for (unsigned int i = 0; i < m_limits.maxDatagrams; ++i) {
    if (!m_slots[i].used) return &m_slots[i];
  }
  Slot* victim = oldest(nullptr);
  if (victim == nullptr) return nullptr;  // no slots at all
  drop(*victim, nowMs - victim->firstMs >= m_limits.timeoutMs ? ReassemblyDrop::kTimeout
                                                              : ReassemblyDrop::kEvicted);
  return victim;
}

// Subtracts received, so it must run before a rejected fragment's length is added to either count.
void Ipv4Reassembler::drop(Slot& slot, ReassemblyDrop reason) {
  ++m_drops[static_cast<int>(reason)];
  ErrorStorage::incrementCounter(ErrorStorage::ERR_FRAGMENT_DROPPED, static_cast<int>(reason));
  m_pendingBytes -= slot.received;
  slot.used = false;
}

void Ipv4Reassembler::expire(uint64_t nowMs) {
  for (unsigned int i = 0; i < m_limits.maxDatagrams; ++i) {
    Slot& s = m_slots[i];
    if (s.used && nowMs - s.firstMs >= m_limits.timeoutMs) drop(s, ReassemblyDrop::kTimeout);
  }
}

// The total length must be no less than the header length, or the subtraction below wraps. On
// kComplete, *whole points into the slot's buffer, which a later add() may overwrite; otherwise
// neither output is written.
Ipv4Reassembler::Result Ipv4Reassembler::add(const unsigned char* packet, unsigned int n,
                                             uint64_t nowMs, const unsigned char** whole,
                                             unsigned int* wholeLength) {
  (void)n;  // the caller has checked that the total length lies within n
  const uint16_t fragment = read16(packet + 6);
  const bool more = (fragment & MORE_FRAGMENTS) != 0;
  // The field counts 8-byte units: 185 means byte 1480.
  const unsigned int offset = (fragment & OFFSET_MASK) * 8u;
  if (!more && offset == 0) return Result::kNotFragment;

  // Runs before find(), so a fragment arriving after the timeout starts a new datagram. nowMs must
  // not go backwards: the unsigned age would wrap and look expired.
  expire(nowMs);
  const unsigned int h = (packet[0] & 0x0Fu) * 4u;
  const unsigned int length = read16(packet + 2) - h;
  const uint32_t src = (static_cast<uint32_t>(read16(packet + 12)) << 16) | read16(packet + 14);
  const uint32_t dst = (static_cast<uint32_t>(read16(packet + 16)) << 16) | read16(packet + 18);
  const uint16_t id = read16(packet + 4);
  const uint8_t protocol = packet[9];

  Slot* slot = find(src, dst, id, protocol);
  if (slot == nullptr) {
    slot = take(nowMs);
    if (slot == nullptr) {  // no memory at all
      ++m_drops[static_cast<int>(ReassemblyDrop::kEvicted)];
      ErrorStorage::incrementCounter(ErrorStorage::ERR_FRAGMENT_DROPPED,
                                     static_cast<int>(ReassemblyDrop::kEvicted));
      return Result::kDropped;
    }
    slot->used = true;
    slot->protocol = protocol;
    slot->id = id;
    slot->src = src;
    slot->dst = dst;
    slot->firstMs = nowMs;
    slot->received = 0;
    slot->total = 0;
    slot->maxEnd = 0;
    slot->headerLength = 0;
    std::memset(slot->blocks, 0, sizeof slot->blocks);
  }
  Slot& s = *slot;
  const unsigned int end = offset + length;
  const unsigned int header = offset == 0 ? h : s.headerLength;
  const unsigned int furthest = end > s.maxEnd ? end : s.maxEnd;
  // Until the first fragment gives the header length, the smallest header, 20 bytes, is assumed:
  // data may end at 65515 at most. This bound also keeps the block index and the copy within the
  // slot.
  if (end > MAX_PACKET - 20 || (header != 0 && header + furthest > MAX_PACKET)) {
    drop(s, ReassemblyDrop::kTooLarge);
    return Result::kDropped;
  }
  // A fragment with more to follow must carry a nonzero multiple of 8 bytes. Nothing may pass a
  // known end, and a last fragment may neither come twice nor end before data already held.
  if ((more && (length == 0 || length % 8 != 0)) || (s.total != 0 && end > s.total) ||
      (!more && (s.total != 0 || end < s.maxEnd))) {
    drop(s, ReassemblyDrop::kInconsistent);
    return Result::kDropped;
  }
  // Rounding up covers a last fragment's partial block: offset 1480 with 100 bytes ends at 1580,
  // giving blocks 185 to 197.
  const unsigned int firstBlock = offset / 8, lastBlock = (end + 7) / 8;  // [first, last)
  for (unsigned int b = firstBlock; b < lastBlock; ++b) {
    // An exact duplicate counts as overlap too, and costs the whole datagram.
    if (s.blocks[b / 8] & (1u << (b % 8))) {
      drop(s, ReassemblyDrop::kOverlap);
      return Result::kDropped;
    }
  }
  // Room within the byte cap, made by the oldest other datagrams.
  while (m_pendingBytes + length > m_limits.maxBytes) {
    Slot* victim = oldest(&s);
    // Only this datagram is left, and it does not fit under the cap by itself.
    if (victim == nullptr) {
      drop(s, ReassemblyDrop::kEvicted);
      return Result::kDropped;
    }
    drop(*victim, ReassemblyDrop::kEvicted);
  }
  for (unsigned int b = firstBlock; b < lastBlock; ++b) s.blocks[b / 8] |= 1u << (b % 8);
  std::memcpy(s.buffer + MAX_HEADER + offset, packet + h, length);
  s.received += length;
  m_pendingBytes += length;
  if (end > s.maxEnd) s.maxEnd = end;
  if (!more) s.total = end;
  if (offset == 0) {
    s.headerLength = h;
    // Placed to end where the data begins, so header and data are contiguous whatever the header
    // length: 20 bytes start at buffer + 40.
    std::memcpy(s.buffer + MAX_HEADER - h, packet, h);
  }
  if (s.total == 0 || s.headerLength == 0 || s.received != s.total) return Result::kPending;

  // Complete: no overlap and every byte up to the end held.
  unsigned char* start = s.buffer + MAX_HEADER - s.headerLength;
  const unsigned int wholeSize = s.headerLength + s.total;
  Packet view(start, wholeSize);
  view.setPacketSize(static_cast<unsigned short>(wholeSize));
  start[6] &= 0x40;  // keeps DF, clears MF and the offset
  start[7] = 0;
  // Comes after the edits to bytes 6 and 7, which the header checksum covers.
  view.fixIpChecksum();
  // Released without drop(), since a finished datagram must not count as a loss; the buffer's
  // bytes stay in place for the caller.
  m_pendingBytes -= s.received;
  s.used = false;
  *whole = start;
  *wholeLength = wholeSize;
  return Result::kComplete;
}
