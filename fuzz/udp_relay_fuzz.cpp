// The relay's handling of one control datagram and of one answer on the flow that the
// datagram made, with arbitrary bytes for both. The process runs in a private network
// namespace whose every address is local (local routes for 0.0.0.0/0 and ::/0 on lo), so
// whatever destination a packet names, the relay's datagram stays inside it; a raw UDP socket
// of each family sees every datagram that is sent there. The TUN device is a datagram socket
// pair.
//
// Input: byte 0 holds flags (bit 0: the control datagram comes from the TUN loop's socket,
// else from another local socket; bit 1: DNS redirection on; bit 2: the answer comes from the
// flow's peer, else from another sender; bit 3: send the answer even when it is empty),
// bytes 1 and 2 the control datagram's length (big-endian, cut to what follows), then the
// control datagram, then the answer.
//
// What must hold, from a model written here: a command does what its first byte says; a
// packet (first byte 0x45 to 0x4F, any header length; or 0x60 to 0x6F, IPv6) that the relay's
// checks of the link refuse (link/udp_link.h: the protocol, UDP, and the lengths, a UDP length
// below 8 or beyond the IP payload among them; no checksum, which is the TUN loop's to sum) is
// counted and nothing is sent; a wrong checksum is carried as it came; anything that the
// flow's socket sends carries exactly the packet's UDP data, as far as its UDP length says,
// to the packet's destination (or to the DNS service, over IPv4 for both families), and a
// unicast destination gets it, empty or not; an answer from the peer that fits one packet
// buffer behind its headers, none included, reaches the TUN device whole behind headers
// whose checksums verify and that carry the flow reversed; anything else is counted and
// writes nothing. An ICMP (or ICMPv6) echo request makes one echo flow keyed by its identifier, and
// the reply (the namespace's kernel answers every address) comes back from the destination with the
// application's identifier, sequence and data; with bit 2 clear, a reply from another address
// follows the kernel's and is counted and dropped. Exactly the counter rows of the outcome change.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "common/net_constants.h"
#include "common/net_constants6.h"
#include "errors/error_storage.h"
#include "fuzz/fuzz_harness.h"
#include "icmp/icmp_echo.h"
#include "link/udp_link.h"
#include "tests/support/counters.h"
#include "tests/support/java_host.h"
#include "tests/support/loops.h"
#include "tests/support/netns.h"
#include "tests/support/packet_reference.h"
#include "tests/support/packets.h"
#include "tests/support/packets6.h"
#include "tests/support/relay_run.h"
#include "tests/support/sockets.h"
#include "tests/support/sockets6.h"
#include "udp/echo_forward.h"
#include "udp/flow_table.h"
#include "udp/udp_forward.h"
#include "udp/udp_hook_handler.h"
#include "udp/udp_poll.h"

