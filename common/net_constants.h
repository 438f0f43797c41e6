// Fixed addresses, ports and sizes of the tunnel. Addresses are host-order numbers whose
// most significant byte is the first byte on the wire; ports are host-order numbers.
#pragma once

#include <cstdint>

constexpr uint32_t TUN_LOCAL_ADDRESS = 0xAC15275B;   // 172.21.39.91, the TUN interface
constexpr uint32_t REDIRECT_ADDRESS = 0xCB007125;    // 203.0.113.37, routed into the tunnel
constexpr uint32_t TUNNEL_DNS_ADDRESS = 0x09090909;  // 9.9.9.9
constexpr uint32_t LOOPBACK_ADDRESS = 0x7F000001;    // 127.0.0.1
constexpr uint16_t TCP_PROXY_PORT = 1337;
constexpr uint16_t UDP_CTRL_PORT = 1338;
constexpr uint16_t DNS_PORT = 53;

// IP protocol numbers, as the IPv4 protocol field and the IPv6 next header carry them.
constexpr uint8_t PROTO_ICMP = 1;
constexpr uint8_t PROTO_TCP = 6;
constexpr uint8_t PROTO_UDP = 17;
constexpr uint8_t PROTO_ICMPV6 = 58;

// Every packet buffer holds the largest IPv4 packet, so that a TUN device of any MTU up to
// 65535 works: no read cuts a packet. Buffers of this size live on the heap, made once per
// run, never on a host thread's stack.
constexpr unsigned int PACKET_BUFFER_SIZE = 65535;

// Header sizes. IPv4's is the shortest (no options) unless said otherwise.
constexpr unsigned int IPV4_HEADER_SIZE = 20;
constexpr unsigned int IPV4_MAX_HEADER_SIZE = 60;  // IHL 15
constexpr unsigned int IPV6_HEADER_SIZE = 40;      // the fixed header
constexpr unsigned int IPV6_FRAGMENT_HEADER_SIZE = 8;
constexpr unsigned int UDP_HEADER_SIZE = 8;
constexpr unsigned int ICMP_HEADER_SIZE = 8;  // ICMP and ICMPv6 alike: type, code, checksum, 4
// An IP header and a UDP header: where a datagram's data begins.
constexpr unsigned int IPV4_UDP_HEADERS = IPV4_HEADER_SIZE + UDP_HEADER_SIZE;
constexpr unsigned int IPV6_UDP_HEADERS = IPV6_HEADER_SIZE + UDP_HEADER_SIZE;
// The largest IPv4 packet, and the largest IPv6 one without a jumbo payload (40 bytes and a
// payload of 65,535).
constexpr unsigned int IPV4_MAX_PACKET = 0xFFFF;
constexpr unsigned int IPV6_MAX_PACKET = IPV6_HEADER_SIZE + 0xFFFF;
// The hop limit of every IPv6 header written here.
constexpr unsigned char IPV6_HOP_LIMIT = 64;

// The most UDP data that one IPv4 packet carries behind 20 + 8 header bytes.
constexpr unsigned int MAX_UDP_DATA = PACKET_BUFFER_SIZE - IPV4_UDP_HEADERS;
