#include "flows/flow_figures.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "errors/error_storage.h"

static_assert(std::atomic<uint64_t>::is_always_lock_free,
              "the counters are written per packet: a lock behind them would not do");
static_assert(std::atomic<uint32_t>::is_always_lock_free, "likewise the words");

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;
// The sequence numbers' protocol, without fences (which TSan does not model): the owner marks
// a slot odd with a relaxed store and then stores each field with release, so a reader that
// loads (with acquire) any field of a write in progress sees the odd mark, or a later one,
// when it loads the sequence again; the release store of the even mark ends the write. A
// release store is a plain store on x86, one barrier or an ordered store on ARM.
constexpr auto kPublish = std::memory_order_release;
constexpr auto kRead = std::memory_order_acquire;
constexpr int DETAIL_RING_FULL = 0;
constexpr int DETAIL_NO_SLOT = 1;
// Copies of a live slot tried while its owner writes it; a slot that changed under every one
// is left to the next pull. A write lasts nanoseconds, a packet's turn microseconds.
constexpr int READ_ATTEMPTS = 8;

std::atomic<bool> g_enabled{true};
std::atomic<uint32_t> g_serial{0};

// Word 0: protocol, version, end, 0; word 1: the ports; word 2: the proxy-side port; words
// 3..6 and 7..10: the addresses, as their bytes lie; the serial apart.
constexpr int W_KIND = 0, W_PORTS = 1, W_PROXY = 2, W_APP = 3, W_DST = 7;
constexpr int IDENTITY_WORDS = 11;

// The counts of a record, in this order.
enum Count { kPacketsFromApp, kBytesFromApp, kPacketsToApp, kBytesToApp, kStart, kLast, kCounts };

struct Words {
  uint32_t w[IDENTITY_WORDS];
  uint32_t serial;
};

Words wordsOf(const FlowIdentity& id, FlowEnd end, uint32_t serial) {
  Words out{};
  out.w[W_KIND] = (uint32_t{id.protocol} << 24) | (uint32_t{id.ipVersion} << 16) |
                  (uint32_t{static_cast<uint8_t>(end)} << 8);
  out.w[W_PORTS] = (uint32_t{id.appPort} << 16) | id.dstPort;
  out.w[W_PROXY] = id.proxyPort;
  std::memcpy(&out.w[W_APP], id.app, sizeof id.app);
  std::memcpy(&out.w[W_DST], id.dst, sizeof id.dst);
  out.serial = serial;
  return out;
}

void recordOf(const Words& in, FlowRecord* out) {
  out->id.protocol = static_cast<uint8_t>(in.w[W_KIND] >> 24);
  out->id.ipVersion = static_cast<uint8_t>(in.w[W_KIND] >> 16);
  out->end = static_cast<FlowEnd>(static_cast<uint8_t>(in.w[W_KIND] >> 8));
  out->id.appPort = static_cast<uint16_t>(in.w[W_PORTS] >> 16);
  out->id.dstPort = static_cast<uint16_t>(in.w[W_PORTS]);
  out->id.proxyPort = static_cast<uint16_t>(in.w[W_PROXY]);
  std::memcpy(out->id.app, &in.w[W_APP], sizeof out->id.app);
  std::memcpy(out->id.dst, &in.w[W_DST], sizeof out->id.dst);
  out->serial = in.serial;
}

// A record in atomics: the identity words (the serial last) and the counts.
struct AtomicRecord {
  std::atomic<uint32_t> words[IDENTITY_WORDS + 1];
  std::atomic<uint64_t> counts[kCounts];
};

void storeWords(std::atomic<uint32_t>* into, const Words& w) {
  for (int i = 0; i < IDENTITY_WORDS; ++i) into[i].store(w.w[i], kPublish);
  into[IDENTITY_WORDS].store(w.serial, kPublish);
}

Words loadWords(const std::atomic<uint32_t>* from) {
  Words w;
  for (int i = 0; i < IDENTITY_WORDS; ++i) w.w[i] = from[i].load(kRead);
  w.serial = from[IDENTITY_WORDS].load(kRead);
  return w;
}

void loadCounts(const std::atomic<uint64_t>* from, FlowRecord* out) {
  out->packetsFromApp = from[kPacketsFromApp].load(kRead);
  out->bytesFromApp = from[kBytesFromApp].load(kRead);
  out->packetsToApp = from[kPacketsToApp].load(kRead);
  out->bytesToApp = from[kBytesToApp].load(kRead);
  out->startMs = static_cast<int64_t>(from[kStart].load(kRead));
  out->lastMs = static_cast<int64_t>(from[kLast].load(kRead));
}