namespace {

using namespace kpxtest;

constexpr uint16_t DNS_SERVICE_PORT = 5300;
constexpr uint32_t FOREIGN_ADDRESS = 0x7F000003;  // 127.0.0.3
constexpr size_t MAX_ANSWER = PACKET_BUFFER_SIZE - 28;
constexpr size_t MAX_ANSWER6 = PACKET_BUFFER_SIZE - 48;
constexpr Ipv6Address LOOPBACK6 = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
// An echo reply arrives within this; every address of the namespace is local.
constexpr int REPLY_WAIT_MS = 5000;

int g_ctrl = -1;
int g_raw = -1;   // a copy of every UDP datagram delivered in the namespace
int g_raw6 = -1;  // the same over IPv6: the UDP header on, with its destination
Tun* g_tun = nullptr;
TunLoop* g_tunLoop = nullptr;
int g_foreign = -1;
int g_foreign6 = -1;      // another sender, on [::1]
int g_foreignIcmp = -1;   // a raw ICMP socket on FOREIGN_ADDRESS, for replies of another host
int g_foreignIcmp6 = -1;  // the same for ICMPv6, on [::1]

using kpxfuzz::check;

// The rows whose sum changed, by type.
struct Rows {
  Rows() {
    const std::vector<unsigned int> cells = Counters().cells;
    for (int t = 0; t < ErrorStorage::kRows; ++t)
      for (int d = 0; d < ErrorStorage::kColumns; ++d) sum[t] += cells[t * 256 + d];
    unknownDetail = -1;
    for (int d = 0; d < 256; ++d)
      if (cells[ErrorStorage::ERR_UDP_CTRL_UNKNOWN * 256 + d] != 0) unknownDetail = d;
  }
  unsigned int sum[ErrorStorage::kRows] = {};
  int unknownDetail;
};

// Only these rows were counted, each once.
void expectRows(const Rows& rows, std::initializer_list<int> types) {
  for (int t = 0; t < ErrorStorage::kRows; ++t) {
    unsigned int want = 0;
    for (int x : types) want += x == t;
    check(rows.sum[t] == want, "exactly the counters of the outcome change");
  }
}

struct Destination {
  uint32_t address;
  uint16_t port;
};

bool unicast(uint32_t address) {
  return (address >> 24) != 0 && address < 0xE0000000u;
}

// Datagrams seen by the raw socket that came from the flow's socket, as (IP header, UDP).
std::vector<Bytes> sentBy(const std::vector<Bytes>& raw, uint16_t flowPort) {
  std::vector<Bytes> out;
  for (const Bytes& p : raw) {
    const size_t h = (p[0] & 0x0Fu) * 4u;
    if (p.size() >= h + 8 && get16(p, h) == flowPort) out.push_back(p);
  }
  return out;
}

// The one flow that a packet step made, nothing counted, or its send counted as failure when
// only the path failed (no route, which keeps the flow); null when it made none, which only
// a failed send, counted as failure, explains.
const UDPCacheEntry* madeFlow(const Rows& rows, int failure, const char* oneFlow) {
  if (newestFlow() == nullptr) {
    expectRows(rows, {failure});
    return nullptr;
  }
  if (rows.sum[failure] != 0)
    expectRows(rows, {failure});
  else
    expectRows(rows, {});
  check(flowCount() == 1 && newestFlow()->nextEntry == nullptr, oneFlow);
  return newestFlow();
}

// The packet step for an echo request: one echo flow, or none when the send failed.
void checkEchoForwarded(const Bytes& datagram, const Rows& rows) {
  const size_t h = (datagram[0] & 0x0Fu) * 4u;
  const UDPCacheEntry* made = madeFlow(rows, ErrorStorage::ERR_ICMP_SEND, "one request, one flow");
  if (made == nullptr) return;
  const UDPCacheEntry& flow = *made;
  check(flow.protocol == 1 && flow.srcIP == get32(datagram, 12) &&
            flow.dstIP == get32(datagram, 16) && flow.srcPort == get16(datagram, h + 4) &&
            flow.dstPort == 0,
        "the echo flow holds the addresses and the identifier");
}

// What the relay takes of an IPv4 packet from the link: UDP whose header, total length and
// UDP length fit each other and the bytes; the checksums are not the relay's to sum.
bool relayTakes4(const Bytes& p) {
  const size_t n = p.size();
  if (n < 20 || (p[0] >> 4) != 4) return false;
  const size_t h = (p[0] & 0x0Fu) * 4u;
  const size_t total = get16(p, 2);
  if (h < 20 || total > n || total < h + 8 || p[9] != PROTO_UDP) return false;
  const size_t udpLength = get16(p, h + 4);
  return udpLength >= 8 && udpLength <= total - h;
}

// The packet step: what the relay did with a packet datagram from the TUN loop.
void checkForwarded(const Bytes& datagram, bool dnsRedirect, const std::vector<Bytes>& raw,
                    const Rows& rows) {
  const unsigned int length = static_cast<unsigned int>(datagram.size());
  if (referenceEchoRequest(datagram.data(), length)) {
    checkEchoForwarded(datagram, rows);
    return;
  }
  // A sound TCP segment is refused too: the relay carries UDP alone.
  if (!relayTakes4(datagram)) {
    check(newestFlow() == nullptr, "a refused packet makes no flow");
    expectRows(rows, {ErrorStorage::ERR_INVALID_PACKET});
    return;
  }
  const size_t h = (datagram[0] & 0x0Fu) * 4u;
  const size_t udpLength = get16(datagram, h + 4);
  const uint32_t dst = get32(datagram, 16);
  const uint16_t dstPort = get16(datagram, h + 2);
  const bool redirected = dnsRedirect && dst == TUNNEL_DNS_ADDRESS && dstPort == DNS_PORT;
  const Destination to =
      redirected ? Destination{LOOPBACK_ADDRESS, DNS_SERVICE_PORT} : Destination{dst, dstPort};
  const UDPCacheEntry* made = madeFlow(rows, ErrorStorage::ERR_UDP_SENDTO, "one packet, one flow");
  if (made == nullptr) return;
  const UDPCacheEntry& flow = *made;
  check(flow.srcIP == get32(datagram, 12) && flow.dstIP == dst &&
            flow.srcPort == get16(datagram, h) && flow.dstPort == dstPort,
        "the flow holds the packet's four-tuple as written");
  const Bytes data(datagram.begin() + static_cast<long>(h + 8),
                   datagram.begin() + static_cast<long>(h + udpLength));
  const std::vector<Bytes> sent = sentBy(raw, localPort(flow.socketFd));
  for (const Bytes& p : sent) {
    const size_t ph = (p[0] & 0x0Fu) * 4u;
    check(Bytes(p.begin() + static_cast<long>(ph + 8), p.end()) == data,
          "what goes out is exactly the packet's UDP data");
    check(get16(p, ph + 2) == to.port, "it goes to the destination's port");
    check(!unicast(to.address) || get32(p, 16) == to.address, "it goes to the destination");
  }
  check(!unicast(to.address) || sent.size() == 1, "a unicast destination gets it once");
}

// Hands the answer waiting on the flow's socket to the relay and checks what holds for both
// families: an answer from another sender, or one longer than maxAnswer, is dropped and
// counted; the peer's reaches the TUN device as one packet, nothing counted. True, with that
// packet, when it was delivered.
bool relayAnswer(UDPCacheEntry& flow, bool fromPeer, size_t length, size_t maxAnswer,
                 Bytes& packet) {
  Rows{};  // the step before has been checked
  const int result = handleIncomingUDP(&flow, g_tun->tunFd());
  const bool gotPacket = g_tun->read(packet, 0);
  const Rows rows;
  check(g_tun->empty(), "one answer, at most one packet");
  if (!fromPeer) {
    check(result == 1 && !gotPacket, "an answer from another sender is dropped");
    expectRows(rows, {ErrorStorage::ERR_UDP_FOREIGN_ANSWER});
    return false;
  }
  if (length > maxAnswer) {
    check(result == 1 && !gotPacket, "an answer too long for a packet is dropped");
    expectRows(rows, {ErrorStorage::ERR_UDP_ANSWER_TRUNCATED});
    return false;
  }
  check(result == 1 && gotPacket, "the peer's answer reaches the TUN device");
  expectRows(rows, {});
  return true;
}

// One answer on the flow, from its peer or from another sender, when one can be sent.
void answer(bool fromPeer, bool evenEmpty, bool dnsRedirect, const Bytes& data) {
  if (newestFlow() == nullptr || (data.empty() && !evenEmpty)) return;
  UDPCacheEntry& flow = *newestFlow();
  const bool redirected =
      dnsRedirect && flow.dstIP == TUNNEL_DNS_ADDRESS && flow.dstPort == DNS_PORT;
  const Destination peer = redirected ? Destination{LOOPBACK_ADDRESS, DNS_SERVICE_PORT}
                                      : Destination{flow.dstIP, flow.dstPort};
  if (fromPeer && !unicast(peer.address)) return;
  drain(flow.socketFd);  // a flow may have sent to itself
  const int sender = fromPeer ? udpSocket(peer.address, peer.port) : g_foreign;
  if (sender < 0) return;  // the peer's port is held by a socket of this process
  const bool sent = sendTo(sender, data, LOOPBACK_ADDRESS, localPort(flow.socketFd));
  if (fromPeer) close(sender);
  if (!sent) return;
  // The other sender may happen to be the peer that the packet named.
  fromPeer = fromPeer || (peer.address == FOREIGN_ADDRESS && peer.port == localPort(g_foreign));
  Bytes packet;
  if (relayAnswer(flow, fromPeer, data.size(), MAX_ANSWER, packet)) {
    const TunPacket p = decode(packet);
    // Answers of the DNS service carry the tunnel's DNS address, also to a flow that named
    // the service itself.
    const bool fromDnsService = redirected || (dnsRedirect && flow.dstIP == LOOPBACK_ADDRESS &&
                                               flow.dstPort == DNS_SERVICE_PORT);
    const Destination source = fromDnsService ? Destination{TUNNEL_DNS_ADDRESS, DNS_PORT}
                                              : Destination{flow.dstIP, flow.dstPort};
    check(p.size == data.size() + 28 && p.totalLength == p.size, "the answer and 28 bytes");
    check(p.ipChecksumOk && p.udpChecksumOk, "both checksums verify");
    check(p.protocol == 17 && p.udpLength == data.size() + 8, "a UDP packet of that length");
    check(p.src == source.address && p.srcPort == source.port && p.dst == flow.srcIP &&
              p.dstPort == flow.srcPort,
          "it carries the flow reversed");
    check(p.payload == data, "it carries the answer's bytes");
  }
}

// A UDP datagram over IPv6 that the raw socket saw: its destination, and the UDP header
// with the data.
struct Seen6 {
  Ipv6Address dst;
  Bytes udp;
};

std::vector<Seen6> drainRaw6() {
  std::vector<Seen6> out;
  static Bytes buffer(70000);
  for (;;) {
    iovec data{buffer.data(), buffer.size()};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in6_pktinfo))];
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(g_raw6, &message, MSG_DONTWAIT);
    if (n < 0) return out;
    Seen6 seen{};
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level != IPPROTO_IPV6 || c->cmsg_type != IPV6_PKTINFO) continue;
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      std::memcpy(seen.dst.bytes, &info.ipi6_addr, 16);
    }
    seen.udp.assign(buffer.begin(), buffer.begin() + n);
    out.push_back(seen);
  }
}

