// ICMP and ICMPv6 echo through unprivileged echo sockets in the test's own network namespace,
// one table of the two families: what counts as an application's request (the full check and
// the structural read), and a request sent to the loopback address, answered by the
// namespace's kernel and wrapped for the application with its own identifier and sequence.
#include "icmp/icmp_echo.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/net_constants.h"
#include "tests/support/netns.h"
#include "tests/support/packets.h"
#include "tests/support/packets6.h"
#include "tests/support/sockets6.h"

namespace {

using namespace kpxtest;

constexpr uint16_t APP_ID = 0x4242;
constexpr uint32_t PEER = 0xC6336407;
constexpr Ipv6Address LOOPBACK6 = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};

// A request as either family's parse gives it, the addresses as their bytes.
struct Parsed {
  Bytes app, dst;
  uint16_t id = 0, sequence = 0;
  const unsigned char* message = nullptr;
  unsigned int messageLength = 0;
};

Bytes bytesOf(uint32_t a) {
  Bytes b(4);
  put32(b, 0, a);
  return b;
}
Bytes bytesOf(const Ipv6Address& a) {
  return Bytes(a.bytes, a.bytes + IPV6_ADDRESS_SIZE);
}

// The request of p as the full check (parseEchoRequest, parseEchoRequest6) or the structural
// read of a family gives it, the n bytes being the packet.
template <class Request, bool (*take)(const unsigned char*, unsigned int, Request*)>
bool through(const Bytes& p, unsigned int n, Parsed* out) {
  Request r{};
  if (!take(p.data(), n, &r)) return false;
  out->app = bytesOf(r.appIP);
  out->dst = bytesOf(r.dstIP);
  out->id = r.id;
  out->sequence = r.sequence;
  out->message = r.message;
  out->messageLength = r.messageLength;
  return true;
}

// The request of the whole of p, parsed, sent on fd; -2 when p is none.
template <class Request, bool (*parse)(const unsigned char*, unsigned int, Request*),
          long (*send)(int, const Request&)>
long sendThrough(int fd, const Bytes& p) {
  Request r{};
  return parse(p.data(), static_cast<unsigned>(p.size()), &r) ? send(fd, r) : -2L;
}

// A way to spoil a request; `structural` when the structural read refuses it too.
struct Spoil {
  const char* name;
  void (*spoil)(Bytes&);
  bool structural;
};

// The family's calls under test: its full check, its structural read, a parse and send.
struct Calls {
  bool (*parse)(const Bytes& p, unsigned int n, Parsed* out);
  bool (*read)(const Bytes& p, unsigned int n, Parsed* out);
  long (*send)(int fd, const Bytes& p);
};

template <class Request, bool (*parse)(const unsigned char*, unsigned int, Request*),
          bool (*read)(const unsigned char*, unsigned int, Request*),
          long (*send)(int, const Request&)>
constexpr Calls callsOf() {
  return {through<Request, parse>, through<Request, read>, sendThrough<Request, parse, send>};
}

struct Numbers {
  const char* name;
  unsigned int header;  // the IP header in front of the message
  uint8_t replyType, requestType;
};

// What differs between the families for these tests.
struct Family : Numbers {
  Calls calls;
  Bytes (*request)(bool toLoopback, uint16_t sequence, size_t data);
  // A request spoiled by a case: the checksums that the case is not about made right again.
  void (*refix)(Bytes& p, const char* caseName);
  std::vector<Spoil> spoils;
  std::vector<unsigned int> shortLengths;  // byte counts too short for any request
  // The reply of length bytes wrapped from the peer (or the loopback address) to the app.
  unsigned int (*wrap)(const unsigned char* reply, unsigned int length, bool fromLoopback,
                       unsigned char* out, unsigned int capacity);
  bool (*messageChecksumOk)(const Bytes& packet);
  Bytes appAddress, peerAddress, loopback;
  int (*open)();
};

