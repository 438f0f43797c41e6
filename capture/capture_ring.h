// The ring that the packet capture's producers (both loops, and any thread that writes into
// the TUN device) copy packets into and its writer thread drains: bounded, lock-free for any
// number of producers and one consumer, records of any length up to the ring's size.
//
// A record is a slot of whole 8-byte words: a commit word (the slot's size, with a flag for
// the padding that fills a ring's end too short for the next record; 0 while not committed),
// the record's fields, the packet. A producer reserves its slot by one compare-and-swap of the
// reservation head, copies, and commits with a release store of the commit word; a ring that
// has no room refuses the record at once (the caller counts the drop). The consumer reads the
// slot at its tail once committed, in the order the slots were reserved, and zeroes it when it
// is done with it, so that a commit word of the next lap is never read from an old packet's
// bytes; its release store of the tail hands the bytes back to the producers.
//
// Neither side allocates, locks or makes a system call; the memory is allocated once, when the
// ring is made.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

struct CaptureRecordFields {
  uint32_t seconds = 0;  // of CLOCK_REALTIME, when the packet was taken
  uint32_t microseconds = 0;
  uint32_t lostBefore = 0;  // packets refused since the record before this one
  uint32_t source = 0;      // CaptureSource of the producer
};

// A committed record, as the consumer sees it until pop().
struct CaptureRecordView {
  CaptureRecordFields fields;
  const unsigned char* packet = nullptr;
  uint32_t length = 0;
};

class CaptureRing {
 public:
  // The bytes of each slot before its packet.
  static constexpr uint32_t SLOT_HEADER = 24;
  static constexpr uint32_t MIN_CAPACITY = 64;

  // capacity: a power of two from MIN_CAPACITY to 1 GiB (validCapacity), else the ring is
  // not made (ok() false); nor is a ring whose memory cannot be had.
  explicit CaptureRing(uint32_t capacity);
  CaptureRing(const CaptureRing&) = delete;
  CaptureRing& operator=(const CaptureRing&) = delete;

  static bool validCapacity(uint32_t capacity);
  bool ok() const { return m_words != nullptr; }
  uint32_t capacity() const { return m_capacity; }
  // The slot size of a packet of length bytes; larger than capacity() for one that never fits.
  static uint64_t slotSize(uint32_t length);

  // Producer side, any thread: copies the packet into a slot of its own. False when the ring
  // has no room for it now (or ever). Takes the packets refused so far into lostBefore.
  bool push(const unsigned char* packet, uint32_t length, CaptureRecordFields fields);
  // Counts a packet refused by the caller's own decision (as push does when it refuses), so
  // that the next record tells it.
  void noteLost() { m_lost.fetch_add(1, std::memory_order_relaxed); }
  // Packets refused that no record has told yet; the consumer takes them at the end.
  uint32_t takeLost() { return m_lost.exchange(0, std::memory_order_relaxed); }

  // Consumer side, one thread: the oldest committed record, false when there is none (the
  // next slot is free, or reserved and not yet committed).
  bool peek(CaptureRecordView* view);
  // Frees the record that the last peek returned.
  void pop();
  // Whether the slot at the tail is committed (a record or padding), by a sequentially
  // consistent load: the writer's test before it sleeps (capture/packet_capture.cpp).
  bool hasRecord() const;

 private:
  unsigned char* at(uint32_t position) const {
    return reinterpret_cast<unsigned char*>(m_words.get()) + (position & (m_capacity - 1));
  }

  std::unique_ptr<uint64_t[]> m_words;
  uint32_t m_capacity = 0;
  // Positions count bytes and wrap at 2^32; a position's slot is at position mod capacity.
  alignas(64) std::atomic<uint32_t> m_head{0};  // the end of the slots reserved
  alignas(64) std::atomic<uint32_t> m_tail{0};  // the start of the oldest slot not yet freed
  std::atomic<uint32_t> m_lost{0};
  uint32_t m_peeked = 0;  // the size of the slot at the tail that peek returned; consumer's
};