// A live slot: identity words and serial in words (the serial in the last of them).
struct LiveSlot {
  std::atomic<uint32_t> sequence;  // odd while the owner writes the slot
  AtomicRecord record;
};

// The ended flows of one loop: one producer (the loop), one consumer (the pull, under the
// pull's mutex). Entry k lies at k % ENDED_RING_SIZE with the tag 2k + 2 once written (2k + 1
// while being written), so the consumer knows an entry that the producer has lapped.
class EndedRing {
 public:
  void push(const FlowRecord& r) {
    const uint32_t k = m_written.load(kRelaxed);
    Entry& e = m_entries[k % ENDED_RING_SIZE];
    e.tag.store(2 * k + 1, kRelaxed);
    storeWords(e.record.words, wordsOf(r.id, r.end, r.serial));
    std::atomic<uint64_t>* c = e.record.counts;
    c[kPacketsFromApp].store(r.packetsFromApp, kPublish);
    c[kBytesFromApp].store(r.bytesFromApp, kPublish);
    c[kPacketsToApp].store(r.packetsToApp, kPublish);
    c[kBytesToApp].store(r.bytesToApp, kPublish);
    c[kStart].store(static_cast<uint64_t>(r.startMs), kPublish);
    c[kLast].store(static_cast<uint64_t>(r.lastMs), kPublish);
    e.tag.store(2 * k + 2, std::memory_order_release);
    m_written.store(k + 1, std::memory_order_release);
  }

  // Consumer: the records not yet taken.
  uint32_t pending() const {
    return std::min(m_written.load(std::memory_order_acquire) - m_read, ENDED_RING_SIZE);
  }

  // Consumer: takes up to room records into out; each record lost to the producer is
  // counted. Returns the number taken.
  size_t take(FlowRecord* out, size_t room) {
    const uint32_t written = m_written.load(std::memory_order_acquire);
    uint32_t lost = 0;
    if (written - m_read > ENDED_RING_SIZE) {
      lost = written - m_read - ENDED_RING_SIZE;
      m_read = written - ENDED_RING_SIZE;
    }
    size_t n = 0;
    for (; m_read != written && n < room; ++m_read) {
      if (read(m_read, &out[n])) {
        ++n;
      } else {
        ++lost;
      }
    }
    if (lost > 0)
      ErrorStorage::addToCounter(ErrorStorage::ERR_FLOW_FIGURES_DROPPED, DETAIL_RING_FULL, lost);
    return n;
  }

 private:
  struct Entry {
    std::atomic<uint32_t> tag;
    AtomicRecord record;
  };

  bool read(uint32_t k, FlowRecord* out) const {
    const Entry& e = m_entries[k % ENDED_RING_SIZE];
    if (e.tag.load(std::memory_order_acquire) != 2 * k + 2) return false;
    recordOf(loadWords(e.record.words), out);
    loadCounts(e.record.counts, out);
    return e.tag.load(kRelaxed) == 2 * k + 2;
  }

  Entry m_entries[ENDED_RING_SIZE];
  std::atomic<uint32_t> m_written{0};
  uint32_t m_read = 0;  // the consumer's
};

// The slots of one area, their live bits, and for the TCP areas the free stack (the
// owner's alone).
class Area {
 public:
  Area(LiveSlot* slots, std::atomic<uint64_t>* live, uint32_t* freeStack, uint32_t size,
       EndedRing* ring)
      : m_slots(slots), m_live(live), m_free(freeStack), m_size(size), m_ring(ring) {}

  int32_t startAny(const FlowIdentity& id, int64_t nowMs) {
    if (!flowFiguresEnabled()) return -1;
    if (!m_stacked) stackAll();
    if (m_freeCount == 0) {
      ErrorStorage::incrementCounter(ErrorStorage::ERR_FLOW_FIGURES_DROPPED, DETAIL_NO_SLOT);
      return -1;
    }
    const uint32_t slot = m_free[--m_freeCount];
    start(slot, id, nowMs);
    return static_cast<int32_t>(slot);
  }

  bool startAt(uint32_t slot, const FlowIdentity& id, int64_t nowMs) {
    if (!flowFiguresEnabled() || slot >= m_size) return false;
    start(slot, id, nowMs);
    return true;
  }

