/*
 * Both public tests negate one matcher, called with opposite directions, so a packet it cannot
 * parse or recognise is taken. No state is kept between calls.
 */
#include "capture/capture_tap.h"

#include <cstdint>
#include <cstring>

#include "common/net_constants.h"
#include "common/net_constants6.h"

namespace {

// The address holds its first octet in the high byte, so it is laid out in network order before
// comparing, whatever the host's byte order.
bool isAddress4(const unsigned char* at, uint32_t address) {
  const unsigned char bytes[4] = {
      static_cast<unsigned char>(address >> 24), static_cast<unsigned char>(address >> 16),
      static_cast<unsigned char>(address >> 8), static_cast<unsigned char>(address)};
  return std::memcmp(at, bytes, sizeof bytes) == 0;
}

bool isPort(const unsigned char* at, uint16_t port) {
  return at[0] == (port >> 8) && at[1] == (port & 0xff);
}

// A leg of the proxy: TCP between the redirect address and the proxy's address and port, in
// the direction given (toProxy: REDIRECT to the proxy; else the proxy to REDIRECT).
bool proxyLeg(const unsigned char* packet, size_t length, bool toProxy) {
  // Reads a byte before any length check: callers must rule out length 0 first.
  const unsigned int version = packet[0] >> 4;
  if (version == 4 && length >= IPV4_HEADER_SIZE) {
    // The low nibble counts 4-byte words: 0x45 gives 5 * 4 = 20; options push the ports further.
    const size_t tcp = (packet[0] & 0x0fu) * 4u;
    // The 4 bytes past the IP header are the two TCP ports.
    if (packet[9] != PROTO_TCP || tcp < IPV4_HEADER_SIZE || length < tcp + 4) return false;
    const unsigned char* local = packet + (toProxy ? 16 : 12);
    const unsigned char* redirect = packet + (toProxy ? 12 : 16);
    return isAddress4(local, TUN_LOCAL_ADDRESS) && isAddress4(redirect, REDIRECT_ADDRESS) &&
           isPort(packet + tcp + (toProxy ? 2 : 0), TCP_PROXY_PORT);
  }
  if (version == 6 && length >= IPV6_HEADER_SIZE + 4) {
    // Extension headers are not walked, so TCP behind one does not match and is taken.
    if (packet[6] != PROTO_TCP) return false;
    const unsigned char* local = packet + (toProxy ? 24 : 8);
    const unsigned char* redirect = packet + (toProxy ? 8 : 24);
    return std::memcmp(local, TUN_LOCAL_ADDRESS6.bytes, IPV6_ADDRESS_SIZE) == 0 &&
           std::memcmp(redirect, REDIRECT_ADDRESS6.bytes, IPV6_ADDRESS_SIZE) == 0 &&
           isPort(packet + IPV6_HEADER_SIZE + (toProxy ? 2 : 0), TCP_PROXY_PORT);
  }
  return false;
}

}  // namespace

bool capturedAsRead(const unsigned char* packet, size_t length) {
  return length == 0 || !proxyLeg(packet, length, false);
}

bool capturedAsWritten(const unsigned char* packet, size_t length) {
  return length == 0 || !proxyLeg(packet, length, true);
}