bool isMapped(const Ipv6Address& a) {
  static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a.bytes, prefix, 12) == 0;
}

// An address that a datagram reaches as it is: no multicast, not the unspecified address
// (taken as loopback), not link-local (which needs a scope) and not IPv4-mapped.
bool unicast6(const Ipv6Address& a) {
  static const Ipv6Address unspecified{};
  return a.bytes[0] != 0xff && a != unspecified &&
         !(a.bytes[0] == 0xfe && (a.bytes[1] & 0xc0) == 0x80) && !isMapped(a);
}

Ipv6Address addressAt(const Bytes& p, size_t at) {
  Ipv6Address a;
  std::memcpy(a.bytes, p.data() + at, 16);
  return a;
}

enum class Model6 { kInvalid, kNotCarried, kUdp, kEcho };

// What the relay must make of an IPv6 packet from the link: RFC 8200 lengths, the UDP header
// inside the payload; UDP alone is carried, whatever its checksum (the TUN loop's to sum),
// and ICMPv6 echo requests, which the echo forwarding parses whole.
Model6 model6(const Bytes& p) {
  const size_t n = p.size();
  if (n < 40) return Model6::kInvalid;
  const unsigned payload = get16(p, 4);
  if (payload > n - 40) return Model6::kInvalid;
  auto sumOk = [&](unsigned segment) { return fold(transportSum6(p, segment)) == 0xFFFF; };
  if (p[6] == 58) {
    // ICMPv6 goes to the echo forwarding, which takes an echo request only.
    if (payload < 8 || p[40] != 128 || p[41] != 0 || !sumOk(payload)) return Model6::kInvalid;
    return Model6::kEcho;
  }
  if (p[6] != 17) return Model6::kNotCarried;
  if (payload < 8) return Model6::kInvalid;
  const unsigned udpLength = get16(p, 44);
  if (udpLength < 8 || udpLength > payload) return Model6::kInvalid;
  return Model6::kUdp;
}

