#include "icmp/icmp_echo.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "common/net_constants.h"
#include "packet/checksum.h"
#include "packet/packet.h"

namespace {

constexpr unsigned int MAX_IPV4_PACKET = 65535;

uint16_t read16(const unsigned char* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

void write16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}

uint32_t read32(const unsigned char* p) {
  return (static_cast<uint32_t>(read16(p)) << 16) | read16(p + 2);
}

// Stores a checksum as kpx::checksum gives it: low byte first.
void storeChecksum(unsigned char* at, unsigned short sum) {
  at[0] = static_cast<unsigned char>(sum);
  at[1] = static_cast<unsigned char>(sum >> 8);
}

}  // namespace

bool parseEchoRequest(const unsigned char* packet, unsigned int n, EchoRequest* request) {
  if (n < 20 || (packet[0] >> 4) != 4) return false;
  const unsigned int h = (packet[0] & 0x0Fu) * 4u;
  const unsigned int total = read16(packet + 2);
  if (h < 20 || total > n || total < h + ICMP_HEADER_SIZE) return false;
  if (packet[9] != PROTO_ICMP) return false;
  // A fragment (more fragments, or an offset) is not a whole message.
  if ((read16(packet + 6) & 0x3FFFu) != 0) return false;
  if (kpx::checksum(packet, h) != 0) return false;
  const unsigned char* message = packet + h;
  const unsigned int length = total - h;
  if (message[0] != ICMP_ECHO_REQUEST || message[1] != 0) return false;
  if (kpx::checksum(message, length) != 0) return false;
  request->appIP = read32(packet + 12);
  request->dstIP = read32(packet + 16);
  request->id = read16(message + 4);
  request->sequence = read16(message + 6);
  request->message = message;
  request->messageLength = length;
  return true;
}

int openEchoSocket() {
  return ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
}

long sendEchoRequest(int fd, const EchoRequest& request) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(request.dstIP);
  return ::sendto(fd, request.message, request.messageLength, MSG_DONTWAIT,
                  reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

unsigned int buildEchoReply(const unsigned char* message, unsigned int length, uint32_t peerIP,
                            uint32_t appIP, uint16_t appId, unsigned char* out,
                            unsigned int capacity) {
  if (length < ICMP_HEADER_SIZE || message[0] != ICMP_ECHO_REPLY || message[1] != 0) return 0;
  const unsigned int total = 20 + length;
  if (total > capacity || total > MAX_IPV4_PACKET) return 0;
  std::memmove(out + 20, message, length);
  unsigned char* icmp = out + 20;
  write16(icmp + 4, appId);
  icmp[2] = 0;
  icmp[3] = 0;
  storeChecksum(icmp + 2, kpx::checksum(icmp, length));
  Packet::buildIPv4Header(out, static_cast<unsigned short>(total), PROTO_ICMP, peerIP, appIP);
  return total;
}
