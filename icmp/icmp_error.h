// ICMP errors for the tunnel's applications: what the relay's UDP and echo sockets learn from
// their error queues (IP_RECVERR, IPV6_RECVERR) handed back to the application that sent the
// datagram, as the ICMP or ICMPv6 message that it would have got without the tunnel.
//
// Three steps, each a plain function of its arguments, with no socket call:
// - decodeIcmpError turns one error queue record (the sock_extended_err of the control
//   message, the offender behind it, and the message's name: where the datagram was sent)
//   into an IcmpError that says nothing of the socket API: the kind of error, the MTU where
//   there is one, and the message's source.
// - quoteErrorData takes the bytes of the same error queue message (the quoted start of the
//   relay's datagram, behind its UDP header or from its echo header on) into the quote; the
//   rest of the quote (the application's and the destination's addresses and ports, or its
//   echo identifier, and the TTL or hop limit and ID that it used where they are kept) comes
//   from the flow.
// - buildIcmpError writes the message for the TUN device: an IPv4 packet with an ICMP error,
//   or an IPv6 packet with an ICMPv6 error, from the offender to the application, quoting the
//   application's datagram as it sent it, so that its kernel finds the socket that sent it
//   (Linux matches the inner addresses and ports, or the echo identifier).
//
// IcmpErrorRateLimiter then bounds how many of them reach the applications.
//
// Nothing allocates; any thread, a limiter being used by one thread at a time.
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "common/ipv6_address.h"

struct sock_extended_err;

// What went wrong, independent of the family: buildIcmpError writes the type and code of the
// application's family.
enum class IcmpErrorKind : uint8_t {
  kNetUnreachable,          // IPv4 3/0; ICMPv6 1/0 (no route)
  kHostUnreachable,         // IPv4 3/1; ICMPv6 1/3 (address unreachable)
  kProtocolUnreachable,     // IPv4 3/2; ICMPv6 4/1 (unrecognised next header, pointer 6)
  kPortUnreachable,         // IPv4 3/3; ICMPv6 1/4
  kAdminProhibited,         // IPv4 3/13; ICMPv6 1/1
  kPacketTooBig,            // IPv4 3/4 (fragmentation needed) and ICMPv6 2/0, with the MTU
  kTimeExceeded,            // IPv4 11/0 (TTL); ICMPv6 3/0 (hop limit)
  kReassemblyTimeExceeded,  // IPv4 11/1 (which Linux ignores); ICMPv6 3/1
};

// An address of either family; IcmpError::family says which half counts.
struct IcmpAddress {
  uint32_t v4;  // host order
  Ipv6Address v6;
};

// The application's datagram that the error is about, as the application sent it.
struct QuotedDatagram {
  // PROTO_UDP, or the echo request's protocol: PROTO_ICMP (IPv4), PROTO_ICMPV6 (IPv6).
  uint8_t protocol;
  IcmpAddress app;
  IcmpAddress dst;
  uint16_t appPort;   // the UDP source port; for an echo request, the application's identifier
  uint16_t dstPort;   // the UDP destination port; unused for an echo request
  uint16_t sequence;  // the echo request's sequence; unused for UDP
  uint8_t ttl;        // the TTL or hop limit that the application used (64 where not kept)
  uint16_t ipId;      // the IPv4 identification that it used (0 where not kept)
  bool dontFragment;  // whether its IPv4 header had DF (Linux sets it on every datagram that
                      // fits the path MTU)
  // The bytes that the application sent behind the UDP or echo header: sentLength of them in
  // all, of which the first dataLength (at most sentLength) are at data.
  unsigned int sentLength;
  const unsigned char* data;
  unsigned int dataLength;
  // The UDP or echo checksum that the application sent (in the host-order reading of the
  // field), when checksumKnown. Without it the checksum is computed when the data is all
  // there, and 0 otherwise: Linux reads neither checksum of a quote.
  bool checksumKnown;
  uint16_t checksum;
};

struct IcmpError {
  uint8_t family;  // 4 or 6: the application's, and so the message's
  IcmpErrorKind kind;
  // kPacketTooBig: the largest packet that the path takes, counted in the application's
  // family (a path of the other family differs by the 20 bytes of the headers' sizes).
  uint32_t mtu;
  // The message's source: the router or host that reported the error, or the destination
  // for an error that the relay's own kernel raised.
  IcmpAddress offender;
  // Where the relay's datagram went: the error queue message's name. The caller checks it
  // against the flow's peer.
  IcmpAddress sentTo;
  uint16_t sentToPort;   // 0 for an echo socket
  QuotedDatagram quote;  // filled by the caller (and quoteErrorData)
};

