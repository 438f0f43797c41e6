// Reassembly of fragmented IPv4 datagrams that applications send into the tunnel, so that a
// datagram larger than the MTU can leave through its flow socket whole.
//
// Bounded in every way: the memory is allocated once, when the reassembler is made (once
// per run of the loop that owns it), for at most `maxDatagrams` datagrams in reassembly at
// once, each of them up to the 65,535 bytes of an IPv4 packet; the bytes of data held by all
// of them together are capped at `maxBytes`; a datagram not complete `timeoutMs` after its
// first fragment is dropped. When a new datagram finds no free slot, or its fragment would
// pass the byte cap, the oldest datagrams make room (counted as evicted).
//
// Fragments are never merged where they disagree: a fragment that overlaps data already
// held (a duplicate included), one that reaches past the datagram's end, a second last
// fragment or one of another total length, a fragment whose data is not a multiple of 8
// bytes though more follow, and a datagram that would pass 65,535 bytes each drop the whole
// datagram and whatever arrives for it until it times out as a new one. Every drop is counted by
// its reason, here and as ERR_FRAGMENT_DROPPED with the reason as detail. Stale datagrams are
// dropped when the next fragment arrives (no timer wakes anyone). Nothing here allocates after
// construction, makes a system call or takes a lock; one thread uses a reassembler.
#pragma once

#include <cstdint>
#include <memory>

struct ReassemblyLimits {
  unsigned int maxDatagrams = 8;
  unsigned int maxBytes = 3 * 65535;
  uint32_t timeoutMs = 5000;
};

enum class ReassemblyDrop : uint8_t {
  kTimeout,       // not complete in time
  kEvicted,       // made room for a newer datagram
  kOverlap,       // a fragment over data already held
  kInconsistent,  // lengths that disagree: past the end, a second end, data not in 8s
  kTooLarge,      // more than an IPv4 packet can hold
  kCount
};

class Ipv4Reassembler {
 public:
  // Allocates the memory for the limits; when that fails, ok() is false and every fragment
  // is dropped (counted as evicted).
  explicit Ipv4Reassembler(const ReassemblyLimits& limits = ReassemblyLimits());
  bool ok() const { return m_limits.maxDatagrams > 0; }
  ~Ipv4Reassembler();
  Ipv4Reassembler(const Ipv4Reassembler&) = delete;
  Ipv4Reassembler& operator=(const Ipv4Reassembler&) = delete;

  enum class Result {
    kNotFragment,  // a whole datagram: the caller goes on with it as it is
    kPending,      // kept; the datagram is not complete yet
    kComplete,     // *whole holds the complete datagram until the next call
    kDropped,      // this fragment and its datagram are gone (counted)
  };

  // Takes one IPv4 packet of n bytes whose header the caller has checked (version 4, header
  // checksum, total length within n). At the last missing fragment, *whole and *wholeLength
  // give the datagram: the first fragment's header with the total length of the whole, no
  // fragment bits and a fresh checksum, then all of the data.
  Result add(const unsigned char* packet, unsigned int n, uint64_t nowMs,
             const unsigned char** whole, unsigned int* wholeLength);

  // Drops every datagram past its timeout at nowMs.
  void expire(uint64_t nowMs);

  // Datagrams and bytes of data held now; drops by reason since construction.
  unsigned int pendingDatagrams() const;
  unsigned int pendingBytes() const { return m_pendingBytes; }
  uint64_t drops(ReassemblyDrop reason) const { return m_drops[static_cast<int>(reason)]; }

 private:
  struct Slot;
  Slot* find(uint32_t src, uint32_t dst, uint16_t id, uint8_t protocol);
  Slot* take(uint64_t nowMs);
  Slot* oldest(const Slot* except);
  void drop(Slot& slot, ReassemblyDrop reason);

  ReassemblyLimits m_limits;
  std::unique_ptr<Slot[]> m_slots;
  std::unique_ptr<unsigned char[]> m_memory;
  unsigned int m_pendingBytes = 0;
  uint64_t m_drops[static_cast<int>(ReassemblyDrop::kCount)] = {};
};
