// One UDP datagram that an application sent into the tunnel, IPv4 or IPv6, as the relay
// takes it from the TUN loop: its protocol and lengths checked, its data found, its flow
// looked up by its key. The checksums are the TUN loop's to check (link/udp_link.h): it
// validated the packet as it read it from the device, and the link carries nothing else.
//
// A view over the caller's buffer; nothing is copied or allocated. Relay thread only.
#pragma once

#include "udp/flow_socket.h"

struct UDPCacheEntry;

class OutgoingDatagram {
 public:
  // Takes the length bytes at packet when they are a datagram the relay carries: an IPv4
  // UDP packet whose header (at least 20 bytes), total length and UDP length fit each other
  // and the bytes received (logged and counted as ERR_INVALID_PACKET, detail 0, when not), or
  // an IPv6 UDP packet without extension headers whose payload length and UDP length fit
  // (ERR_INVALID_PACKET with detail 6 when not, ERR_IPV6_NOT_CARRIED with the next header
  // when it is not UDP). No checksum is summed. False after counting.
  bool parse(unsigned char* packet, unsigned int length);

  // The datagram's flow, touched, or a new one (addOrRetrieveEntry); null when none can be
  // had.
  UDPCacheEntry* findFlow() const;
  // The datagram's flow when there is one, untouched; null when not. O(1).
  UDPCacheEntry* knownFlow() const;
  // Whether the datagram belongs to flow. O(1).
  bool belongsTo(const UDPCacheEntry& flow) const;

  // The data as far as the UDP length says; empty for an empty datagram.
  const unsigned char* data() const { return m_packet + m_dataOffset; }
  unsigned int dataLength() const { return m_dataLength; }
  // The TTL or hop limit, and DF, that the datagram is to leave with.
  SendOptions sendOptions() const { return sendOptionsOf(m_packet); }

 private:
  // find(view) on a view of the datagram in its family's packet class.
  template <typename Find>
  UDPCacheEntry* lookUp(Find find) const;

  unsigned char* m_packet = nullptr;
  unsigned int m_length = 0;
  unsigned int m_dataOffset = 0;
  unsigned int m_dataLength = 0;
  bool m_ipv6 = false;
};
