// ICMP echo (ping) of the tunnel's IPv4 applications, carried through unprivileged ICMP
// sockets (SOCK_DGRAM, IPPROTO_ICMP), which Android gives to apps and Linux to the groups of
// net.ipv4.ping_group_range. Such a socket sends echo requests and receives their replies
// without the IP header; the kernel puts the socket's own identifier into every request it
// sends and takes only replies carrying it, so one socket serves one destination and one
// identifier of the application, and every reply gets the application's identifier back.
//
// The functions here are the steps of that exchange: recognise a request read from the TUN
// device, open a socket for it, send it, and wrap a reply in a fresh IPv4 header for the TUN
// device. Nothing allocates; each call is a plain function of its arguments apart from the
// socket calls; any thread.
#pragma once

#include <cstdint>

constexpr uint8_t ICMP_ECHO_REPLY = 0;
constexpr uint8_t ICMP_ECHO_REQUEST = 8;
constexpr unsigned int ICMP_HEADER_SIZE = 8;

// An application's echo request, pointing into the packet it was read from.
struct EchoRequest {
  uint32_t appIP;  // source, host order
  uint32_t dstIP;  // destination, host order
  uint16_t id;     // the application's identifier
  uint16_t sequence;
  const unsigned char* message;  // the ICMP message: header and data
  unsigned int messageLength;    // at least ICMP_HEADER_SIZE
};

// True, with *request filled in, for a well-formed IPv4 packet of n bytes (header checksum
// right, total length within n, not a fragment) that holds an ICMP echo request (type 8,
// code 0) with a correct ICMP checksum. False for anything else, which the caller counts.
bool parseEchoRequest(const unsigned char* packet, unsigned int n, EchoRequest* request);

// A new non-blocking, close-on-exec unprivileged ICMP socket, or -1 with errno set (EACCES
// when the process's group is outside net.ipv4.ping_group_range).
int openEchoSocket();

// Sends the request's message from the socket to its destination, without waiting: the
// kernel replaces the identifier with the socket's own and sets the checksum. The result of
// sendto: the bytes sent, or -1 with errno set.
long sendEchoRequest(int fd, const EchoRequest& request);

// Wraps the reply that an ICMP socket received (message, length bytes from peerIP) for the
// application: an IPv4 header from peerIP to appIP, then the message with type 0, the
// application's identifier and a fresh checksum. Returns the packet's length, or 0, with
// nothing useful written, when the message is not an echo reply or the packet would not fit
// into capacity bytes (or the 65,535 of an IPv4 packet).
unsigned int buildEchoReply(const unsigned char* message, unsigned int length, uint32_t peerIP,
                            uint32_t appIP, uint16_t appId, unsigned char* out,
                            unsigned int capacity);