// The packet step for an ICMPv6 echo request: one echo flow, or none when the send failed.
void checkEchoForwarded6(const Bytes& datagram, const Rows& rows) {
  const UDPCacheEntry* made = madeFlow(rows, ErrorStorage::ERR_ICMP_SEND, "one request, one flow");
  if (made == nullptr) return;
  const UDPCacheEntry& flow = *made;
  const FlowAddresses6* addresses = flowAddresses6(flow);
  check(flow.protocol == 58 && flow.ipVersion == 6 && addresses != nullptr &&
            addresses->src == addressAt(datagram, 8) && addresses->dst == addressAt(datagram, 24) &&
            flow.srcPort == get16(datagram, 44) && flow.dstPort == 0,
        "the ICMPv6 echo flow holds the addresses and the identifier");
}

bool redirected6(bool dnsRedirect, const Ipv6Address& dst, uint16_t dstPort) {
  return dnsRedirect && dst == TUNNEL_DNS_ADDRESS6 && dstPort == DNS_PORT;
}

// The packet step for an IPv6 packet from the TUN loop.
void checkForwarded6(const Bytes& datagram, bool dnsRedirect, const std::vector<Bytes>& raw,
                     const std::vector<Seen6>& raw6, const Rows& rows) {
  const Model6 model = model6(datagram);
  if (model == Model6::kEcho) {
    checkEchoForwarded6(datagram, rows);
    return;
  }
  if (model != Model6::kUdp) {
    check(newestFlow() == nullptr, "a refused IPv6 packet makes no flow");
    expectRows(rows, {model == Model6::kInvalid ? ErrorStorage::ERR_INVALID_PACKET
                                                : ErrorStorage::ERR_IPV6_NOT_CARRIED});
    return;
  }
  const Ipv6Address src = addressAt(datagram, 8), dst = addressAt(datagram, 24);
  const uint16_t dstPort = get16(datagram, 42);
  const bool redirected = redirected6(dnsRedirect, dst, dstPort);
  const UDPCacheEntry* made = madeFlow(rows, ErrorStorage::ERR_UDP_SENDTO, "one packet, one flow");
  if (made == nullptr) {
    check(raw.empty() && raw6.empty(), "a failed send sends nothing");
    return;
  }
  check(redirected || !isMapped(dst), "no IPv6 packet makes the relay send to an IPv4 address");
  const UDPCacheEntry& flow = *made;
  const FlowAddresses6* addresses = flowAddresses6(flow);
  check(flow.ipVersion == 6 && addresses != nullptr && addresses->src == src &&
            addresses->dst == dst && flow.srcPort == get16(datagram, 40) &&
            flow.dstPort == dstPort && flow.protocol == 17,
        "the flow holds the packet's IPv6 four-tuple as written");
  const Bytes data(datagram.begin() + 48, datagram.begin() + 40 + get16(datagram, 44));
  const uint16_t flowPort = localPort(flow.socketFd);
  if (redirected) {
    const std::vector<Bytes> sent = sentBy(raw, flowPort);
    check(sent.size() == 1 && raw6.empty(), "a redirected query goes to the service over IPv4");
    const size_t h = (sent[0][0] & 0x0Fu) * 4u;
    check(Bytes(sent[0].begin() + static_cast<long>(h + 8), sent[0].end()) == data &&
              get32(sent[0], 16) == LOOPBACK_ADDRESS && get16(sent[0], h + 2) == DNS_SERVICE_PORT,
          "exactly its data, to the DNS service");
    return;
  }
  check(sentBy(raw, flowPort).empty(), "nothing of an IPv6 flow goes out over IPv4");
  size_t sent = 0;
  for (const Seen6& seen : raw6) {
    if (seen.udp.size() < 8 || get16(seen.udp, 0) != flowPort) continue;
    ++sent;
    check(Bytes(seen.udp.begin() + 8, seen.udp.end()) == data,
          "what goes out is exactly the packet's UDP data");
    check(get16(seen.udp, 2) == dstPort, "it goes to the destination's port");
    check(!unicast6(dst) || seen.dst == dst, "it goes to the destination");
  }
  check(!unicast6(dst) || sent == 1, "a unicast destination gets it once");
}

