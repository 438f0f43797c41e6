#include "icmp/icmp_echo.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "common/byte_order.h"
#include "packet/checksum.h"
#include "packet/ip_header.h"
#include "packet/packet.h"
#include "packet/packet6.h"

namespace {

// What differs between the families; the steps below are written once over it. The numbers
// first: the IP header in front of a message, the echo types, the socket, the longest message
// that the header's length field allows.
template <class A, unsigned int Header, uint8_t Request, uint8_t Reply, int Domain, int Protocol,
          unsigned int MaxMessage>
struct EchoNumbers {
  using Address = A;
  static constexpr unsigned int HEADER = Header;
  static constexpr uint8_t REQUEST = Request;
  static constexpr uint8_t REPLY = Reply;
  static constexpr int DOMAIN = Domain;
  static constexpr int PROTOCOL = Protocol;
  static constexpr unsigned int MAX_MESSAGE = MaxMessage;
};

struct Echo4 : EchoNumbers<uint32_t, IPV4_HEADER_SIZE, ICMP_ECHO_REQUEST, ICMP_ECHO_REPLY, AF_INET,
                           IPPROTO_ICMP, IPV4_MAX_PACKET - IPV4_HEADER_SIZE> {
  // The message of the packet and its length by the header's lengths, or null.
  static const unsigned char* message(const unsigned char* p, unsigned int n,
                                      unsigned int* length) {
    if (n < IPV4_HEADER_SIZE || (p[0] >> 4) != 4 || p[9] != PROTO_ICMP) return nullptr;
    const unsigned int h = ipv4HeaderLength(p);
    const unsigned int total = kpx::read16(p + 2);
    if (h < IPV4_HEADER_SIZE || total > n || total < h + ICMP_HEADER_SIZE) return nullptr;
    *length = total - h;
    return p + h;
  }
  // The checks that message() leaves out: a fragment (more fragments, or an offset) is not a
  // whole message; the header and ICMP checksums.
  static bool verified(const unsigned char* p, unsigned int n, const unsigned char* message,
                       unsigned int length) {
    return (kpx::read16(p + 6) & 0x3FFFu) == 0 &&
           checkIpv4Header(p, n) == Ipv4HeaderCheck::kSound && kpx::checksum(message, length) == 0;
  }
  static Address src(const unsigned char* p) { return kpx::read32(p + 12); }
  static Address dst(const unsigned char* p) { return kpx::read32(p + 16); }

  static socklen_t destination(const Address& a, sockaddr_storage* to) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(a);
    std::memcpy(to, &in, sizeof in);
    return sizeof in;
  }
  // The message of length bytes at out + HEADER, its checksum field 0: its checksum and the
  // IP header in front.
  static void finish(unsigned char* out, unsigned int length, const Address& peer,
                     const Address& app) {
    unsigned char* icmp = out + HEADER;
    kpx::storeChecksum(icmp + 2, kpx::checksum(icmp, length));
    Packet::buildIPv4Header(out, static_cast<unsigned short>(HEADER + length), PROTO_ICMP, peer,
                            app);
  }
};

struct Echo6 : EchoNumbers<Ipv6Address, IPV6_HEADER_SIZE, ICMPV6_ECHO_REQUEST, ICMPV6_ECHO_REPLY,
                           AF_INET6, IPPROTO_ICMPV6, 0xFFFF> {
  static const unsigned char* message(const unsigned char* p, unsigned int n,
                                      unsigned int* length) {
    if (checkIpv6Header(p, n) != Ipv6HeaderCheck::kSound || p[6] != PROTO_ICMPV6) return nullptr;
    const unsigned int payload = kpx::read16(p + 4);
    if (payload < ICMP_HEADER_SIZE) return nullptr;
    *length = payload;
    return p + IPV6_HEADER_SIZE;
  }
  // The ICMPv6 checksum, over the pseudo-header and the message.
  static bool verified(const unsigned char* p, unsigned int n, const unsigned char*,
                       unsigned int length) {
    return Packet6(const_cast<unsigned char*>(p), n).transportChecksum(length) == 0;
  }
  static Address src(const unsigned char* p) { return ipv6AddressAt(p + 8); }
  static Address dst(const unsigned char* p) { return ipv6AddressAt(p + 24); }

  static socklen_t destination(const Address& a, sockaddr_storage* to) {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    std::memcpy(&in6.sin6_addr, a.bytes, IPV6_ADDRESS_SIZE);
    std::memcpy(to, &in6, sizeof in6);
    return sizeof in6;
  }
  static void finish(unsigned char* out, unsigned int length, const Address& peer,
                     const Address& app) {
    writeIpv6Header(out, static_cast<uint16_t>(length), PROTO_ICMPV6, IPV6_HOP_LIMIT, peer, app);
    kpx::storeChecksum(out + HEADER + 2, Packet6(out, HEADER + length).transportChecksum(length));
  }
};