enum class IcmpErrorDecode : uint8_t {
  kRelayable,     // *error holds family, kind, mtu, offender, sentTo and sentToPort
  kNotRelayable,  // a record with no message for the application (see decodeIcmpError)
  kBadAddress,    // the name or the offender missing, too short or of a family that does
                  // not fit the record's origin
};

// Decodes one error queue record: ee is the control message's sock_extended_err (IP_RECVERR
// or IPV6_RECVERR), offender the sockaddr behind it (SO_EE_OFFENDER, offenderLength bytes:
// what the control message holds after ee), destination the message's name
// (destinationLength bytes). The error's family is the name's: AF_INET gives 4, AF_INET6 6
// (an IPv4-mapped name too: an IPv6 flow's datagram that went out over IPv4).
//
// Relayable:
// - SO_EE_ORIGIN_ICMP, IPv4 type 3: codes 0, 6, 11 net unreachable; 1, 7, 8, 12, 14 host
//   unreachable; 2 protocol and 3 port unreachable; 4 packet too big with ee_info as the MTU;
//   9, 10, 13, 15 administratively prohibited. Type 11 code 0 only: Linux drops the
//   reassembly time exceeded (code 1) that it receives. The codes folded together give the
//   application the errno of the one that is written.
// - SO_EE_ORIGIN_ICMP6, ICMPv6 type 1: code 0 net, 2 and 3 host, 4 port unreachable, 1, 5
//   and 6 administratively prohibited; type 2 packet too big (ee_info the MTU); type 3 codes
//   0 and 1; type 4 code 1 (unrecognised next header) protocol unreachable.
// - SO_EE_ORIGIN_LOCAL with EMSGSIZE: the datagram was larger than the path MTU that the
//   relay's kernel knows (it learnt it from an earlier error; the socket does not fragment).
//   It becomes packet too big with ee_info as the MTU, from the destination: the
//   application's kernel takes the MTU from the quoted header whatever the source (Linux
//   IPv4 and IPv6 alike), the router that reported the MTU is no longer known, and the
//   application's own address as a source would be dropped as a martian.
// The offender is the record's (an IPv4-mapped IPv6 address for an IPv4 error on an IPv6
// socket); for a local error, the name's address. An MTU of a path whose family is not the
// application's is adjusted by 20 bytes.
//
// Not relayable: every other origin (timestamps, zero copy, ...), a local error other than
// EMSGSIZE, source route failed (IPv4 3/5: the application sent no source route), redirects,
// source quench, the other parameter problems and every other type or code.
IcmpErrorDecode decodeIcmpError(const sock_extended_err& ee, const sockaddr* offender,
                                socklen_t offenderLength, const sockaddr* destination,
                                socklen_t destinationLength, IcmpError* error);

// Takes the data of the error queue message (length bytes) into quote, whose protocol and,
// for an echo request, appPort (the application's identifier) are set. For UDP the data is
// the start of the payload, and sentLength grows to length if it was smaller. For an echo
// request it starts with the request's header as the relay's socket sent it: the sequence
// is taken from it and the data behind it quoted (sentLength growing likewise). For IPv4
// the checksum that the application sent is worked out from the relay's, its socket's
// identifier changed back to the application's; an ICMPv6 checksum also covers the relay's
// source address, which the data does not hold, and is left unknown. False, with quote
// unchanged, for echo data shorter than the 8-byte header.
bool quoteErrorData(const unsigned char* data, unsigned int length, QuotedDatagram* quote);

// The largest ICMP error packets written: 576 bytes for IPv4 (RFC 1812), 1280 for IPv6 (RFC
// 4443).
constexpr unsigned int ICMP_ERROR_MAX_PACKET = 576;
constexpr unsigned int ICMPV6_ERROR_MAX_PACKET = 1280;

