/*
 * Turns an application's ICMPv6 ping into a message on an unprivileged socket, and the answer back
 * into an IPv6 packet. A parsed request only points into the packet it came from, so that packet
 * must stay in place until the send is done. No state is kept between calls: the caller supplies
 * the socket, and for the wrapping the application's address and identifier again.
 */
#include "icmp/icmp_echo6.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace {

constexpr unsigned int ICMPV6_HEADER_SIZE = 8;
constexpr unsigned char HOP_LIMIT = 64;

uint16_t read16(const unsigned char* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

void write16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}

Ipv6Address addressAt(const unsigned char* p) {
  Ipv6Address a;
  std::memcpy(a.bytes, p, IPV6_ADDRESS_SIZE);
  return a;
}

}  // namespace

bool parseEchoRequest6(const unsigned char* packet, unsigned int n, EchoRequest6* request) {
  if (n < IPV6_HEADER_SIZE || (packet[0] >> 4) != 6 || packet[6] != PROTO_ICMPV6) return false;
  const unsigned int length = read16(packet + 4);
  // The check above has made n at least 40, so the subtraction cannot wrap. With n = 47 and a
  // length of 8, 8 > 7 refuses the packet.
  if (length > n - IPV6_HEADER_SIZE || length < ICMPV6_HEADER_SIZE) return false;
  const unsigned char* message = packet + IPV6_HEADER_SIZE;
  if (message[0] != ICMPV6_ECHO_REQUEST || message[1] != 0) return false;
  const Packet6 view(const_cast<unsigned char*>(packet), n);
  // Summed with its stored checksum in place, an intact message gives 0.
  if (view.transportChecksum(length) != 0) return false;
  request->appIP = addressAt(packet + 8);
  request->dstIP = addressAt(packet + 24);
  request->id = read16(message + 4);
  request->sequence = read16(message + 6);
  request->message = message;
  request->messageLength = length;
  return true;
}

int openEchoSocket6() {
  return ::socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMPV6);
}

long sendEchoRequest6(int fd, const EchoRequest6& request) {
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  std::memcpy(&to.sin6_addr, request.dstIP.bytes, IPV6_ADDRESS_SIZE);
  return ::sendto(fd, request.message, request.messageLength, MSG_DONTWAIT,
                  reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

unsigned int buildEchoReply6(const unsigned char* message, unsigned int length,
                             const Ipv6Address& peer, const Ipv6Address& app, uint16_t appId,
                             unsigned char* out, unsigned int capacity) {
  if (length < ICMPV6_HEADER_SIZE || length > 0xFFFF || message[0] != ICMPV6_ECHO_REPLY ||
      message[1] != 0)
    return 0;
  const unsigned int total = IPV6_HEADER_SIZE + length;
  if (total > capacity) return 0;
  // Moved before the header is written, since the message may overlap the first 40 bytes of out.
  std::memmove(out + IPV6_HEADER_SIZE, message, length);
  out[0] = 0x60;
  out[1] = 0;
  out[2] = 0;
  out[3] = 0;
  write16(out + 4, static_cast<uint16_t>(length));
  out[6] = PROTO_ICMPV6;
  out[7] = HOP_LIMIT;
  std::memcpy(out + 8, peer.bytes, IPV6_ADDRESS_SIZE);
  std::memcpy(out + 24, app.bytes, IPV6_ADDRESS_SIZE);
  unsigned char* icmp = out + IPV6_HEADER_SIZE;
  // The identifier is written and the checksum field zeroed before the sum, which covers both.
  write16(icmp + 4, appId);
  icmp[2] = 0;
  icmp[3] = 0;
  const unsigned short sum = Packet6(out, total).transportChecksum(length);
  // Low byte first, as kpx::checksum gives it.
  icmp[2] = static_cast<unsigned char>(sum);
  icmp[3] = static_cast<unsigned char>(sum >> 8);
  return total;
}