  bool live(uint32_t slot) const {
    return slot < m_size && (m_live[slot >> 6].load(kRelaxed) >> (slot & 63) & 1u) != 0;
  }

  // Under the slot's sequence, so that a copy holds the counts of one instant between two
  // packets. The owner alone writes them: no read-modify-write.
  void count(uint32_t slot, int first, uint32_t bytes, int64_t nowMs) {
    if (!live(slot)) return;
    LiveSlot& s = m_slots[slot];
    const uint32_t sequence = s.sequence.load(kRelaxed);
    s.sequence.store(sequence + 1, kRelaxed);
    std::atomic<uint64_t>* c = s.record.counts;
    c[first].store(c[first].load(kRelaxed) + 1, kPublish);
    c[first + 1].store(c[first + 1].load(kRelaxed) + bytes, kPublish);
    c[kLast].store(static_cast<uint64_t>(nowMs), kPublish);
    s.sequence.store(sequence + 2, std::memory_order_release);
  }

  void end(uint32_t slot, FlowEnd how) {
    if (!live(slot)) return;
    setLive(slot, false);
    FlowRecord r;
    const LiveSlot& s = m_slots[slot];
    recordOf(loadWords(s.record.words), &r);
    loadCounts(s.record.counts, &r);
    r.end = how;
    m_ring->push(r);
    if (m_free != nullptr && m_stacked) m_free[m_freeCount++] = slot;
  }

  void forget() {
    for (uint32_t w = 0; w < m_size / 64; ++w) m_live[w].store(0, std::memory_order_release);
    m_stacked = false;
  }

  // The pull's side.
  uint32_t liveCount() const {
    uint32_t n = 0;
    for (uint32_t w = 0; w < m_size / 64; ++w)
      n += static_cast<uint32_t>(__builtin_popcountll(m_live[w].load(kRelaxed)));
    return n;
  }

  size_t copyLive(FlowRecord* out, size_t room) const {
    size_t n = 0;
    for (uint32_t w = 0; w < m_size / 64 && n < room; ++w) {
      uint64_t bits = m_live[w].load(std::memory_order_acquire);
      while (bits != 0 && n < room) {
        const uint32_t slot = w * 64 + static_cast<uint32_t>(__builtin_ctzll(bits));
        bits &= bits - 1;
        if (copy(m_slots[slot], &out[n])) ++n;
      }
    }
    return n;
  }

 private:
  void stackAll() {
    m_freeCount = 0;
    for (uint32_t i = m_size; i > 0; --i) m_free[m_freeCount++] = i - 1;
    m_stacked = true;
  }

  void setLive(uint32_t slot, bool on) {
    std::atomic<uint64_t>& word = m_live[slot >> 6];
    const uint64_t bit = uint64_t{1} << (slot & 63);
    const uint64_t was = word.load(kRelaxed);
    word.store(on ? was | bit : was & ~bit, std::memory_order_release);
  }

  void start(uint32_t slot, const FlowIdentity& id, int64_t nowMs) {
    LiveSlot& s = m_slots[slot];
    const uint32_t sequence = s.sequence.load(kRelaxed);
    s.sequence.store(sequence + 1, kRelaxed);
    storeWords(s.record.words, wordsOf(id, FlowEnd::kLive, g_serial.fetch_add(1, kRelaxed) + 1));
    std::atomic<uint64_t>* c = s.record.counts;
    for (int i = 0; i < kStart; ++i) c[i].store(0, kPublish);
    c[kStart].store(static_cast<uint64_t>(nowMs), kPublish);
    c[kLast].store(static_cast<uint64_t>(nowMs), kPublish);
    s.sequence.store(sequence + 2, std::memory_order_release);
    setLive(slot, true);
  }

  // A copy of a live slot whose flow stayed the same while it was read.
  static bool copy(const LiveSlot& s, FlowRecord* out) {
    for (int attempt = 0; attempt < READ_ATTEMPTS; ++attempt) {
      const uint32_t before = s.sequence.load(std::memory_order_acquire);
      if ((before & 1u) != 0) continue;
      recordOf(loadWords(s.record.words), out);
      loadCounts(s.record.counts, out);
      if (s.sequence.load(kRelaxed) == before) return true;
    }
    return false;
  }