// A socket bound to address:port whether or not the address is on an interface (the local
// route makes every address local); -1 when the port is taken.
int peerSocket6(const Ipv6Address& address, uint16_t port) {
  const int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(fd, IPPROTO_IPV6, IPV6_FREEBIND, &on, sizeof on);
  sockaddr_in6 a = endpoint6(address, port);
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// One answer on an IPv6 flow, from its peer (the DNS service over IPv4 for a redirected
// query) or from another sender, when one can be sent.
void answer6(bool fromPeer, bool evenEmpty, bool dnsRedirect, const Bytes& data) {
  if (newestFlow() == nullptr || (data.empty() && !evenEmpty)) return;
  UDPCacheEntry& flow = *newestFlow();
  const FlowAddresses6& addresses = *flowAddresses6(flow);
  const bool redirected = redirected6(dnsRedirect, addresses.dst, flow.dstPort);
  if (fromPeer && !redirected && !unicast6(addresses.dst)) return;
  drain(flow.socketFd);  // a flow may have sent to itself
  const uint16_t flowPort = localPort(flow.socketFd);
  bool sent;
  if (redirected) {
    const int sender = fromPeer ? udpSocket(LOOPBACK_ADDRESS, DNS_SERVICE_PORT) : g_foreign;
    if (sender < 0) return;
    sent = sendTo(sender, data, LOOPBACK_ADDRESS, flowPort);
    if (fromPeer) close(sender);
  } else {
    const int sender = fromPeer ? peerSocket6(addresses.dst, flow.dstPort) : g_foreign6;
    if (sender < 0) return;
    sent = sendTo6(sender, data, LOOPBACK6, flowPort);
    if (fromPeer) close(sender);
    // The other sender may happen to be the peer that the packet named.
    fromPeer = fromPeer || (addresses.dst == LOOPBACK6 && flow.dstPort == localPort(g_foreign6));
  }
  if (!sent) return;
  Bytes packet;
  if (relayAnswer(flow, fromPeer, data.size(), MAX_ANSWER6, packet)) {
    const Tun6Packet p = decode6(packet);
    check(p.size == data.size() + 48 && p.payloadLength == data.size() + 8,
          "the answer and 48 bytes");
    check(p.version == 6 && p.nextHeader == 17 && p.udpLength == data.size() + 8,
          "a UDP packet of that length");
    check(p.checksumOk, "its checksum verifies");
    // A redirected query's answers come from the tunnel's DNS address, as the app wrote it.
    check(p.src == addresses.dst && p.srcPort == flow.dstPort && p.dst == addresses.src &&
              p.dstPort == flow.srcPort,
          "it carries the flow reversed");
    check(p.payload == data, "it carries the answer's bytes");
  }
}

bool replyWaits(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, REPLY_WAIT_MS) == 1;
}

