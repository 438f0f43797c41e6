/*
 * Lays out the fixed IPv6 header at its wire offsets; the caller must supply 40 writable bytes, as
 * no length is checked here.
 */
#include "packet/ip_header.h"

#include <cstring>

#include "common/byte_order.h"
#include "common/net_constants.h"

void writeIpv6Header(unsigned char* out, uint16_t payloadLength, uint8_t nextHeader,
                     uint8_t hopLimit, const Ipv6Address& src, const Ipv6Address& dst) {
  kpx::write32(out, 0x60000000u);
  kpx::write16(out + 4, payloadLength);
  out[6] = nextHeader;
  out[7] = hopLimit;
  std::memcpy(out + 8, src.bytes, IPV6_ADDRESS_SIZE);
  std::memcpy(out + 24, dst.bytes, IPV6_ADDRESS_SIZE);
}
