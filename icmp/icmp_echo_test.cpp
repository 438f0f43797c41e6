// ICMP echo through an unprivileged ICMP socket in the test's own network namespace: what
// counts as an application's request, and a request sent, answered by the namespace's
// kernel and wrapped for the application with its own identifier and sequence.
#include "icmp/icmp_echo.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "common/net_constants.h"
#include "tests/support/netns.h"
#include "tests/support/packets.h"

namespace {

using kpxtest::Bytes;
using kpxtest::get16;
using kpxtest::get32;
using kpxtest::put16;

constexpr uint16_t APP_ID = 0x4242;

TEST(IcmpEcho, RequestsAreRecognised) {
  Bytes p = kpxtest::icmpEcho(TUN_LOCAL_ADDRESS, 0xC6336407, APP_ID, 7, 56);
  EchoRequest r{};
  ASSERT_TRUE(parseEchoRequest(p.data(), static_cast<unsigned>(p.size()), &r));
  EXPECT_EQ(r.appIP, TUN_LOCAL_ADDRESS);
  EXPECT_EQ(r.dstIP, 0xC6336407u);
  EXPECT_EQ(r.id, APP_ID);
  EXPECT_EQ(r.sequence, 7);
  EXPECT_EQ(r.message, p.data() + 20);
  EXPECT_EQ(r.messageLength, 64u);
  // Bytes behind the total length are not part of the message.
  Bytes trailer = p;
  trailer.push_back(0xEE);
  ASSERT_TRUE(parseEchoRequest(trailer.data(), static_cast<unsigned>(trailer.size()), &r));
  EXPECT_EQ(r.messageLength, 64u);
  // An empty echo: the header alone.
  Bytes empty = kpxtest::icmpEcho(TUN_LOCAL_ADDRESS, 0xC6336407, APP_ID, 8, 0);
  EXPECT_TRUE(parseEchoRequest(empty.data(), static_cast<unsigned>(empty.size()), &r));
}

TEST(IcmpEcho, AnythingElseIsRefused) {
  struct Case {
    const char* name;
    void (*spoil)(Bytes&);
  };
  const Case cases[] = {
      {"an echo reply", [](Bytes& p) { p[20] = 0; }},
      {"a timestamp request", [](Bytes& p) { p[20] = 13; }},
      {"code 1", [](Bytes& p) { p[21] = 1; }},
      {"a wrong ICMP checksum", [](Bytes& p) { p[30] ^= 1; }},
      {"a wrong IP checksum", [](Bytes& p) { p[8] ^= 1; }},
      {"UDP", [](Bytes& p) { p[9] = 17; }},
      {"IPv6", [](Bytes& p) { p[0] = 0x65; }},
      {"more fragments", [](Bytes& p) { p[6] |= 0x20; }},
      {"a fragment offset", [](Bytes& p) { p[7] = 1; }},
      {"a total length past the bytes", [](Bytes& p) { put16(p, 2, get16(p, 2) + 1); }},
      {"a message shorter than its header", [](Bytes& p) { put16(p, 2, 27); }},
  };
  for (const Case& c : cases) {
    Bytes p = kpxtest::icmpEcho(TUN_LOCAL_ADDRESS, 0xC6336407, APP_ID, 1, 16);
    c.spoil(p);
    if (std::strcmp(c.name, "a wrong IP checksum") != 0 && p[0] == 0x45)
      kpxtest::fixIpHeaderChecksum(p);
    EchoRequest r{};
    EXPECT_FALSE(parseEchoRequest(p.data(), static_cast<unsigned>(p.size()), &r)) << c.name;
  }
  Bytes shortPacket = kpxtest::icmpEcho(TUN_LOCAL_ADDRESS, 0xC6336407, APP_ID, 1, 0);
  EchoRequest r{};
  EXPECT_FALSE(parseEchoRequest(shortPacket.data(), 19, &r));
}

TEST(IcmpEcho, RepliesAreWrappedForTheApplication) {
  // A reply message as the socket gives it: the kernel's identifier, the app's sequence.
  Bytes reply = kpxtest::echoMessage(ICMP_ECHO_REPLY, 0x9999, 33, 40);
  Bytes out(200, 0xAA);
  const unsigned n =
      buildEchoReply(reply.data(), static_cast<unsigned>(reply.size()), 0xC6336407,
                     TUN_LOCAL_ADDRESS, APP_ID, out.data(), static_cast<unsigned>(out.size()));
  ASSERT_EQ(n, 20u + reply.size());
  out.resize(n);
  EXPECT_TRUE(kpxtest::ipChecksumOk(out));
  EXPECT_EQ(out[9], 1);
  EXPECT_EQ(get16(out, 2), n);
  EXPECT_EQ(get32(out, 12), 0xC6336407u);
  EXPECT_EQ(get32(out, 16), TUN_LOCAL_ADDRESS);
  EXPECT_EQ(out[20], ICMP_ECHO_REPLY);
  EXPECT_EQ(get16(out, 24), APP_ID);
  EXPECT_EQ(get16(out, 26), 33);
  EXPECT_EQ(kpxtest::internetChecksum(out.data() + 20, n - 20), 0);
  EXPECT_TRUE(std::equal(reply.begin() + 8, reply.end(), out.begin() + 28));

  // No room, not a reply, too short: nothing.
  EXPECT_EQ(buildEchoReply(reply.data(), 48, 1, 2, APP_ID, out.data(), 67), 0u);
  reply[0] = ICMP_ECHO_REQUEST;
  EXPECT_EQ(buildEchoReply(reply.data(), 48, 1, 2, APP_ID, out.data(), 200), 0u);
  reply[0] = ICMP_ECHO_REPLY;
  EXPECT_EQ(buildEchoReply(reply.data(), 7, 1, 2, APP_ID, out.data(), 200), 0u);
}

TEST(IcmpEcho, ThroughAnUnprivilegedSocketAndBack) {
  ASSERT_TRUE(kpxtest::allowPingSockets()) << "net.ipv4.ping_group_range cannot be set";
  const int fd = openEchoSocket();
  ASSERT_GE(fd, 0) << std::strerror(errno);
  for (uint16_t seq : {1, 2, 3}) {
    Bytes p = kpxtest::icmpEcho(TUN_LOCAL_ADDRESS, LOOPBACK_ADDRESS, APP_ID, seq, 56);
    EchoRequest r{};
    ASSERT_TRUE(parseEchoRequest(p.data(), static_cast<unsigned>(p.size()), &r));
    ASSERT_EQ(sendEchoRequest(fd, r), 64);
    pollfd pfd{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 10000), 1) << "the namespace's kernel answers";
    // The reply is received where the wrapped packet will hold it, behind room for the
    // IPv4 header: the wrapping moves nothing then.
    Bytes out(2000);
    const ssize_t got = ::recv(fd, out.data() + 20, out.size() - 20, 0);
    ASSERT_EQ(got, 64);
    const unsigned n =
        buildEchoReply(out.data() + 20, static_cast<unsigned>(got), LOOPBACK_ADDRESS,
                       TUN_LOCAL_ADDRESS, APP_ID, out.data(), static_cast<unsigned>(out.size()));
    ASSERT_EQ(n, 84u);
    out.resize(n);
    EXPECT_TRUE(kpxtest::ipChecksumOk(out));
    EXPECT_EQ(get32(out, 12), LOOPBACK_ADDRESS);
    EXPECT_EQ(get32(out, 16), TUN_LOCAL_ADDRESS);
    EXPECT_EQ(get16(out, 24), APP_ID) << "the application's identifier, not the socket's";
    EXPECT_EQ(get16(out, 26), seq);
    EXPECT_EQ(kpxtest::internetChecksum(out.data() + 20, 64), 0);
    EXPECT_TRUE(std::equal(p.begin() + 28, p.end(), out.begin() + 28)) << "the data echoed";
  }
  ::close(fd);
}

}  // namespace