// Writes the message for error into out (capacity bytes): the outer header from the
// offender to the application (IPv4: Packet::buildIPv4Header's; IPv6: hop limit 64), the
// ICMP or ICMPv6 header with the kind's type and code (the MTU for packet too big, at most
// 65535 for IPv4; the pointer 6 for ICMPv6 protocol unreachable), then the quote: the
// application's IP header (from app to dst, its TTL or hop limit, ID and DF, the length of
// the whole datagram that it sent, the IPv4 header checksum), its UDP header (ports, length,
// checksum) or echo request header (type 8 or 128, its identifier and sequence, checksum),
// and as much of the data as fits ICMP_ERROR_MAX_PACKET or ICMPV6_ERROR_MAX_PACKET and
// capacity. A UDP checksum that computes to 0 is written 0xFFFF, as senders do. The data may
// lie anywhere in out. Returns the packet's length; 0, with nothing useful written, for a
// family other than 4 or 6, a protocol that is not UDP or the family's echo, dataLength
// above sentLength, a datagram too long for its length fields, or a capacity below the
// headers (56 bytes for IPv4, 96 for IPv6).
unsigned int buildIcmpError(const IcmpError& error, unsigned char* out, unsigned int capacity);

// The kernel's defaults for the ICMP errors that it sends, which bound the ones written into
// the TUN device too:
// - per source (here the offender; the kernel keys on the peer it sends to, which for the
//   tunnel is the applications' one address): one message every ICMP_ERROR_INTERVAL_MS
//   (net.ipv4.icmp_ratelimit, net.ipv6.icmp.ratelimit) with a burst of ICMP_ERROR_BURST
//   (the kernel's XRLIM_BURST_FACTOR); packet too big is not limited per source (it is not
//   in icmp_ratemask nor in the ICMPv6 one);
// - in all, a bucket of ICMP_ERRORS_BURST credits refilled at ICMP_ERRORS_PER_SECOND
//   (net.ipv4.icmp_msgs_per_sec and icmp_msgs_burst) in steps at least ICMP_ERRORS_REFILL_MS
//   apart (the kernel's HZ / 50). Unlike the kernel this bound applies to packet too big as
//   well, so that no flood of them goes through unbounded; a message costs one credit, where
//   the kernel takes 0 to 2 at random; and the bucket refills whenever time has passed, where
//   the kernel refills only a spent one, from the time of its last refill (which lets a second
//   burst through at once after a quiet time). A message refused per source takes no credit,
//   as in the kernel since 6.11.
constexpr int64_t ICMP_ERROR_INTERVAL_MS = 1000;
constexpr unsigned int ICMP_ERROR_BURST = 6;
constexpr unsigned int ICMP_ERRORS_PER_SECOND = 1000;
constexpr unsigned int ICMP_ERRORS_BURST = 50;
constexpr int64_t ICMP_ERRORS_REFILL_MS = 20;

// The bounds of an IcmpErrorRateLimiter: the kernel's by default.
struct IcmpRateLimits {
  int64_t intervalMs = ICMP_ERROR_INTERVAL_MS;
  unsigned int burst = ICMP_ERROR_BURST;
  unsigned int perSecond = ICMP_ERRORS_PER_SECOND;
  unsigned int globalBurst = ICMP_ERRORS_BURST;
};

// The two bounds over a fixed table of ICMP_RATE_SLOTS buckets chosen by a hash of the
// offender. A source whose slot is held by another source with a bucket not yet full again
// shares that bucket: no source ever gets more than its share, and two busy sources that
// collide get one share between them. Times are milliseconds of a monotonic clock, passed
// in; a time before the last one counts as no time passed.
class IcmpErrorRateLimiter {
 public:
  static constexpr unsigned int ICMP_RATE_SLOTS = 64;

  explicit IcmpErrorRateLimiter(const IcmpRateLimits& limits = IcmpRateLimits())
      : m_limits(limits), m_credit(limits.globalBurst) {}

  // True when the message for error may be written now, which then counts against the
  // bounds.
  bool allow(const IcmpError& error, int64_t nowMs);

 private:
  struct Slot {
    uint32_t key;
    bool used;
    int64_t lastMs;
    int64_t tokensMs;  // up to burst * intervalMs
  };
  bool globalCredit(int64_t nowMs);
  bool sourceAllows(uint32_t key, int64_t nowMs);

  IcmpRateLimits m_limits;
  Slot m_slots[ICMP_RATE_SLOTS] = {};
  unsigned int m_credit;
  int64_t m_stampMs = 0;
};
