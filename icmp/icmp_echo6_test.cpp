// ICMPv6 echo through an unprivileged ICMPv6 socket in the test's own network namespace:
// what counts as an application's request, and a request sent to ::1, answered by the
// namespace's kernel and wrapped for the application with its own identifier and sequence.
#include "icmp/icmp_echo6.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tests/support/netns.h"
#include "tests/support/packets.h"
#include "tests/support/packets6.h"
#include "tests/support/sockets6.h"

namespace {

using namespace kpxtest;

constexpr uint16_t APP_ID = 0x6B70;
constexpr Ipv6Address LOOPBACK6 = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};

// The sum takes in the stored checksum, so a right one folds to 0xFFFF, all ones in ones'
// complement arithmetic. p.size() - 40 is the message behind the fixed header.
bool checksumOk6(const Bytes& p) {
  return fold(transportSum6(p, p.size() - 40)) == 0xFFFF;
}

TEST(IcmpEcho6, RequestsAreRecognised) {
  Bytes p = icmp6Echo(APP_ADDRESS6, PEER_ADDRESS6, APP_ID, 7, 56);
  EchoRequest6 r{};
  ASSERT_TRUE(parseEchoRequest6(p.data(), static_cast<unsigned>(p.size()), &r));
  EXPECT_EQ(r.appIP, APP_ADDRESS6);
  EXPECT_EQ(r.dstIP, PEER_ADDRESS6);
  EXPECT_EQ(r.id, APP_ID);
  EXPECT_EQ(r.sequence, 7);
  EXPECT_EQ(r.message, p.data() + 40);
  EXPECT_EQ(r.messageLength, 64u);
  Bytes trailer = p;
  trailer.push_back(0xEE);
  ASSERT_TRUE(parseEchoRequest6(trailer.data(), static_cast<unsigned>(trailer.size()), &r));
  EXPECT_EQ(r.messageLength, 64u) << "bytes behind the payload length are not the message";
  // With no data the message is the 8-byte header alone, the shortest length that is accepted.
  Bytes empty = icmp6Echo(APP_ADDRESS6, PEER_ADDRESS6, APP_ID, 8, 0);
  EXPECT_TRUE(parseEchoRequest6(empty.data(), static_cast<unsigned>(empty.size()), &r));
}

TEST(IcmpEcho6, AnythingElseIsRefused) {
  struct Case {
    const char* name;
    void (*spoil)(Bytes&);
  };
  // Each spoiler changes one byte or one 16-bit field of a sound 64-byte packet whose payload
  // length is 24. One more, 25, exceeds the 24 bytes behind the header. Byte 23, the last of the
  // source address, enters the checksum only through the pseudo-header, so that case shows that
  // the addresses are summed too.
  const Case cases[] = {
      {"an echo reply", [](Bytes& p) { p[40] = ICMPV6_ECHO_REPLY; }},
      {"a neighbour solicitation", [](Bytes& p) { p[40] = 135; }},
      {"code 1", [](Bytes& p) { p[41] = 1; }},
      {"a wrong checksum", [](Bytes& p) { p.back() ^= 1; }},
      {"another source, same checksum", [](Bytes& p) { p[23] ^= 1; }},
      {"UDP", [](Bytes& p) { p[6] = 17; }},
      {"a hop-by-hop header", [](Bytes& p) { p[6] = 0; }},
      {"IPv4", [](Bytes& p) { p[0] = 0x45; }},
      {"a payload length past the bytes", [](Bytes& p) { put16(p, 4, get16(p, 4) + 1); }},
      {"a message shorter than its header", [](Bytes& p) { put16(p, 4, 7); }},
  };
  for (const Case& c : cases) {
    Bytes p = icmp6Echo(APP_ADDRESS6, PEER_ADDRESS6, APP_ID, 1, 16);
    c.spoil(p);
    // A checksum right for the spoiled message where only the checksum is not the point.
    if (p[40] != 128 || p[41] != 0) {
      // A changed type or code breaks the checksum as well; without this repair the refusal would
      // not show that type and code are checked. The field is zeroed first because the sum runs
      // over it.
      put16(p, 42, 0);
      put16(p, 42, static_cast<uint16_t>(~fold(transportSum6(p, p.size() - 40))));
    }
    EchoRequest6 r{};
    EXPECT_FALSE(parseEchoRequest6(p.data(), static_cast<unsigned>(p.size()), &r)) << c.name;
  }
  // This packet is 48 bytes long: 39 is one short of the fixed header, and 47 leaves 7 bytes for a
  // payload length of 8.
  Bytes p = icmp6Echo(APP_ADDRESS6, PEER_ADDRESS6, APP_ID, 1, 0);
  EchoRequest6 r{};
  EXPECT_FALSE(parseEchoRequest6(p.data(), 39, &r));
  EXPECT_FALSE(parseEchoRequest6(p.data(), 47, &r));
}