const Family IPV4{
    {"IPv4", IPV4_HEADER_SIZE, ICMP_ECHO_REPLY, ICMP_ECHO_REQUEST},
    callsOf<EchoRequest, parseEchoRequest, readEchoRequest, sendEchoRequest>(),
    [](bool toLoopback, uint16_t seq, size_t data) {
      return icmpEcho(TUN_LOCAL_ADDRESS, toLoopback ? LOOPBACK_ADDRESS : PEER, APP_ID, seq, data);
    },
    [](Bytes& p, const char* caseName) {
      if (std::strcmp(caseName, "a wrong IP checksum") != 0 && p[0] == 0x45) fixIpHeaderChecksum(p);
    },
    {
        {"an echo reply", [](Bytes& p) { p[20] = 0; }, true},
        {"a timestamp request", [](Bytes& p) { p[20] = 13; }, true},
        {"code 1", [](Bytes& p) { p[21] = 1; }, true},
        {"a wrong ICMP checksum", [](Bytes& p) { p[30] ^= 1; }, false},
        {"a wrong IP checksum", [](Bytes& p) { p[8] ^= 1; }, false},
        {"UDP", [](Bytes& p) { p[9] = 17; }, true},
        {"IPv6", [](Bytes& p) { p[0] = 0x65; }, true},
        {"more fragments", [](Bytes& p) { p[6] |= 0x20; }, false},
        {"a fragment offset", [](Bytes& p) { p[7] = 1; }, false},
        {"a total length past the bytes", [](Bytes& p) { put16(p, 2, get16(p, 2) + 1); }, true},
        {"a message shorter than its header", [](Bytes& p) { put16(p, 2, 27); }, true},
    },
    {19},
    [](const unsigned char* reply, unsigned int length, bool fromLoopback, unsigned char* out,
       unsigned int capacity) {
      return buildEchoReply(reply, length, fromLoopback ? LOOPBACK_ADDRESS : PEER,
                            TUN_LOCAL_ADDRESS, APP_ID, out, capacity);
    },
    [](const Bytes& p) {
      return ipChecksumOk(p) && internetChecksum(p.data() + 20, p.size() - 20) == 0;
    },
    bytesOf(TUN_LOCAL_ADDRESS),
    bytesOf(PEER),
    bytesOf(LOOPBACK_ADDRESS),
    openEchoSocket,
};

bool checksumOk6(const Bytes& p) {
  return fold(transportSum6(p, p.size() - 40)) == 0xFFFF;
}

const Family IPV6{
    {"IPv6", IPV6_HEADER_SIZE, ICMPV6_ECHO_REPLY, ICMPV6_ECHO_REQUEST},
    callsOf<EchoRequest6, parseEchoRequest6, readEchoRequest6, sendEchoRequest6>(),
    [](bool toLoopback, uint16_t seq, size_t data) {
      return icmp6Echo(APP_ADDRESS6, toLoopback ? LOOPBACK6 : PEER_ADDRESS6, APP_ID, seq, data);
    },
    // A checksum right for the spoiled message where only the checksum is not the point.
    [](Bytes& p, const char*) {
      if (p[40] != 128 || p[41] != 0) {
        put16(p, 42, 0);
        put16(p, 42, static_cast<uint16_t>(~fold(transportSum6(p, p.size() - 40))));
      }
    },
    {
        {"an echo reply", [](Bytes& p) { p[40] = ICMPV6_ECHO_REPLY; }, true},
        {"a neighbour solicitation", [](Bytes& p) { p[40] = 135; }, true},
        {"code 1", [](Bytes& p) { p[41] = 1; }, true},
        {"a wrong checksum", [](Bytes& p) { p.back() ^= 1; }, false},
        {"another source, same checksum", [](Bytes& p) { p[23] ^= 1; }, false},
        {"UDP", [](Bytes& p) { p[6] = 17; }, true},
        {"a hop-by-hop header", [](Bytes& p) { p[6] = 0; }, true},
        {"IPv4", [](Bytes& p) { p[0] = 0x45; }, true},
        {"a payload length past the bytes", [](Bytes& p) { put16(p, 4, get16(p, 4) + 1); }, true},
        {"a message shorter than its header", [](Bytes& p) { put16(p, 4, 7); }, true},
    },
    {39, 47},
    [](const unsigned char* reply, unsigned int length, bool fromLoopback, unsigned char* out,
       unsigned int capacity) {
      return buildEchoReply6(reply, length, fromLoopback ? LOOPBACK6 : PEER_ADDRESS6, APP_ADDRESS6,
                             APP_ID, out, capacity);
    },
    checksumOk6,
    bytesOf(APP_ADDRESS6),
    bytesOf(PEER_ADDRESS6),
    bytesOf(LOOPBACK6),
    openEchoSocket6,
};

