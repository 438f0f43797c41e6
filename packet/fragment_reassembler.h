// Reassembly of fragmented datagrams that applications send into the tunnel, IPv4 and IPv6
// alike, so that a datagram larger than the MTU can leave through its flow socket whole.
//
// One reassembler serves both families: a small layer per family reads a fragment's key
// (addresses, identification, protocol), offset and data, and writes the header of the whole
// datagram; the slots, the bounds and the rules are the same for both.
//
// Bounded in every way: the memory is allocated once, when the reassembler is made (once
// per run of the loop that owns it), for at most `maxDatagrams` datagrams in reassembly at
// once, of either family, each of them up to REASSEMBLED_MAX bytes; the bytes of
// data held by all of them together are capped at `maxBytes`; a datagram not complete
// `timeoutMs` after its first fragment is dropped. When a new datagram finds no free slot, or
// its fragment would pass the byte cap, the oldest datagrams make room (counted as evicted).
//
// Fragments are never merged where they disagree: a fragment that overlaps data already
// held (a duplicate included), one that reaches past the datagram's end, a second last
// fragment or one of another total length, a fragment whose data is not a multiple of 8
// bytes though more follow, and a datagram that would pass REASSEMBLED_MAX bytes each
// drop the whole datagram. Every drop is counted by its reason, here and as
// ERR_FRAGMENT_DROPPED with the reason as detail. Stale datagrams are dropped when the next
// fragment arrives (no timer wakes anyone).
//
// A dropped datagram, whatever the reason, can never be made whole, so it is remembered (its
// key: family, addresses, protocol, identification) for `timeoutMs` after its drop, in a
// record of `maxDropped` datagrams allocated with the slots; the oldest entry gives way to a
// new one. A fragment of a remembered datagram is dropped at once and counted as kLate: it
// takes no slot and no bytes. A fragment whose datagram has left the record (more than
// `maxDropped` drops since, or its time over) starts a new datagram, which times out.
//
// Nothing here allocates after construction, makes a system call or takes a lock; one thread
// uses a reassembler.
#pragma once

#include <cstdint>
#include <memory>

struct ReassemblyLimits {
  unsigned int maxDatagrams = 8;
  unsigned int maxBytes = 3 * 65535;
  uint32_t timeoutMs = 5000;
  unsigned int maxDropped = 16;  // dropped datagrams remembered at once
};

enum class ReassemblyDrop : uint8_t {
  kTimeout,       // not complete in time
  kEvicted,       // made room for a newer datagram
  kOverlap,       // a fragment over data already held
  kInconsistent,  // lengths that disagree: past the end, a second end, data not in 8s
  kTooLarge,      // more than REASSEMBLED_MAX bytes
  kLate,          // a fragment of a datagram dropped already (one of the reasons above)
  kCount
};

// The largest whole datagram, header included, of either family: the largest IPv4 packet,
// which is what the loops' packet buffers hold. So an IPv4 datagram carries up to 65,507
// bytes of UDP data and an IPv6 one up to 65,487 (IPv6 itself would allow 65,527).
constexpr unsigned int REASSEMBLED_MAX = 65535;

// A fragment of a UDP datagram with a sound IPv4 header (checkIpv4Header, packet/ip_header.h:
// version 4, a header of 20 to 60 bytes with its checksum right, a total length within the n
// bytes): more fragments or an offset, protocol UDP.
bool isIpv4UdpFragment(const unsigned char* packet, unsigned int n);

// An IPv6 packet whose next header is Fragment (44), the fragment header directly behind the
// fixed header and UDP behind it: a sound fixed header (checkIpv6Header: version 6, a payload
// length within the n bytes) and a payload of at least the fragment header's 8 bytes. No
// other extension header is walked.
bool isIpv6UdpFragment(const unsigned char* packet, unsigned int n);

class FragmentReassembler {
 public:
  // Allocates the memory for the limits; when that fails, ok() is false and every fragment
  // is dropped (counted as evicted).
  explicit FragmentReassembler(const ReassemblyLimits& limits = ReassemblyLimits());
  bool ok() const { return m_limits.maxDatagrams > 0; }
  ~FragmentReassembler();
  FragmentReassembler(const FragmentReassembler&) = delete;
  FragmentReassembler& operator=(const FragmentReassembler&) = delete;

  enum class Result {
    kNotFragment,  // a whole IPv4 datagram: the caller goes on with it as it is
    kPending,      // kept; the datagram is not complete yet
    kComplete,     // *whole holds the complete datagram until the next call
    kDropped,      // this fragment and its datagram are gone (counted)
  };

  // Takes one packet of n bytes that isIpv4UdpFragment or isIpv6UdpFragment accepted (an
  // IPv4 packet without fragment bits gives kNotFragment). At the last missing fragment,
  // *whole and *wholeLength give the datagram: for IPv4 the first fragment's header with the
  // total length of the whole, no fragment bits and a fresh checksum; for IPv6 the first
  // fragment's fixed header with the payload length of the whole and the fragment header's
  // next header, the fragment header left out; then all of the data. An IPv6 fragment of
  // offset 0 without more to follow (an atomic fragment) is a whole datagram of its own,
  // apart from any datagram in reassembly with the same identification (RFC 6946).
  Result add(const unsigned char* packet, unsigned int n, uint64_t nowMs,
             const unsigned char** whole, unsigned int* wholeLength);

  // Drops every datagram past its timeout at nowMs.
  void expire(uint64_t nowMs);

  // Datagrams and bytes of data held now; dropped datagrams remembered at nowMs; drops by
  // reason since construction.
  unsigned int pendingDatagrams() const;
  unsigned int droppedDatagrams(uint64_t nowMs) const;
  unsigned int pendingBytes() const { return m_pendingBytes; }
  uint64_t drops(ReassemblyDrop reason) const { return m_drops[static_cast<int>(reason)]; }

  struct Key;
  struct Fragment;

 private:
  struct Slot;
  struct DroppedDatagram;
  Slot* find(const Fragment& f);
  Slot* take(uint64_t nowMs);
  Slot* oldest(const Slot* except);
  void drop(Slot& slot, ReassemblyDrop reason, uint64_t nowMs);
  void count(ReassemblyDrop reason);
  void remember(const Key& key, uint64_t nowMs);
  bool wasDropped(const Key& key, uint64_t nowMs);
  Result keep(Slot& s, const Fragment& f, uint64_t nowMs);
  void finish(Slot& s, const unsigned char** whole, unsigned int* wholeLength);

  ReassemblyLimits m_limits;
  std::unique_ptr<Slot[]> m_slots;
  std::unique_ptr<unsigned char[]> m_memory;
  std::unique_ptr<DroppedDatagram[]> m_dropped;  // maxDropped, a ring: m_nextDropped is next
  unsigned int m_nextDropped = 0;
  unsigned int m_pendingBytes = 0;
  uint64_t m_drops[static_cast<int>(ReassemblyDrop::kCount)] = {};
};