TEST(IcmpEcho6, RepliesAreWrappedForTheApplication) {
  // The identifier 0x9999 must come out as APP_ID, while the sequence 33 and the 40 data bytes
  // pass unchanged.
  Bytes reply = echoMessage(ICMPV6_ECHO_REPLY, 0x9999, 33, 40);
  Bytes out(200, 0xAA);
  const unsigned n =
      buildEchoReply6(reply.data(), static_cast<unsigned>(reply.size()), PEER_ADDRESS6,
                      APP_ADDRESS6, APP_ID, out.data(), static_cast<unsigned>(out.size()));
  ASSERT_EQ(n, 40u + reply.size());
  out.resize(n);
  const Tun6Packet t = decode6(out);
  EXPECT_EQ(t.version, 6);
  EXPECT_EQ(t.nextHeader, 58);
  EXPECT_EQ(t.hopLimit, 64);
  EXPECT_EQ(t.payloadLength, reply.size());
  EXPECT_EQ(t.src, PEER_ADDRESS6);
  EXPECT_EQ(t.dst, APP_ADDRESS6);
  EXPECT_EQ(get32(out, 0), 0x60000000u) << "traffic class and flow label 0";
  EXPECT_EQ(out[40], ICMPV6_ECHO_REPLY);
  EXPECT_EQ(get16(out, 44), APP_ID);
  EXPECT_EQ(get16(out, 46), 33);
  EXPECT_TRUE(checksumOk6(out));
  EXPECT_TRUE(std::equal(reply.begin() + 8, reply.end(), out.begin() + 48));

  // The packet needs 40 + 48 = 88 bytes, so a capacity of 87 is one too few.
  EXPECT_EQ(buildEchoReply6(reply.data(), 48, PEER_ADDRESS6, APP_ADDRESS6, APP_ID, out.data(), 87),
            0u)
      << "no room";
  reply[0] = ICMPV6_ECHO_REQUEST;
  EXPECT_EQ(buildEchoReply6(reply.data(), 48, PEER_ADDRESS6, APP_ADDRESS6, APP_ID, out.data(), 200),
            0u);
  reply[0] = ICMPV6_ECHO_REPLY;
  EXPECT_EQ(buildEchoReply6(reply.data(), 7, PEER_ADDRESS6, APP_ADDRESS6, APP_ID, out.data(), 200),
            0u);
}

TEST(IcmpEcho6, ThroughAnUnprivilegedSocketAndBack) {
  // The group range is set before the socket is opened, because the kernel checks it when such a
  // socket is created.
  ASSERT_TRUE(allowPingSockets()) << "net.ipv4.ping_group_range cannot be set";
  const int fd = openEchoSocket6();
  ASSERT_GE(fd, 0) << std::strerror(errno);
  for (uint16_t seq : {1, 2, 3}) {
    Bytes p = icmp6Echo(APP_ADDRESS6, LOOPBACK6, APP_ID, seq, 56);
    EchoRequest6 r{};
    ASSERT_TRUE(parseEchoRequest6(p.data(), static_cast<unsigned>(p.size()), &r));
    ASSERT_EQ(sendEchoRequest6(fd, r), 64) << std::strerror(errno);
    // The socket does not block, so reading at once could fail before the reply has arrived; poll
    // waits for it, 10 seconds at most.
    pollfd pfd{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 10000), 1) << "the namespace's kernel answers";
    // The reply is received behind 40 free bytes for the IP header, so the wrapping finds the
    // message already in its place; 40 + 64 gives the 104 bytes expected below.
    Bytes out(2000);
    sockaddr_in6 from{};
    socklen_t length = sizeof from;
    const ssize_t got = ::recvfrom(fd, out.data() + 40, out.size() - 40, 0,
                                   reinterpret_cast<sockaddr*>(&from), &length);
    ASSERT_EQ(got, 64);
    EXPECT_EQ(addressOf(from), LOOPBACK6);
    const unsigned n =
        buildEchoReply6(out.data() + 40, static_cast<unsigned>(got), LOOPBACK6, APP_ADDRESS6,
                        APP_ID, out.data(), static_cast<unsigned>(out.size()));
    ASSERT_EQ(n, 104u);
    out.resize(n);
    EXPECT_EQ(get16(out, 44), APP_ID) << "the application's identifier, not the socket's";
    EXPECT_EQ(get16(out, 46), seq);
    EXPECT_TRUE(checksumOk6(out));
    EXPECT_TRUE(std::equal(p.begin() + 48, p.end(), out.begin() + 48)) << "the data echoed";
  }
  ::close(fd);
}

}  // namespace