// Another host's echo reply to the echo flow's socket, of the flow's family, with its
// identifier: seq 0x5151, data. IPv4 from FOREIGN_ADDRESS; IPv6 from ::1, where the kernel
// computes a raw ICMPv6 socket's checksums.
bool sendForeignReply(const UDPCacheEntry& flow, const Bytes& data) {
  const bool v6 = flow.ipVersion == 6;
  Bytes message =
      echoMessage(v6 ? ICMPV6_ECHO_REPLY : ICMP_ECHO_REPLY, localPort(flow.socketFd), 0x5151, 0);
  message.insert(message.end(), data.begin(), data.end());
  ssize_t sent;
  if (v6) {
    const sockaddr_in6 to = endpoint6(LOOPBACK6, 0);
    sent = sendto(g_foreignIcmp6, message.data(), message.size(), 0,
                  reinterpret_cast<const sockaddr*>(&to), sizeof to);
  } else {
    put16(message, 2, internetChecksum(message.data(), message.size()));
    const sockaddr_in to = endpoint(LOOPBACK_ADDRESS, 0);
    sent = sendto(g_foreignIcmp, message.data(), message.size(), 0,
                  reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  return sent == static_cast<ssize_t>(message.size());
}

// Throws away the kernel's reply on the echo flow's socket and has another host's reply, with
// data, follow it; false when none could be sent.
bool foreignReplyFollows(const UDPCacheEntry& flow, const Bytes& data) {
  drain(flow.socketFd);  // the kernel's reply
  if (data.size() > 1400 || !sendForeignReply(flow, data)) return false;
  check(replyWaits(flow.socketFd), "another host's reply reaches the socket");
  return true;
}

// Hands the reply waiting on the echo flow's socket to the relay and checks what holds for
// both families: a reply from another address is dropped and counted, the destination's
// reaches the TUN device as one packet, nothing counted. True, with that packet, when it was
// delivered.
bool relayReply(UDPCacheEntry& flow, bool fromPeer, Bytes& packet) {
  Rows{};
  const int result = drainIncomingEcho(&flow, g_tun->tunFd());
  const bool gotPacket = g_tun->read(packet, 0);
  const Rows rows;
  check(result == 1, "a reply never fails the flow");
  check(g_tun->empty(), "one reply, at most one packet");
  if (!fromPeer) {
    check(!gotPacket, "a reply from another address is dropped");
    expectRows(rows, {ErrorStorage::ERR_ICMP_FOREIGN_REPLY});
    return false;
  }
  check(gotPacket, "the destination's reply reaches the TUN device");
  expectRows(rows, {});
  return true;
}

// The reply step of an echo flow: the kernel's reply, or another host's after it.
void answerEcho(bool fromPeer, const Bytes& request, const Bytes& foreignData) {
  if (newestFlow() == nullptr || !unicast(newestFlow()->dstIP)) return;
  UDPCacheEntry& flow = *newestFlow();
  check(replyWaits(flow.socketFd), "the namespace's kernel answers every request");
  const size_t h = (request[0] & 0x0Fu) * 4u;
  Bytes data(request.begin() + static_cast<long>(h + 8),
             request.begin() + static_cast<long>(get16(request, 2)));
  uint16_t sequence = get16(request, h + 6);
  if (!fromPeer) {
    if (!foreignReplyFollows(flow, foreignData)) return;
    fromPeer = flow.dstIP == FOREIGN_ADDRESS;
    data = foreignData;
    sequence = 0x5151;
  }
  Bytes packet;
  if (relayReply(flow, fromPeer, packet)) {
    check(packet.size() == data.size() + 28 && get16(packet, 2) == packet.size(),
          "the reply and 28 bytes");
    check(ipChecksumOk(packet) && internetChecksum(packet.data() + 20, packet.size() - 20) == 0,
          "both checksums verify");
    check(packet[9] == 1 && packet[20] == 0 && packet[21] == 0, "an echo reply");
    check(get32(packet, 12) == flow.dstIP && get32(packet, 16) == flow.srcIP,
          "from the destination to the application");
    check(get16(packet, 24) == flow.srcPort && get16(packet, 26) == sequence,
          "the application's identifier and the sequence");
    check(Bytes(packet.begin() + 28, packet.end()) == data, "the echoed data");
  }
}

// The reply step of an ICMPv6 echo flow: the kernel's reply, or one from ::1 after it.
void answerEcho6(bool fromPeer, const Bytes& request, const Bytes& foreignData) {
  if (newestFlow() == nullptr) return;
  UDPCacheEntry& flow = *newestFlow();
  const Ipv6Address dst = flowAddresses6(flow)->dst;
  if (!unicast6(dst)) return;
  check(replyWaits(flow.socketFd), "the namespace's kernel answers every request");
  Bytes data(request.begin() + 48, request.begin() + 40 + get16(request, 4));
  uint16_t sequence = get16(request, 46);
  if (!fromPeer) {
    if (!foreignReplyFollows(flow, foreignData)) return;
    fromPeer = dst == LOOPBACK6;
    data = foreignData;
    sequence = 0x5151;
  }
  Bytes packet;
  if (relayReply(flow, fromPeer, packet)) {
    check(packet.size() == data.size() + 48 && get16(packet, 4) == packet.size() - 40,
          "the reply and 48 bytes");
    check(fold(transportSum6(packet, packet.size() - 40)) == 0xFFFF, "its checksum verifies");
    check((packet[0] >> 4) == 6 && packet[6] == 58 && packet[40] == 129 && packet[41] == 0,
          "an ICMPv6 echo reply");
    check(addressAt(packet, 8) == dst && addressAt(packet, 24) == flowAddresses6(flow)->src,
          "from the destination to the application");
    check(get16(packet, 44) == flow.srcPort && get16(packet, 46) == sequence,
          "the application's identifier and the sequence");
    check(Bytes(packet.begin() + 48, packet.end()) == data, "the echoed data");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("KPX_LOG_LEVEL", "S", 0);
  // Packets name any destination: the relay sends only inside a namespace of our own.
  if (!enterPrivateNetns()) std::abort();
  if (std::system("ip route add local 0.0.0.0/0 dev lo table local && "
                  "ip -6 route add local ::/0 dev lo table local") != 0)
    std::abort();
  host();  // the fake Java host, which protects every socket
  // The relay's run, live for the whole process: every input is a turn of it.
  static TestRelayRun relay;
  relayRun().env = host().env();
  relayRun().dns.port = DNS_SERVICE_PORT;
  g_ctrl = createCtrlSock(host().env());
  if (g_ctrl < 0 || !openRelayPoll(g_ctrl)) std::abort();
  g_raw = socket(AF_INET, SOCK_RAW, IPPROTO_UDP);
  g_raw6 = socket(AF_INET6, SOCK_RAW, IPPROTO_UDP);
  const int on = 1;
  if (g_raw < 0 || g_raw6 < 0 ||
      setsockopt(g_raw6, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) != 0)
    std::abort();
  g_tun = new Tun;
  g_tunLoop = new TunLoop;
  udpLinkAttachRelay();
  g_foreign = udpSocket(FOREIGN_ADDRESS, 0);
  g_foreign6 = udpSocket6(LOOPBACK6, 0);
  if (g_foreign < 0 || g_foreign6 < 0) std::abort();
  if (!allowPingSockets()) std::abort();
  g_foreignIcmp = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  const sockaddr_in foreign = endpoint(FOREIGN_ADDRESS, 0);
  if (g_foreignIcmp < 0 ||
      bind(g_foreignIcmp, reinterpret_cast<const sockaddr*>(&foreign), sizeof foreign) != 0)
    std::abort();
  g_foreignIcmp6 = socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6);
  const sockaddr_in6 foreign6 = endpoint6(LOOPBACK6, 0);
  if (g_foreignIcmp6 < 0 ||
      bind(g_foreignIcmp6, reinterpret_cast<const sockaddr*>(&foreign6), sizeof foreign6) != 0)
    std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (size < 3) return 0;
  const uint8_t flags = input[0];
  const bool fromTunLoop = flags & 1;
  const bool dnsRedirect = flags & 2;
  const size_t rest = size - 3;
  size_t ctrlLength = static_cast<size_t>(input[1] << 8 | input[2]);
  if (ctrlLength > rest) ctrlLength = rest;
  const Bytes ctrl(input + 3, input + 3 + ctrlLength);
  const Bytes answerData(input + 3 + ctrlLength, input + size);

  relayRun().dns.enabled = dnsRedirect;
  drain(g_ctrl);  // what earlier flows sent to the control port
  if (fromTunLoop) {
    if (!g_tunLoop->send(ctrl)) return 0;
  } else if (!sendTo(g_foreign, ctrl, TUN_LOCAL_ADDRESS, UDP_CTRL_PORT)) {
    return 0;
  }
  drain(g_raw);
  drainRaw6();
  Rows{};

  // Packets come over the link; commands, and whatever else any app sends, on the port.
  int result = 1;
  if (fromTunLoop) {
    handleLinkBatch();
  } else {
    result = handleCtrl(host().env(), g_ctrl);
  }
  const std::vector<Bytes> raw = drain(g_raw);
  const std::vector<Seen6> raw6 = drainRaw6();
  const Rows rows;
  const Bytes received(ctrl.begin(), ctrl.begin() + static_cast<long>(std::min<size_t>(
                                                        ctrl.size(), PACKET_BUFFER_SIZE)));
  check(result != 0, "no datagram ends the relay");
  const bool ipv6 = !ctrl.empty() && (ctrl[0] >> 4) == 6;
  const bool isPacket = ipv6 || (!ctrl.empty() && ctrl[0] >= 0x45 && ctrl[0] <= 0x4F);
  if (ctrl.empty()) {
    check(rows.unknownDetail == 0, "an empty datagram is counted as unknown");
    expectRows(rows, {ErrorStorage::ERR_UDP_CTRL_UNKNOWN});
  } else if (!fromTunLoop && ctrl[0] == 0x00) {
    check(newestFlow() == nullptr, "EXIT from another sender is dropped");
    expectRows(rows, {ErrorStorage::ERR_UDP_CTRL_FOREIGN_SENDER});
  } else if (!fromTunLoop && ctrl[0] == 0x01) {
    check(result != 0 && newestFlow() == nullptr, "FLUSH leaves no flow");
    expectRows(rows, {});
  } else if (!isPacket) {
    check(result != 0 && rows.unknownDetail == ctrl[0], "unknown, counted with its first byte");
    expectRows(rows, {ErrorStorage::ERR_UDP_CTRL_UNKNOWN});
  } else if (!fromTunLoop) {
    check(result != 0 && newestFlow() == nullptr, "a packet from another sender is dropped");
    expectRows(rows, {ErrorStorage::ERR_UDP_CTRL_FOREIGN_SENDER});
  } else if (ipv6) {
    check(result != 0, "a packet never ends the relay");
    checkForwarded6(received, dnsRedirect, raw, raw6, rows);
  } else {
    check(result != 0, "a packet never ends the relay");
    checkForwarded(received, dnsRedirect, raw, rows);
  }
  if (fromTunLoop && isPacket) {
    if (ipv6 && newestFlow() != nullptr && newestFlow()->protocol == 58)
      answerEcho6(flags & 4, received, answerData);
    else if (ipv6)
      answer6(flags & 4, flags & 8, dnsRedirect, answerData);
    else if (newestFlow() != nullptr && newestFlow()->protocol == 1)
      answerEcho(flags & 4, received, answerData);
    else
      answer(flags & 4, flags & 8, dnsRedirect, answerData);
  }

  closeSockets();
  for (Bytes left; g_tun->read(left, 0);) {
  }
  drain(g_foreign);
  drain(g_foreign6);
  drainRaw6();
  drain(g_foreignIcmp);
  drain(g_foreignIcmp6);
  Rows{};
  return 0;
}