const Family* const FAMILIES[] = {&IPV4, &IPV6};

TEST(IcmpEcho, RequestsAreRecognised) {
  for (const Family* f : FAMILIES) {
    SCOPED_TRACE(f->name);
    for (auto check : {f->calls.parse, f->calls.read}) {
      Bytes p = f->request(false, 7, 56);
      Parsed r;
      ASSERT_TRUE(check(p, static_cast<unsigned>(p.size()), &r));
      EXPECT_EQ(r.app, f->appAddress);
      EXPECT_EQ(r.dst, f->peerAddress);
      EXPECT_EQ(r.id, APP_ID);
      EXPECT_EQ(r.sequence, 7);
      EXPECT_EQ(r.message, p.data() + f->header);
      EXPECT_EQ(r.messageLength, 64u);
      // Bytes behind the total or payload length are not part of the message.
      Bytes trailer = p;
      trailer.push_back(0xEE);
      ASSERT_TRUE(check(trailer, static_cast<unsigned>(trailer.size()), &r));
      EXPECT_EQ(r.messageLength, 64u);
      // An empty echo: the header alone.
      Bytes empty = f->request(false, 8, 0);
      EXPECT_TRUE(check(empty, static_cast<unsigned>(empty.size()), &r));
    }
  }
}

// The full check refuses every spoiled request; the structural read refuses those whose
// structure is spoiled and takes those whose checksums or fragment fields alone are wrong.
TEST(IcmpEcho, AnythingElseIsRefused) {
  for (const Family* f : FAMILIES) {
    SCOPED_TRACE(f->name);
    for (const Spoil& c : f->spoils) {
      Bytes p = f->request(false, 1, 16);
      c.spoil(p);
      f->refix(p, c.name);
      Parsed r;
      EXPECT_FALSE(f->calls.parse(p, static_cast<unsigned>(p.size()), &r)) << c.name;
      EXPECT_EQ(f->calls.read(p, static_cast<unsigned>(p.size()), &r), !c.structural) << c.name;
    }
    Bytes p = f->request(false, 1, 0);
    for (unsigned int n : f->shortLengths) {
      Parsed r;
      EXPECT_FALSE(f->calls.parse(p, n, &r)) << n;
      EXPECT_FALSE(f->calls.read(p, n, &r)) << n;
    }
  }
}

