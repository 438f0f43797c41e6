#include "capture/pcap_format.h"

#include <cstdio>
#include <cstring>

#include "common/net_constants.h"

namespace {

template <class T>
unsigned char* put(unsigned char* out, T value) {
  std::memcpy(out, &value, sizeof value);
  return out + sizeof value;
}

void putBigEndian16(unsigned char* out, unsigned int value) {
  out[0] = static_cast<unsigned char>(value >> 8);
  out[1] = static_cast<unsigned char>(value);
}

}  // namespace

void putPcapFileHeader(unsigned char* out) {
  out = put(out, PCAP_MAGIC);
  out = put(out, PCAP_VERSION_MAJOR);
  out = put(out, PCAP_VERSION_MINOR);
  out = put(out, int32_t{0});   // the time zone: UTC
  out = put(out, uint32_t{0});  // the accuracy of the timestamps, unused
  out = put(out, PCAP_SNAPLEN);
  put(out, PCAP_LINKTYPE_RAW);
}

void putPcapRecordHeader(unsigned char* out, uint32_t seconds, uint32_t microseconds,
                         uint32_t length) {
  out = put(out, seconds);
  out = put(out, microseconds);
  out = put(out, length);  // the bytes in the file
  put(out, length);        // the bytes of the packet: the same, none is cut
}

size_t putLostMarker(unsigned char* out, uint32_t lost) {
  char text[LOST_MARKER_MAX - IPV4_HEADER_SIZE];
  const int n = std::snprintf(text, sizeof text, "kpx capture: %u packets lost", lost);
  const size_t length = IPV4_HEADER_SIZE + static_cast<size_t>(n);
  std::memset(out, 0, IPV4_HEADER_SIZE);
  out[0] = 0x45;
  putBigEndian16(out + 2, static_cast<unsigned int>(length));
  out[9] = LOST_MARKER_PROTOCOL;
  // Addresses and TTL 0: the sum is of the first three words alone.
  uint32_t sum = (uint32_t{out[0]} << 8 | out[1]) + (uint32_t{out[2]} << 8 | out[3]) + out[9];
  sum = (sum & 0xffff) + (sum >> 16);
  putBigEndian16(out + 10, ~sum & 0xffff);
  std::memcpy(out + IPV4_HEADER_SIZE, text, static_cast<size_t>(n));
  return length;
}

bool isLostMarker(const unsigned char* packet, size_t length) {
  static const unsigned char zeros[8] = {};
  return length >= IPV4_HEADER_SIZE && packet[0] == 0x45 && packet[9] == LOST_MARKER_PROTOCOL &&
         std::memcmp(packet + 12, zeros, sizeof zeros) == 0;
}
