// The classic pcap file format as the packet capture writes it: a file header, then one
// record per packet (its header, then the packet). Link type LINKTYPE_RAW (101): each packet
// starts with its IP header, IPv4 or IPv6, with nothing before it. Timestamps in
// microseconds; every field in the byte order of the machine that writes, which the magic
// number tells readers.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t PCAP_MAGIC = 0xa1b2c3d4;  // microsecond timestamps
constexpr uint16_t PCAP_VERSION_MAJOR = 2;
constexpr uint16_t PCAP_VERSION_MINOR = 4;
constexpr uint32_t PCAP_LINKTYPE_RAW = 101;
// Every packet is kept whole: none is longer than this.
constexpr uint32_t PCAP_SNAPLEN = 65535;
constexpr size_t PCAP_FILE_HEADER_SIZE = 24;
constexpr size_t PCAP_RECORD_HEADER_SIZE = 16;

// The 24 bytes of the file header.
void putPcapFileHeader(unsigned char* out);
// The 16 bytes of a record's header, for a packet of length bytes kept whole.
void putPcapRecordHeader(unsigned char* out, uint32_t seconds, uint32_t microseconds,
                         uint32_t length);

// The packet that marks where packets were lost: IPv4 from 0.0.0.0 to 0.0.0.0, protocol 253
// (reserved for experiments, RFC 3692), TTL 0, a valid header checksum, and as its payload
// the text "kpx capture: N packets lost". Written into out, which holds LOST_MARKER_MAX
// bytes; returns its length.
constexpr size_t LOST_MARKER_MAX = 64;
constexpr uint8_t LOST_MARKER_PROTOCOL = 253;
size_t putLostMarker(unsigned char* out, uint32_t lost);
// Whether a packet is such a marker.
bool isLostMarker(const unsigned char* packet, size_t length);