TEST(IcmpEcho, RepliesAreWrappedForTheApplication) {
  for (const Family* f : FAMILIES) {
    SCOPED_TRACE(f->name);
    // A reply message as the socket gives it: the kernel's identifier, the app's sequence.
    Bytes reply = echoMessage(f->replyType, 0x9999, 33, 40);
    Bytes out(200, 0xAA);
    const unsigned n = f->wrap(reply.data(), static_cast<unsigned>(reply.size()), false, out.data(),
                               static_cast<unsigned>(out.size()));
    ASSERT_EQ(n, f->header + reply.size());
    out.resize(n);
    const unsigned h = f->header;
    if (f == &IPV4) {
      EXPECT_EQ(out[9], PROTO_ICMP);
      EXPECT_EQ(get16(out, 2), n);
      EXPECT_EQ(Bytes(out.begin() + 12, out.begin() + 16), f->peerAddress);
      EXPECT_EQ(Bytes(out.begin() + 16, out.begin() + 20), f->appAddress);
    } else {
      const Tun6Packet t = decode6(out);
      EXPECT_EQ(t.version, 6);
      EXPECT_EQ(t.nextHeader, PROTO_ICMPV6);
      EXPECT_EQ(t.hopLimit, 64);
      EXPECT_EQ(t.payloadLength, reply.size());
      EXPECT_EQ(t.src, PEER_ADDRESS6);
      EXPECT_EQ(t.dst, APP_ADDRESS6);
      EXPECT_EQ(get32(out, 0), 0x60000000u) << "traffic class and flow label 0";
    }
    EXPECT_EQ(out[h], f->replyType);
    EXPECT_EQ(get16(out, h + 4), APP_ID);
    EXPECT_EQ(get16(out, h + 6), 33);
    EXPECT_TRUE(f->messageChecksumOk(out));
    EXPECT_TRUE(std::equal(reply.begin() + 8, reply.end(), out.begin() + h + 8));

    // No room, not a reply, too short: nothing.
    out.assign(200, 0);
    EXPECT_EQ(f->wrap(reply.data(), 48, false, out.data(), h + 47), 0u) << "no room";
    reply[0] = f->requestType;
    EXPECT_EQ(f->wrap(reply.data(), 48, false, out.data(), 200), 0u);
    reply[0] = f->replyType;
    EXPECT_EQ(f->wrap(reply.data(), 7, false, out.data(), 200), 0u);
  }
}

TEST(IcmpEcho, ThroughAnUnprivilegedSocketAndBack) {
  ASSERT_TRUE(allowPingSockets()) << "net.ipv4.ping_group_range cannot be set";
  for (const Family* f : FAMILIES) {
    SCOPED_TRACE(f->name);
    const int fd = f->open();
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const unsigned h = f->header;
    for (uint16_t seq : {1, 2, 3}) {
      Bytes p = f->request(true, seq, 56);
      ASSERT_EQ(f->calls.send(fd, p), 64) << std::strerror(errno);
      pollfd pfd{fd, POLLIN, 0};
      ASSERT_EQ(::poll(&pfd, 1, 10000), 1) << "the namespace's kernel answers";
      // The reply is received where the wrapped packet will hold it, behind room for the IP
      // header: the wrapping moves nothing then.
      Bytes out(2000);
      sockaddr_storage from{};
      socklen_t length = sizeof from;
      const ssize_t got = ::recvfrom(fd, out.data() + h, out.size() - h, 0,
                                     reinterpret_cast<sockaddr*>(&from), &length);
      ASSERT_EQ(got, 64);
      if (from.ss_family == AF_INET6) {
        sockaddr_in6 from6;
        std::memcpy(&from6, &from, sizeof from6);
        EXPECT_EQ(addressOf(from6), LOOPBACK6);
      }
      const unsigned n = f->wrap(out.data() + h, static_cast<unsigned>(got), true, out.data(),
                                 static_cast<unsigned>(out.size()));
      ASSERT_EQ(n, h + 64);
      out.resize(n);
      if (f == &IPV4) {
        EXPECT_EQ(Bytes(out.begin() + 12, out.begin() + 16), f->loopback);
        EXPECT_EQ(Bytes(out.begin() + 16, out.begin() + 20), f->appAddress);
      }
      EXPECT_EQ(get16(out, h + 4), APP_ID) << "the application's identifier, not the socket's";
      EXPECT_EQ(get16(out, h + 6), seq);
      EXPECT_TRUE(f->messageChecksumOk(out));
      EXPECT_TRUE(std::equal(p.begin() + h + 8, p.end(), out.begin() + h + 8)) << "the data echoed";
    }
    ::close(fd);
  }
}

}  // namespace