template <class Family>
bool readEcho(const unsigned char* packet, unsigned int n,
              EchoRequestOf<typename Family::Address>* request) {
  unsigned int length = 0;
  const unsigned char* message = Family::message(packet, n, &length);
  if (message == nullptr || message[0] != Family::REQUEST || message[1] != 0) return false;
  request->appIP = Family::src(packet);
  request->dstIP = Family::dst(packet);
  request->id = kpx::read16(message + 4);
  request->sequence = kpx::read16(message + 6);
  request->message = message;
  request->messageLength = length;
  return true;
}

template <class Family>
bool parseEcho(const unsigned char* packet, unsigned int n,
               EchoRequestOf<typename Family::Address>* request) {
  EchoRequestOf<typename Family::Address> read;
  if (!readEcho<Family>(packet, n, &read) ||
      !Family::verified(packet, n, read.message, read.messageLength))
    return false;
  *request = read;
  return true;
}

template <class Family>
int openEcho() {
  return ::socket(Family::DOMAIN, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, Family::PROTOCOL);
}

template <class Family>
long sendEcho(int fd, const EchoRequestOf<typename Family::Address>& request) {
  sockaddr_storage to;
  const socklen_t toLength = Family::destination(request.dstIP, &to);
  return ::sendto(fd, request.message, request.messageLength, MSG_DONTWAIT,
                  reinterpret_cast<const sockaddr*>(&to), toLength);
}

template <class Family>
unsigned int buildReply(const unsigned char* message, unsigned int length,
                        const typename Family::Address& peer, const typename Family::Address& app,
                        uint16_t appId, unsigned char* out, unsigned int capacity) {
  if (length < ICMP_HEADER_SIZE || length > Family::MAX_MESSAGE || message[0] != Family::REPLY ||
      message[1] != 0)
    return 0;
  const unsigned int total = Family::HEADER + length;
  if (total > capacity) return 0;
  unsigned char* icmp = out + Family::HEADER;
  std::memmove(icmp, message, length);
  kpx::write16(icmp + 4, appId);
  icmp[2] = 0;
  icmp[3] = 0;
  Family::finish(out, length, peer, app);
  return total;
}

}  // namespace

bool parseEchoRequest(const unsigned char* packet, unsigned int n, EchoRequest* request) {
  return parseEcho<Echo4>(packet, n, request);
}
bool parseEchoRequest6(const unsigned char* packet, unsigned int n, EchoRequest6* request) {
  return parseEcho<Echo6>(packet, n, request);
}

bool readEchoRequest(const unsigned char* packet, unsigned int n, EchoRequest* request) {
  return readEcho<Echo4>(packet, n, request);
}
bool readEchoRequest6(const unsigned char* packet, unsigned int n, EchoRequest6* request) {
  return readEcho<Echo6>(packet, n, request);
}

int openEchoSocket() {
  return openEcho<Echo4>();
}
int openEchoSocket6() {
  return openEcho<Echo6>();
}

long sendEchoRequest(int fd, const EchoRequest& request) {
  return sendEcho<Echo4>(fd, request);
}
long sendEchoRequest6(int fd, const EchoRequest6& request) {
  return sendEcho<Echo6>(fd, request);
}

unsigned int buildEchoReply(const unsigned char* message, unsigned int length, uint32_t peerIP,
                            uint32_t appIP, uint16_t appId, unsigned char* out,
                            unsigned int capacity) {
  return buildReply<Echo4>(message, length, peerIP, appIP, appId, out, capacity);
}
unsigned int buildEchoReply6(const unsigned char* message, unsigned int length,
                             const Ipv6Address& peer, const Ipv6Address& app, uint16_t appId,
                             unsigned char* out, unsigned int capacity) {
  return buildReply<Echo6>(message, length, peer, app, appId, out, capacity);
}