  LiveSlot* m_slots;
  std::atomic<uint64_t>* m_live;
  uint32_t* m_free;
  uint32_t m_size;
  EndedRing* m_ring;
  uint32_t m_freeCount = 0;
  bool m_stacked = false;
};

static_assert(TCP_FIGURE_SLOTS % 64 == 0 && RELAY_FIGURE_SLOTS % 64 == 0, "whole bit words");

// Static storage, zero at load: a slot's pages are touched only once a flow has used it.
LiveSlot g_tcp4Slots[TCP_FIGURE_SLOTS];
LiveSlot g_tcp6Slots[TCP_FIGURE_SLOTS];
LiveSlot g_relaySlots[RELAY_FIGURE_SLOTS];
std::atomic<uint64_t> g_tcp4Live[TCP_FIGURE_SLOTS / 64];
std::atomic<uint64_t> g_tcp6Live[TCP_FIGURE_SLOTS / 64];
std::atomic<uint64_t> g_relayLive[RELAY_FIGURE_SLOTS / 64];
uint32_t g_tcp4Free[TCP_FIGURE_SLOTS];
uint32_t g_tcp6Free[TCP_FIGURE_SLOTS];
EndedRing g_tcpEnded;  // both TCP areas belong to the TUN loop
EndedRing g_relayEnded;

Area g_areas[] = {
    Area(g_tcp4Slots, g_tcp4Live, g_tcp4Free, TCP_FIGURE_SLOTS, &g_tcpEnded),
    Area(g_tcp6Slots, g_tcp6Live, g_tcp6Free, TCP_FIGURE_SLOTS, &g_tcpEnded),
    Area(g_relaySlots, g_relayLive, nullptr, RELAY_FIGURE_SLOTS, &g_relayEnded),
};
EndedRing* const g_rings[] = {&g_tcpEnded, &g_relayEnded};

Area& areaOf(FigureArea area) {
  return g_areas[static_cast<int>(area)];
}

std::mutex g_pullMutex;

// A pull may find this many more live flows than it counted before copying.
constexpr size_t LIVE_SLACK = 64;

}  // namespace

void setFlowFiguresEnabled(bool on) {
  g_enabled.store(on, kRelaxed);
}

bool flowFiguresEnabled() {
  return g_enabled.load(kRelaxed);
}

int32_t startFlowFigures(FigureArea area, const FlowIdentity& id, int64_t nowMs) {
  return areaOf(area).startAny(id, nowMs);
}

bool startFlowFiguresAt(FigureArea area, uint32_t slot, const FlowIdentity& id, int64_t nowMs) {
  return areaOf(area).startAt(slot, id, nowMs);
}

void countFromApp(FigureArea area, uint32_t slot, uint32_t bytes, int64_t nowMs) {
  areaOf(area).count(slot, kPacketsFromApp, bytes, nowMs);
}

void countToApp(FigureArea area, uint32_t slot, uint32_t bytes, int64_t nowMs) {
  areaOf(area).count(slot, kPacketsToApp, bytes, nowMs);
}

void endFlowFigures(FigureArea area, uint32_t slot, FlowEnd end) {
  areaOf(area).end(slot, end);
}

void forgetFlowFigures(FigureArea area) {
  areaOf(area).forget();
}

unsigned char* pullFlowFigures(size_t* count) {
  const std::lock_guard<std::mutex> lock(g_pullMutex);
  *count = 0;
  size_t room = LIVE_SLACK;
  for (const EndedRing* ring : g_rings) room += ring->pending();
  for (const Area& area : g_areas) room += area.liveCount();
  auto* records = static_cast<FlowRecord*>(std::malloc(room * sizeof(FlowRecord)));
  auto* bytes = static_cast<unsigned char*>(std::malloc(room * FLOW_RECORD_SIZE));
  if (records == nullptr || bytes == nullptr) {
    std::free(records);
    std::free(bytes);
    return nullptr;
  }
  // The ended flows first: a flow ended after its ring was read is no longer live when the
  // areas are walked, so it waits for the next pull instead of coming twice in this one.
  size_t n = 0;
  for (EndedRing* ring : g_rings) n += ring->take(records + n, room - n);
  for (const Area& area : g_areas) n += area.copyLive(records + n, room - n);
  for (size_t i = 0; i < n; ++i) encodeFlowRecord(records[i], bytes + i * FLOW_RECORD_SIZE);
  std::free(records);
  *count = n;
  return bytes;
}
