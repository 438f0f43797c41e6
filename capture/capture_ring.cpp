#include "capture/capture_ring.h"

#include <cstring>
#include <new>

namespace {

constexpr uint32_t PADDING = 1;  // in a commit word: the slot holds no record
constexpr uint32_t MAX_CAPACITY = 1u << 30;

uint32_t loadCommit(const unsigned char* slot) {
  return __atomic_load_n(reinterpret_cast<const uint32_t*>(slot), __ATOMIC_ACQUIRE);
}

// Sequentially consistent: the writer's wake-up (capture/packet_capture.cpp) needs a
// producer's commit and its look at the writer's sleep flag in that order.
void storeCommit(unsigned char* slot, uint32_t word) {
  __atomic_store_n(reinterpret_cast<uint32_t*>(slot), word, __ATOMIC_SEQ_CST);
}

}  // namespace

bool CaptureRing::validCapacity(uint32_t capacity) {
  return capacity >= MIN_CAPACITY && capacity <= MAX_CAPACITY && (capacity & (capacity - 1)) == 0;
}

CaptureRing::CaptureRing(uint32_t capacity) {
  if (!validCapacity(capacity)) return;
  // Zeroed: every commit word of the first lap reads as not committed.
  m_words.reset(new (std::nothrow) uint64_t[capacity / sizeof(uint64_t)]());
  if (m_words) m_capacity = capacity;
}

uint64_t CaptureRing::slotSize(uint32_t length) {
  return (uint64_t{SLOT_HEADER} + length + 7) & ~uint64_t{7};
}

bool CaptureRing::push(const unsigned char* packet, uint32_t length, CaptureRecordFields fields) {
  const uint64_t size64 = slotSize(length);
  if (size64 > m_capacity) {
    noteLost();
    return false;
  }
  const uint32_t size = static_cast<uint32_t>(size64);
  uint32_t head = m_head.load(std::memory_order_relaxed);
  uint32_t padding;
  for (;;) {
    const uint32_t offset = head & (m_capacity - 1);
    padding = m_capacity - offset < size ? m_capacity - offset : 0;
    // A stale tail is an older one: the test can only refuse too soon, never overwrite.
    const uint32_t tail = m_tail.load(std::memory_order_acquire);
    if (head + padding + size - tail > m_capacity) {
      noteLost();
      return false;
    }
    if (m_head.compare_exchange_weak(head, head + padding + size, std::memory_order_relaxed,
                                     std::memory_order_relaxed)) {
      break;
    }
  }
  if (padding != 0) storeCommit(at(head), padding | PADDING);
  unsigned char* slot = at(head + padding);
  if (m_lost.load(std::memory_order_relaxed) != 0) fields.lostBefore = takeLost();
  const uint32_t words[5] = {length, fields.seconds, fields.microseconds, fields.lostBefore,
                             fields.source};
  std::memcpy(slot + 4, words, sizeof words);
  std::memcpy(slot + SLOT_HEADER, packet, length);
  storeCommit(slot, size);
  return true;
}

bool CaptureRing::peek(CaptureRecordView* view) {
  uint32_t tail = m_tail.load(std::memory_order_relaxed);
  for (;;) {
    unsigned char* slot = at(tail);
    const uint32_t commit = loadCommit(slot);
    if (commit == 0) return false;
    if ((commit & PADDING) == 0) {
      uint32_t words[5];
      std::memcpy(words, slot + 4, sizeof words);
      view->length = words[0];
      view->fields.seconds = words[1];
      view->fields.microseconds = words[2];
      view->fields.lostBefore = words[3];
      view->fields.source = words[4];
      view->packet = slot + SLOT_HEADER;
      m_peeked = commit;
      return true;
    }
    // Padding: freed at once, and the record behind it is at the ring's start.
    const uint32_t size = commit & ~PADDING;
    std::memset(slot, 0, size);
    tail += size;
    m_tail.store(tail, std::memory_order_release);
  }
}

void CaptureRing::pop() {
  if (m_peeked == 0) return;
  const uint32_t tail = m_tail.load(std::memory_order_relaxed);
  std::memset(at(tail), 0, m_peeked);
  m_tail.store(tail + m_peeked, std::memory_order_release);
  m_peeked = 0;
}

bool CaptureRing::hasRecord() const {
  const unsigned char* slot = at(m_tail.load(std::memory_order_relaxed));
  return __atomic_load_n(reinterpret_cast<const uint32_t*>(slot), __ATOMIC_SEQ_CST) != 0;
}
